#pragma once

#include <string>

#include "base/error.h"

namespace navri::term {

struct WinSize {
  int width = 80;
  int height = 24;
};

// The size of the terminal behind fd; nullopt-like failure as an error.
Result<WinSize> GetWinSize(int fd);

// The terminal in raw mode for the life of this object, and put back on
// every way out: Restore, the destructor, and the crash signals (SIGSEGV,
// SIGBUS, SIGFPE, SIGILL, SIGABRT), whose handler restores the saved
// terminal settings and writes the leave sequence before the signal takes
// its usual course. One terminal at a time can be held.
class RawTerminal {
 public:
  RawTerminal() = default;
  RawTerminal(const RawTerminal&) = delete;
  RawTerminal& operator=(const RawTerminal&) = delete;
  ~RawTerminal() { Restore(); }

  // Raw mode on in_fd when it is a terminal (other inputs are read as they
  // are); enter is written to out_fd at once, leave is written on restore.
  Result<void> Enter(int in_fd, int out_fd, std::string enter, std::string leave);
  // Sets raw mode again, after the process was stopped and continued.
  void Reapply();
  void Restore();
  bool active() const { return active_; }
  bool is_tty() const { return is_tty_; }

 private:
  bool active_ = false;
  bool is_tty_ = false;
  int in_fd_ = -1;
  int out_fd_ = -1;
  std::string leave_;
};

// Writes all of data to fd, waiting when fd is full; false on failure.
bool WriteAll(int fd, std::string_view data);

}  // namespace navri::term
