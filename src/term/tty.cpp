#include "term/tty.h"

#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstring>

namespace navri::term {

namespace {

// State the crash handler reads; written only while no terminal is held.
struct CrashState {
  std::atomic<bool> armed{false};
  int in_fd = -1;
  int out_fd = -1;
  bool is_tty = false;
  termios saved{};
  std::array<char, 128> leave{};
  size_t leave_len = 0;
};
CrashState g_crash;

constexpr std::array<int, 5> kCrashSignals = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};
std::array<struct sigaction, kCrashSignals.size()> g_old_crash{};

void OnCrash(int sig) {
  int saved_errno = errno;
  if (g_crash.armed.exchange(false)) {
    if (g_crash.is_tty) tcsetattr(g_crash.in_fd, TCSANOW, &g_crash.saved);
    // Leave the live area on a line of its own before the report.
    ssize_t r = write(g_crash.out_fd, "\x1b[0m\r\n", 6);
    if (g_crash.leave_len > 0) r = write(g_crash.out_fd, g_crash.leave.data(), g_crash.leave_len);
    (void)r;
  }
  // Hand the signal to whoever had it before (a sanitizer's reporter, or
  // the default action) and let it take its course.
  for (size_t i = 0; i < kCrashSignals.size(); ++i) {
    if (kCrashSignals[i] == sig) sigaction(sig, &g_old_crash[i], nullptr);
  }
  errno = saved_errno;
  raise(sig);
}

void InstallCrashHandlers() {
  for (size_t i = 0; i < kCrashSignals.size(); ++i) {
    struct sigaction sa {};
    sa.sa_handler = OnCrash;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_NODEFER;
    sigaction(kCrashSignals[i], &sa, &g_old_crash[i]);
  }
}

void RemoveCrashHandlers() {
  for (size_t i = 0; i < kCrashSignals.size(); ++i) sigaction(kCrashSignals[i], &g_old_crash[i], nullptr);
}

}  // namespace

Result<WinSize> GetWinSize(int fd) {
  winsize ws{};
  if (ioctl(fd, TIOCGWINSZ, &ws) != 0) return Fail(Errorf("get window size: {}", std::strerror(errno)));
  if (ws.ws_col == 0 || ws.ws_row == 0) return Fail(Error("get window size: size unknown"));
  return WinSize{ws.ws_col, ws.ws_row};
}

bool WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = write(fd, data.data(), data.size());
    if (n > 0) {
      data.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd p{fd, POLLOUT, 0};
      poll(&p, 1, 100);
      continue;
    }
    return false;
  }
  return true;
}

Result<void> RawTerminal::Enter(int in_fd, int out_fd, std::string enter, std::string leave) {
  if (active_) return Fail(Error("terminal already in raw mode"));
  if (g_crash.armed.load()) return Fail(Error("another program holds the terminal"));
  in_fd_ = in_fd;
  out_fd_ = out_fd;
  leave_ = std::move(leave);
  termios saved{};
  is_tty_ = isatty(in_fd) != 0 && tcgetattr(in_fd, &saved) == 0;
  if (is_tty_) {
    termios raw = saved;
    // What cfmakeraw does, keeping the settings of the output side alone
    // except for the newline translation, which we do ourselves.
    raw.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON);
    raw.c_oflag &= ~static_cast<tcflag_t>(OPOST);
    raw.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
    raw.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB);
    raw.c_cflag |= CS8;
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    if (tcsetattr(in_fd, TCSANOW, &raw) != 0) {
      return Fail(Errorf("set raw mode: {}", std::strerror(errno)));
    }
  }
  g_crash.in_fd = in_fd;
  g_crash.out_fd = out_fd;
  g_crash.is_tty = is_tty_;
  g_crash.saved = saved;
  g_crash.leave_len = std::min(leave_.size(), g_crash.leave.size());
  std::memcpy(g_crash.leave.data(), leave_.data(), g_crash.leave_len);
  InstallCrashHandlers();
  g_crash.armed.store(true);
  active_ = true;
  if (!enter.empty() && !WriteAll(out_fd, enter)) {
    Restore();
    return Fail(Errorf("write to terminal: {}", std::strerror(errno)));
  }
  return {};
}

void RawTerminal::Reapply() {
  if (!active_ || !is_tty_) return;
  termios cur{};
  if (tcgetattr(in_fd_, &cur) != 0) return;
  cur.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON);
  cur.c_oflag &= ~static_cast<tcflag_t>(OPOST);
  cur.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
  tcsetattr(in_fd_, TCSANOW, &cur);
}

void RawTerminal::Restore() {
  if (!active_) return;
  active_ = false;
  bool was_armed = g_crash.armed.exchange(false);
  RemoveCrashHandlers();
  if (was_armed) {
    if (!leave_.empty()) WriteAll(out_fd_, leave_);
    if (is_tty_) tcsetattr(in_fd_, TCSANOW, &g_crash.saved);
  }
}

}  // namespace navri::term
