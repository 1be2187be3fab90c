#include "base/error.h"

namespace navri {

namespace {
std::shared_ptr<const ErrorNode> MakeNode(std::string message, std::shared_ptr<const ErrorNode> cause) {
  auto n = std::make_shared<ErrorNode>();
  n->message = std::move(message);
  n->cause = std::move(cause);
  return n;
}
}  // namespace

Error::Error(std::string message) : node_(MakeNode(std::move(message), nullptr)) {}

Error Error::Wrap(std::string_view prefix) const {
  std::string m(prefix);
  m += ": ";
  m += Message();
  return Error(MakeNode(std::move(m), node_));
}

Error Error::WrapAs(std::string message) const { return Error(MakeNode(std::move(message), node_)); }

const std::string& Error::Message() const {
  static const std::string kEmpty;
  return node_ ? node_->message : kEmpty;
}

bool Error::Is(const Error& target) const {
  if (!target.node_) return !node_;
  for (const ErrorNode* n = node_.get(); n != nullptr; n = n->cause.get()) {
    if (n == target.node_.get()) return true;
  }
  return false;
}

const Error& ErrCanceled() {
  static const Error e("context canceled");
  return e;
}

const Error& ErrDeadlineExceeded() {
  static const Error e("context deadline exceeded");
  return e;
}

}  // namespace navri
