#pragma once

#include <any>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "base/error.h"

namespace navri {

using Clock = std::chrono::steady_clock;
using Duration = std::chrono::nanoseconds;

namespace detail {
struct ContextState;
}

// Cancellation, deadline and values, passed as the first argument of every
// operation that can block. A copy shares the same state. Cancelling a
// context cancels every context derived from it; an expired deadline cancels
// with ErrDeadlineExceeded().
class Context {
 public:
  // The root: never cancelled, no deadline, no values.
  static Context Background();

  bool Done() const;
  // ErrCanceled(), ErrDeadlineExceeded(), or an empty Error while not done.
  Error Err() const;
  std::optional<Clock::time_point> Deadline() const;
  // Time left until the deadline; nullopt without one. Never negative.
  std::optional<Duration> Remaining() const;

  // The value stored under key by this context or an ancestor.
  const std::any* Value(const std::string& key) const;
  template <class T>
  std::optional<T> ValueAs(const std::string& key) const {
    const std::any* v = Value(key);
    if (v == nullptr) return std::nullopt;
    if (const T* t = std::any_cast<T>(v)) return *t;
    return std::nullopt;
  }

  // Blocks until the context is done or d has passed; true when done.
  bool WaitFor(Duration d) const;
  // Blocks until done.
  void Wait() const;

  // A file descriptor that becomes readable when the context is done, for
  // poll()-based waits. Owned by the context; do not read or close it.
  int Fd() const;

  // Runs fn once when the context is done (at once, on this thread, when it
  // already is). fn runs on the cancelling thread and must not block. The
  // returned handle unregisters fn when destroyed; after it is destroyed fn
  // is neither running nor will run.
  class Registration {
   public:
    Registration() = default;
    Registration(Registration&&) noexcept;
    Registration& operator=(Registration&&) noexcept;
    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;
    ~Registration();
    void Reset();

   private:
    friend class Context;
    std::weak_ptr<detail::ContextState> state_;
    uint64_t id_ = 0;
  };
  [[nodiscard]] Registration OnDone(std::function<void()> fn) const;

  const std::shared_ptr<detail::ContextState>& state() const { return state_; }

 private:
  friend class CancelFunc;
  friend std::pair<Context, class CancelFunc> WithCancel(const Context&);
  friend std::pair<Context, class CancelFunc> WithDeadline(const Context&, Clock::time_point);
  friend Context WithValue(const Context&, std::string, std::any);
  explicit Context(std::shared_ptr<detail::ContextState> s) : state_(std::move(s)) {}
  std::shared_ptr<detail::ContextState> state_;
};

// Cancels its context (with ErrCanceled()) when called. Calling it again does
// nothing. Destroying it does not cancel.
class CancelFunc {
 public:
  CancelFunc() = default;
  void operator()() const;

 private:
  friend std::pair<Context, CancelFunc> WithCancel(const Context&);
  friend std::pair<Context, CancelFunc> WithDeadline(const Context&, Clock::time_point);
  explicit CancelFunc(std::weak_ptr<detail::ContextState> s) : state_(std::move(s)) {}
  std::weak_ptr<detail::ContextState> state_;
};

std::pair<Context, CancelFunc> WithCancel(const Context& parent);
std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Clock::time_point deadline);
std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Duration timeout);
Context WithValue(const Context& parent, std::string key, std::any value);

// A context that ends when either a or b ends. Destroying it ends the
// linked context (never a or b) and unregisters from b.
class LinkedContext {
 public:
  LinkedContext(const Context& a, const Context& b) : linked_(WithCancel(a)) {
    reg_ = b.OnDone([c = linked_.second] { c(); });
  }
  ~LinkedContext() {
    reg_.Reset();
    linked_.second();
  }
  LinkedContext(const LinkedContext&) = delete;
  LinkedContext& operator=(const LinkedContext&) = delete;
  const Context& ctx() const { return linked_.first; }

 private:
  std::pair<Context, CancelFunc> linked_;
  Context::Registration reg_;
};

}  // namespace navri
