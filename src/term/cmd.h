#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "base/channel.h"
#include "base/context.h"
#include "term/msg.h"

namespace navri::term {

// What Update asks the program to do next. A command is one of:
//  - a task: a function run on a background task; its result, unless empty,
//    is the next message. The context it gets ends when the program stops,
//    so a task that waits must wait on it;
//  - a tick: a message built from the time after a delay;
//  - an effect: print a line above the live area, clear the screen, quit;
//  - a message handed straight back to Update;
//  - a batch of commands. Effects of a batch happen in its order, at once;
//    its tasks run concurrently.
// A default Cmd is absent ("no command").
//
// Commands are plain values that tests can look into: Printed(), Quits(),
// Tasks() and Run() let a test drive Update and View without a terminal.
class Cmd {
 public:
  enum class Kind { None, Task, Tick, Message, Print, Clear, Quit, Batch };

  Cmd() = default;
  Cmd(std::nullptr_t) {}  // NOLINT: lets `return nullptr;` mean no command

  template <class F>
    requires std::is_invocable_r_v<Msg, F&, const Context&>
  Cmd(F fn) : Cmd(Kind::Task) {  // NOLINT: implicit by design
    impl_->task = std::move(fn);
  }
  template <class F>
    requires(!std::is_invocable_v<F&, const Context&> && std::is_invocable_r_v<Msg, F&> &&
             !std::is_same_v<std::decay_t<F>, Cmd> && !std::is_same_v<std::decay_t<F>, std::nullptr_t>)
  Cmd(F fn) : Cmd(Kind::Task) {  // NOLINT: implicit by design
    impl_->task = [f = std::move(fn)](const Context&) mutable -> Msg { return f(); };
  }

  Kind kind() const { return kind_; }
  explicit operator bool() const { return kind_ != Kind::None; }

  const std::string& text() const;          // Print
  Duration delay() const;                   // Tick
  const Msg& message() const;               // Message
  const std::vector<Cmd>& children() const; // Batch

  // Runs a task, builds a tick's message as if its delay had passed, or
  // returns a message command's message; empty for anything else.
  Msg Run(const Context& ctx = Context::Background()) const;
  // A task's result when it is ready without waiting (see Receive); empty
  // when it is not, or the task cannot tell.
  Msg TryNow() const;
  bool CanTryNow() const;

  // Looking through the whole command, in order:
  std::vector<std::string> Printed() const;  // texts of the print effects
  bool Quits() const;
  bool ClearsScreen() const;
  std::vector<Cmd> Tasks() const;            // task, tick and message leaves

  static Cmd MakePrint(std::string text);
  static Cmd MakeClear();
  static Cmd MakeQuit();
  static Cmd MakeMessage(Msg m);
  static Cmd MakeTick(Duration d, std::function<Msg(Clock::time_point)> fn);
  static Cmd MakeBatch(std::vector<Cmd> cmds);
  static Cmd MakeTask(std::function<Msg(const Context&)> fn, std::function<Msg()> try_now);

 private:
  struct Impl {
    std::function<Msg(const Context&)> task;
    std::function<Msg()> try_now;
    std::function<Msg(Clock::time_point)> tick;
    Duration delay{};
    std::string text;
    Msg message;
    std::vector<Cmd> children;
  };
  explicit Cmd(Kind k) : kind_(k), impl_(std::make_shared<Impl>()) {}
  template <class Fn>
  void Walk(Fn&& fn) const;

  Kind kind_ = Kind::None;
  std::shared_ptr<Impl> impl_;
};

// Prints text above the live area as permanent output; the line break is added.
inline Cmd Println(std::string text) { return Cmd::MakePrint(std::move(text)); }
// Clears the screen; the live area starts again at the top.
inline Cmd ClearScreen() { return Cmd::MakeClear(); }
// Ends the program after drawing the last frame.
inline Cmd Quit() { return Cmd::MakeQuit(); }
// Hands a message straight back to Update.
inline Cmd Emit(Msg m) { return Cmd::MakeMessage(std::move(m)); }
// After d, the message fn builds from the time then.
inline Cmd Tick(Duration d, std::function<Msg(Clock::time_point)> fn) { return Cmd::MakeTick(d, std::move(fn)); }
// Several commands as one; absent ones are dropped, nested batches flattened.
Cmd Batch(std::vector<Cmd> cmds);

// The next value of a queue as the next message, like a task that waits on
// the queue. The program looks into the queue itself for a short while
// before it hands the wait to a background task, so a fast stream of
// messages (one per streamed character) needs no thread hand-off per
// message, and a quiet queue costs nothing. Ends empty when the queue is
// closed or the program stops.
template <class T>
Cmd Receive(std::shared_ptr<Channel<T>> ch) {
  return Cmd::MakeTask(
      [ch](const Context& ctx) -> Msg {
        std::optional<T> v = ch->Receive(ctx);
        return v ? Msg(std::move(*v)) : Msg();
      },
      [ch]() -> Msg {
        std::optional<T> v = ch->TryReceive();
        return v ? Msg(std::move(*v)) : Msg();
      });
}

}  // namespace navri::term
