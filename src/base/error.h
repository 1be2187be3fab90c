#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace navri {

// Payload of an error. Typed errors derive from it and are found again
// through any number of wraps with Error::As<T>().
struct ErrorNode {
  virtual ~ErrorNode() = default;
  std::string message;                    // the full text, causes included
  std::shared_ptr<const ErrorNode> cause;  // the wrapped error, if any
};

// An error value: a message and an optional chain of causes. Cheap to copy.
// Messages start lower-case and have no final period.
class Error {
 public:
  Error() = default;  // "no error"; only for containers, never returned as a failure
  explicit Error(std::string message);
  explicit Error(std::shared_ptr<const ErrorNode> node) : node_(std::move(node)) {}

  // A typed error whose node type T derives from ErrorNode.
  template <class T, class... Args>
  static Error Make(Args&&... args) {
    return Error(std::shared_ptr<const ErrorNode>(std::make_shared<T>(std::forward<Args>(args)...)));
  }

  // "prefix: <this message>", keeping this error as the cause.
  Error Wrap(std::string_view prefix) const;
  // A new message that carries this error as its cause (for "%q: %w"-like texts
  // where the caller already formatted the whole line).
  Error WrapAs(std::string message) const;

  const std::string& Message() const;
  explicit operator bool() const { return node_ != nullptr; }
  Error Cause() const { return node_ ? Error(node_->cause) : Error(); }

  // The first node of type T along the chain, or nullptr.
  template <class T>
  const T* As() const {
    for (const ErrorNode* n = node_.get(); n != nullptr; n = n->cause.get()) {
      if (auto* t = dynamic_cast<const T*>(n)) return t;
    }
    return nullptr;
  }

  // True when target's node is this error or one of its causes (sentinel errors).
  bool Is(const Error& target) const;

  const std::shared_ptr<const ErrorNode>& node() const { return node_; }

 private:
  std::shared_ptr<const ErrorNode> node_;
};

// std::expected with [[nodiscard]] on the type, so a dropped error is a
// compile warning wherever a Result is returned. Discard one on purpose with
// (void) and a word on why.
template <class T>
class [[nodiscard]] Result : public std::expected<T, Error> {
 public:
  using Base = std::expected<T, Error>;
  using Base::Base;
  Result(const Base& b) : Base(b) {}
  Result(Base&& b) : Base(std::move(b)) {}
};

inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }
inline std::unexpected<Error> Fail(std::string message) {
  return std::unexpected<Error>(Error(std::move(message)));
}

// Formats a new error message: Errorf("unknown tool {}", name).
template <class... Args>
Error Errorf(fmt::format_string<Args...> f, Args&&... args) {
  return Error(fmt::format(f, std::forward<Args>(args)...));
}

// Wraps err with a formatted prefix: Wrapf(err, "register {} tool", name) -> "register x tool: <err>".
template <class... Args>
Error Wrapf(const Error& err, fmt::format_string<Args...> f, Args&&... args) {
  return err.Wrap(fmt::format(f, std::forward<Args>(args)...));
}

// The error of a cancelled Context and of an expired deadline; compare with Is().
const Error& ErrCanceled();
const Error& ErrDeadlineExceeded();

}  // namespace navri

template <>
struct fmt::formatter<navri::Error> : fmt::formatter<std::string_view> {
  auto format(const navri::Error& e, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.Message(), ctx);
  }
};
