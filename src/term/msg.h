#pragma once

#include <any>
#include <type_traits>
#include <typeinfo>
#include <utility>

#include "term/key.h"

namespace navri::term {

// A message for Update: a key, a window size, a timer tick or any value of
// the program's own (copyable; carry queues and other shared state in a
// std::shared_ptr). Empty messages are never delivered.
class Msg {
 public:
  Msg() = default;
  template <class T, class = std::enable_if_t<!std::is_same_v<std::decay_t<T>, Msg>>>
  Msg(T&& value) : v_(std::forward<T>(value)) {}  // NOLINT: implicit by design

  // The message as T, or nullptr when it is something else.
  template <class T>
  const T* As() const {
    return std::any_cast<T>(&v_);
  }
  template <class T>
  bool Is() const {
    return As<T>() != nullptr;
  }
  bool Empty() const { return !v_.has_value(); }
  // The type of the value (void for an empty message), for dispatch tables.
  const std::type_info& Type() const { return v_.type(); }

 private:
  std::any v_;
};

using KeyMsg = Key;

// Sent once at start and after every change of the terminal's size.
struct WindowSizeMsg {
  int Width = 0;
  int Height = 0;
};

// Returned by a command, ends the program like Quit().
struct QuitMsg {};

}  // namespace navri::term
