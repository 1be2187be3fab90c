#pragma once

#include <initializer_list>
#include <memory>

#include "base/context.h"

namespace navri {

// Turns process signals into the cancellation of a context instead of the
// end of the process. Destroying the binding restores the earlier handlers.
// One binding at a time per process.
class SignalBinding {
 public:
  // A child of parent that is cancelled when one of signals arrives. With
  // SIGTERM, SIGHUP and SIGUSR1 are bound as well.
  static std::unique_ptr<SignalBinding> Bind(const Context& parent, std::initializer_list<int> signals);
  ~SignalBinding();
  SignalBinding(const SignalBinding&) = delete;
  SignalBinding& operator=(const SignalBinding&) = delete;

  const Context& context() const { return ctx_; }
  // The signal that cancelled the context, or 0.
  int received() const;

 private:
  SignalBinding() = default;
  struct State;
  std::unique_ptr<State> state_;
  Context ctx_ = Context::Background();
};

}  // namespace navri
