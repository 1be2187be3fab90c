#pragma once

// A real terminal emulator (libvterm) behind a pseudo-terminal, for tests
// that look at what the screen and its scrollback show.

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>
#include <vterm.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/text.h"

namespace navri::term::testing {

class VirtualTerminal {
 public:
  VirtualTerminal(int rows, int cols) : rows_(rows), cols_(cols) {
    vt_ = vterm_new(rows, cols);
    vterm_set_utf8(vt_, 1);
    screen_ = vterm_obtain_screen(vt_);
    callbacks_.sb_pushline = &VirtualTerminal::PushLine;
    callbacks_.settermprop = &VirtualTerminal::SetProp;
    vterm_screen_set_callbacks(screen_, &callbacks_, this);
    vterm_screen_reset(screen_, 1);
    vterm_output_set_callback(vt_, &VirtualTerminal::Reply, this);
  }
  ~VirtualTerminal() { vterm_free(vt_); }
  VirtualTerminal(const VirtualTerminal&) = delete;
  VirtualTerminal& operator=(const VirtualTerminal&) = delete;

  void Write(std::string_view bytes) { vterm_input_write(vt_, bytes.data(), bytes.size()); }

  // Rows of the screen as text, trailing blanks removed.
  std::vector<std::string> Screen() const {
    std::vector<std::string> out;
    for (int r = 0; r < rows_; ++r) out.push_back(RowText(r));
    return out;
  }
  const std::vector<std::string>& Scrollback() const { return scrollback_; }
  // Scrollback then screen, without the empty rows at the bottom.
  std::vector<std::string> All() const {
    std::vector<std::string> out = scrollback_;
    for (const std::string& s : Screen()) out.push_back(s);
    while (!out.empty() && out.back().empty()) out.pop_back();
    return out;
  }
  bool CursorVisible() const { return cursor_visible_; }
  // The window title as the text set it last.
  const std::string& Title() const { return title_; }
  std::string TakeReplies() { return std::exchange(replies_, {}); }

  void Resize(int rows, int cols) {
    rows_ = rows;
    cols_ = cols;
    vterm_set_size(vt_, rows, cols);
  }
  int rows() const { return rows_; }
  int cols() const { return cols_; }

 private:
  std::string RowText(int r) const {
    std::string line;
    for (int c = 0; c < cols_; ++c) {
      VTermScreenCell cell{};
      VTermPos pos{r, c};
      vterm_screen_get_cell(screen_, pos, &cell);
      AppendCell(line, cell);
    }
    while (!line.empty() && line.back() == ' ') line.pop_back();
    return line;
  }
  static void AppendCell(std::string& line, const VTermScreenCell& cell) {
    if (cell.chars[0] == static_cast<uint32_t>(-1)) return;  // right half of a wide character
    if (cell.chars[0] == 0) {
      line.push_back(' ');
      return;
    }
    for (int i = 0; i < VTERM_MAX_CHARS_PER_CELL && cell.chars[i] != 0; ++i) text::AppendRune(line, cell.chars[i]);
  }
  static int PushLine(int cols, const VTermScreenCell* cells, void* user) {
    auto* self = static_cast<VirtualTerminal*>(user);
    std::string line;
    for (int c = 0; c < cols; ++c) AppendCell(line, cells[c]);
    while (!line.empty() && line.back() == ' ') line.pop_back();
    self->scrollback_.push_back(line);
    return 1;
  }
  static int SetProp(VTermProp prop, VTermValue* val, void* user) {
    auto* self = static_cast<VirtualTerminal*>(user);
    if (prop == VTERM_PROP_CURSORVISIBLE) self->cursor_visible_ = val->boolean != 0;
    if (prop == VTERM_PROP_TITLE && val->string != nullptr) self->title_ = val->string;
    return 1;
  }
  static void Reply(const char* s, size_t len, void* user) {
    static_cast<VirtualTerminal*>(user)->replies_.append(s, len);
  }

  VTerm* vt_;
  VTermScreen* screen_;
  VTermScreenCallbacks callbacks_{};
  int rows_, cols_;
  std::vector<std::string> scrollback_;
  bool cursor_visible_ = true;
  std::string title_;
  std::string replies_;
};

// A pseudo-terminal whose output feeds a VirtualTerminal on a reader task.
// The program under test uses slave() as its terminal.
class PtyTerminal {
 public:
  PtyTerminal(int rows, int cols) : vt_(rows, cols) {
    winsize ws{};
    ws.ws_row = static_cast<unsigned short>(rows);
    ws.ws_col = static_cast<unsigned short>(cols);
    if (openpty(&master_, &slave_, nullptr, nullptr, &ws) != 0) return;
    tcgetattr(slave_, &initial_);
    reader_ = std::thread([this] { ReadLoop(); });
  }
  ~PtyTerminal() {
    stop_ = true;
    if (reader_.joinable()) reader_.join();
    if (master_ >= 0) close(master_);
    if (slave_ >= 0) close(slave_);
  }

  bool ok() const { return master_ >= 0 && slave_ >= 0; }
  int slave() const { return slave_; }
  const termios& initial_mode() const { return initial_; }

  void Type(std::string_view bytes) {
    ssize_t n = write(master_, bytes.data(), bytes.size());
    (void)n;
  }

  // Changes the size the way a terminal window does, and tells the process.
  void Resize(int rows, int cols) {
    {
      std::lock_guard lock(mu_);
      vt_.Resize(rows, cols);
    }
    winsize ws{};
    ws.ws_row = static_cast<unsigned short>(rows);
    ws.ws_col = static_cast<unsigned short>(cols);
    ioctl(master_, TIOCSWINSZ, &ws);
    kill(getpid(), SIGWINCH);
  }

  // Waits until pred holds for the emulator, up to a generous limit.
  bool WaitFor(const std::function<bool(const VirtualTerminal&)>& pred,
               std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      {
        std::lock_guard lock(mu_);
        if (pred(vt_)) return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    std::lock_guard lock(mu_);
    return pred(vt_);
  }
  // Waits until the output has been quiet for a while, then looks.
  template <class Fn>
  auto Settled(Fn fn) {
    size_t last = SIZE_MAX;
    for (int i = 0; i < 400; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      size_t now = received_.load();
      if (now == last) break;
      last = now;
    }
    std::lock_guard lock(mu_);
    return fn(vt_);
  }
  std::string Output() {
    std::lock_guard lock(mu_);
    return raw_;
  }

 private:
  void ReadLoop() {
    char buf[8192];
    while (!stop_) {
      pollfd p{master_, POLLIN, 0};
      if (poll(&p, 1, 20) <= 0) continue;
      ssize_t n = read(master_, buf, sizeof buf);
      if (n <= 0) continue;
      std::string replies;
      {
        std::lock_guard lock(mu_);
        raw_.append(buf, static_cast<size_t>(n));
        vt_.Write(std::string_view(buf, static_cast<size_t>(n)));
        replies = vt_.TakeReplies();
      }
      received_ += static_cast<size_t>(n);
      if (!replies.empty()) Type(replies);
    }
  }

  VirtualTerminal vt_;
  int master_ = -1;
  int slave_ = -1;
  termios initial_{};
  std::thread reader_;
  std::atomic<bool> stop_{false};
  std::atomic<size_t> received_{0};
  std::mutex mu_;
  std::string raw_;
};

}  // namespace navri::term::testing
