#include "term/program.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <termios.h>

#include <mutex>
#include <stdexcept>
#include <thread>

#include "base/channel.h"
#include "term/screen.h"
#include "term/tty.h"
#include "virtual_terminal.h"

namespace navri::term {
namespace {

using namespace std::chrono_literals;
using testing::PtyTerminal;
using testing::VirtualTerminal;

struct PrintMsg {
  std::string text;
};
struct LiveMsg {
  std::vector<std::string> lines;
};

// A small application: prints what it is told, shows the given live lines
// (and the width when asked), records keys, quits on ctrl+d.
class DemoModel : public Model {
 public:
  Cmd init;
  bool show_width = false;

  Cmd Init() override { return init; }
  Cmd Update(const Msg& m) override {
    std::lock_guard lock(mu_);
    if (const auto* p = m.As<PrintMsg>()) return Println(p->text);
    if (const auto* l = m.As<LiveMsg>()) {
      live_ = l->lines;
      return {};
    }
    if (const auto* w = m.As<WindowSizeMsg>()) {
      width_ = w->Width;
      return {};
    }
    if (const auto* k = m.As<KeyMsg>()) {
      keys_.push_back((k->Paste ? "paste:" : "") + k->String());
      if (k->Type == KeyType::CtrlD) return Quit();
      return {};
    }
    if (const auto* s = m.As<std::string>()) {
      if (*s == "throw") throw std::runtime_error("boom");
      events_.push_back(*s);
      return {};
    }
    return {};
  }
  std::string View() const override {
    std::lock_guard lock(mu_);
    std::string v;
    if (show_width) {
      v = "width=" + std::to_string(width_) + "\n";
      for (int i = 0; i < width_ - 4; ++i) v += "─";
      if (!live_.empty()) v += "\n";
    }
    for (size_t i = 0; i < live_.size(); ++i) v += (i ? "\n" : "") + live_[i];
    return v;
  }
  std::vector<std::string> keys() const {
    std::lock_guard lock(mu_);
    return keys_;
  }
  std::vector<std::string> events() const {
    std::lock_guard lock(mu_);
    return events_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> live_;
  std::vector<std::string> keys_;
  std::vector<std::string> events_;
  int width_ = 0;
};

// Runs a DemoModel on a pseudo-terminal shown by a terminal emulator.
class ProgramTest : public ::testing::Test {
 public:
  void Start(int rows = 12, int cols = 40, ProgramOptions opts = {}) {
    pty_ = std::make_unique<PtyTerminal>(rows, cols);
    ASSERT_TRUE(pty_->ok());
    opts.input_fd = pty_->slave();
    opts.output_fd = pty_->slave();
    program_ = std::make_unique<Program>(model_, opts);
    auto [ctx, cancel] = WithCancel(Context::Background());
    cancel_ = cancel;
    runner_ = std::thread([this, ctx = ctx] { result_ = program_->Run(ctx); });
  }
  void Stop() {
    pty_->Type("\x04");
    Join();
  }
  void Join() {
    if (runner_.joinable()) runner_.join();
  }
  void TearDown() override {
    if (runner_.joinable()) {
      program_->Quit();
      runner_.join();
    }
  }
  bool ScreenIs(std::vector<std::string> want) {
    return pty_->WaitFor([&](const VirtualTerminal& vt) {
      std::vector<std::string> s = vt.Screen();
      std::vector<std::string> w = want;
      w.resize(s.size());
      return s == w;
    });
  }
  std::vector<std::string> Screen() {
    return pty_->Settled([](const VirtualTerminal& vt) { return vt.Screen(); });
  }

  DemoModel model_;
  std::unique_ptr<PtyTerminal> pty_;
  std::unique_ptr<Program> program_;
  std::thread runner_;
  CancelFunc cancel_;
  Result<void> result_;
};

TEST_F(ProgramTest, PrintingAboveTheLiveAreaKeepsTheScrollbackIntact) {
  Start(10, 40);
  std::vector<std::string> want;
  for (int i = 0; i < 60; ++i) {
    std::string line = fmt::format("line {:02}", i);
    want.push_back(line);
    program_->Send(PrintMsg{line});
    // The live area changes height while lines are printed above it.
    if (i % 7 == 0) {
      std::vector<std::string> live;
      for (int k = 0; k <= i % 4; ++k) live.push_back(fmt::format("live {} of {}", k, i));
      program_->Send(LiveMsg{live});
    }
    if (i % 10 == 0) std::this_thread::sleep_for(20ms);  // several frames, not one
  }
  program_->Send(LiveMsg{{"input", "status"}});
  ASSERT_TRUE(pty_->WaitFor([](const VirtualTerminal& vt) {
    auto s = vt.Screen();
    return std::find(s.begin(), s.end(), "status") != s.end() && std::find(s.begin(), s.end(), "line 59") != s.end();
  }));
  Stop();
  ASSERT_TRUE(result_) << result_.error().Message();
  want.push_back("input");
  want.push_back("status");
  // Every printed line exactly once and in order, the final live area below,
  // no leftovers of earlier live areas anywhere.
  EXPECT_EQ(pty_->Settled([](const VirtualTerminal& vt) { return vt.All(); }), want);
}

TEST_F(ProgramTest, LiveAreaGrowsAndShrinksWithoutDebris) {
  Start(12, 40);
  program_->Send(PrintMsg{"above"});
  program_->Send(LiveMsg{{"one"}});
  EXPECT_TRUE(ScreenIs({"above", "one"}));
  program_->Send(LiveMsg{{"a", "b", "c", "d", "e"}});
  EXPECT_TRUE(ScreenIs({"above", "a", "b", "c", "d", "e"}));
  program_->Send(LiveMsg{{"short"}});
  EXPECT_TRUE(ScreenIs({"above", "short"}));
  program_->Send(LiveMsg{{"x", "a line that is much longer than the terminal is wide, cut"}});
  EXPECT_TRUE(ScreenIs({"above", "x", "a line that is much longer than the term"}));
  program_->Send(LiveMsg{});
  program_->Send(PrintMsg{"below"});
  EXPECT_TRUE(ScreenIs({"above", "below"}));
  Stop();
}

TEST_F(ProgramTest, ResizeRedrawsCleanly) {
  model_.show_width = true;
  Start(12, 40);
  program_->Send(PrintMsg{"above"});
  program_->Send(LiveMsg{{"status"}});
  auto rule = [](int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += "─";
    return s;
  };
  EXPECT_TRUE(ScreenIs({"above", "width=40", rule(36), "status"}));
  pty_->Resize(16, 70);
  EXPECT_TRUE(ScreenIs({"above", "width=70", rule(66), "status"}));
  pty_->Resize(8, 70);
  EXPECT_TRUE(ScreenIs({"above", "width=70", rule(66), "status"}));
  Stop();
  EXPECT_EQ(pty_->Settled([](const VirtualTerminal& vt) { return vt.All(); }),
            (std::vector<std::string>{"above", "width=70", rule(66), "status"}));
}

TEST_F(ProgramTest, TerminalModeRestoredAfterQuit) {
  Start();
  program_->Send(LiveMsg{{"running"}});
  ASSERT_TRUE(ScreenIs({"running"}));
  termios during{};
  tcgetattr(pty_->slave(), &during);
  EXPECT_EQ(during.c_lflag & (ICANON | ECHO | ISIG), 0u);
  EXPECT_FALSE(pty_->Settled([](const VirtualTerminal& vt) { return vt.CursorVisible(); }));
  Stop();
  ASSERT_TRUE(result_);
  termios after{};
  tcgetattr(pty_->slave(), &after);
  const termios& before = pty_->initial_mode();
  EXPECT_EQ(after.c_lflag, before.c_lflag);
  EXPECT_EQ(after.c_iflag, before.c_iflag);
  EXPECT_EQ(after.c_oflag, before.c_oflag);
  EXPECT_TRUE(pty_->Settled([](const VirtualTerminal& vt) { return vt.CursorVisible(); }));
  std::string out = pty_->Output();
  EXPECT_NE(out.find("\x1b[?2004h"), std::string::npos);
  EXPECT_GT(out.rfind("\x1b[?2004l"), out.rfind("running"));
}

TEST_F(ProgramTest, SynchronizedOutputOnlyWhenTheTerminalOffersIt) {
  Start();
  program_->Send(LiveMsg{{"first"}});
  ASSERT_TRUE(ScreenIs({"first"}));
  EXPECT_NE(pty_->Output().find("\x1b[?2026$p"), std::string::npos);  // the question is asked
  EXPECT_EQ(pty_->Output().find("\x1b[?2026h"), std::string::npos);
  pty_->Type("\x1b[?2026;2$y");  // the terminal's answer: supported, off
  std::this_thread::sleep_for(50ms);
  program_->Send(LiveMsg{{"second"}});
  ASSERT_TRUE(ScreenIs({"second"}));
  std::string out = pty_->Output();
  size_t begin = out.find("\x1b[?2026h");
  ASSERT_NE(begin, std::string::npos);
  EXPECT_LT(begin, out.find("second"));
  EXPECT_GT(out.find("\x1b[?2026l", begin), out.find("second"));
  Stop();
  EXPECT_EQ(model_.keys(), (std::vector<std::string>{"ctrl+d"}));  // the answer is not a key
}

TEST_F(ProgramTest, EndsOnSignalsCancellationAndFailure) {
  struct Case {
    std::string name;
    std::function<void(ProgramTest&)> trigger;
    std::string error;
  };
  std::vector<Case> cases = {
      {"SIGTERM", [](ProgramTest&) { kill(getpid(), SIGTERM); }, "terminated by SIGTERM"},
      {"SIGHUP", [](ProgramTest&) { kill(getpid(), SIGHUP); }, "terminated by SIGHUP"},
      {"context", [](ProgramTest& t) { t.cancel_(); }, "context canceled"},
      {"exception", [](ProgramTest& t) { t.program_->Send(std::string("throw")); }, "terminal program: boom"},
  };
  for (const Case& c : cases) {
    Start();
    program_->Send(LiveMsg{{"running"}});
    ASSERT_TRUE(ScreenIs({"running"})) << c.name;
    c.trigger(*this);
    Join();
    ASSERT_FALSE(result_) << c.name;
    EXPECT_EQ(result_.error().Message(), c.error);
    termios after{};
    tcgetattr(pty_->slave(), &after);
    EXPECT_EQ(after.c_lflag, pty_->initial_mode().c_lflag) << c.name;
    EXPECT_EQ(Screen()[0], "running") << c.name;  // the last frame stays
  }
}

TEST_F(ProgramTest, TerminalRestoredWhenTheProcessCrashes) {
  pty_ = std::make_unique<PtyTerminal>(10, 40);
  ASSERT_TRUE(pty_->ok());
  pid_t pid = fork();
  if (pid == 0) {
    RawTerminal tty;
    if (!tty.Enter(pty_->slave(), pty_->slave(), "\x1b[?25l", "\x1b[?25h")) _exit(3);
    abort();
  }
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGABRT);
  termios after{};
  tcgetattr(pty_->slave(), &after);
  EXPECT_EQ(after.c_lflag, pty_->initial_mode().c_lflag);
  EXPECT_TRUE(pty_->WaitFor([](const VirtualTerminal& vt) { return vt.CursorVisible(); }));
}

TEST_F(ProgramTest, KeysCommandsAndMessagesReachUpdate) {
  auto sub = std::make_shared<Channel<std::string>>(4);
  auto ready = std::make_shared<Channel<std::string>>(1);
  auto later = std::make_shared<Channel<std::string>>(1);
  ready->Send(Context::Background(), "received at once");
  model_.init = Batch({
      Receive(ready),
      Receive(later),  // waits longer than the program looks on its own
      Cmd([] { return std::string("task"); }),
      Tick(10ms, [](Clock::time_point) { return std::string("tick"); }),
      Emit(std::string("emitted")),
      // A task that waits on a queue, as the chat's listener does; it must
      // not keep the program from ending.
      Cmd([sub](const Context& ctx) -> Msg {
        auto v = sub->Receive(ctx);
        return v ? Msg(*v) : Msg();
      }),
  });
  Start();
  sub->Send(Context::Background(), "from queue");
  std::this_thread::sleep_for(100ms);
  later->Send(Context::Background(), "received later");
  pty_->Type("hi");
  std::this_thread::sleep_for(20ms);
  pty_->Type("\x1b[A\x1b\r");
  std::this_thread::sleep_for(20ms);
  pty_->Type("\x1b");  // Esc alone: told apart after the time-out
  ASSERT_TRUE(pty_->WaitFor([&](const VirtualTerminal&) { return model_.keys().size() >= 4; }));
  pty_->Type("\x1b[200~pasted\rtext\x1b[201~");
  ASSERT_TRUE(pty_->WaitFor([&](const VirtualTerminal&) { return model_.keys().size() >= 5; }));
  Stop();
  EXPECT_EQ(model_.keys(),
            (std::vector<std::string>{"hi", "up", "alt+enter", "esc", "paste:pasted\ntext", "ctrl+d"}));
  std::vector<std::string> events = model_.events();
  std::sort(events.begin(), events.end());
  EXPECT_EQ(events, (std::vector<std::string>{"emitted", "from queue", "received at once", "received later", "task",
                                              "tick"}));
}

TEST_F(ProgramTest, ATaskThatIgnoresTheEndIsLeftBehind) {
  ProgramOptions opts;
  opts.task_grace = 50ms;
  model_.init = Cmd([] {
    std::this_thread::sleep_for(2s);
    return Msg(std::string("late"));
  });
  Start(10, 40, opts);
  std::this_thread::sleep_for(20ms);
  auto t0 = std::chrono::steady_clock::now();
  Stop();
  EXPECT_TRUE(result_);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1500ms);
}

TEST(ScreenTest, FramesOnAVirtualTerminal) {
  // The frames alone, without a program: wide characters, lines wider than
  // the terminal, and a live area taller than the screen.
  VirtualTerminal vt(5, 20);
  Screen s;
  s.SetSize(20, 5);
  s.Print("日本語のテキスト and more text than fits");
  s.SetView("界 live\n" + std::string(30, 'x'));
  vt.Write(s.Frame());
  EXPECT_EQ(vt.Screen()[0], "日本語のテキスト and");
  EXPECT_EQ(vt.Screen()[1], " more text than fits");  // the terminal wraps the printed line itself
  EXPECT_EQ(vt.Screen()[2], "界 live");
  EXPECT_EQ(vt.Screen()[3], std::string(20, 'x'));
  EXPECT_EQ(s.Frame(), "");  // nothing changed, nothing written

  s.SetView("1\n2\n3\n4\n5\n6\n7");
  vt.Write(s.Frame());
  EXPECT_EQ(vt.Screen(), (std::vector<std::string>{"3", "4", "5", "6", "7"}));
  s.SetView("done");
  vt.Write(s.Finish());
  std::vector<std::string> all = vt.All();
  ASSERT_GE(all.size(), 3u);
  EXPECT_EQ(all[all.size() - 1], "done");
  EXPECT_EQ(all[all.size() - 2], " more text than fits");
}

TEST(ScreenTest, TextFromOutsideOnlyShowsNeverDrives) {
  // Printed lines and the live area pass colours through and nothing else:
  // no title, no clearing, no cursor moves, also not in the 8-bit form.
  VirtualTerminal vt(6, 40);
  Screen s;
  s.SetSize(40, 6);
  s.Print("kept above");
  vt.Write(s.Frame());
  s.Print("a\x1b]0;PWNED\x07" "b \x1b[2Jc \xc2\x9b" "2Jd \x1b[31mred\x1b[0m");
  s.SetView("live \x1b]2;T2\x1b\\ \x1b[H\x1b[2Kend\r\x08!");
  vt.Write(s.Frame());
  EXPECT_EQ(vt.Title(), "");
  EXPECT_EQ(vt.Screen()[0], "kept above");
  EXPECT_EQ(vt.Screen()[1], "a]0;PWNEDb [2Jc 2Jd red");
  EXPECT_EQ(vt.Screen()[2], "live ]2;T2\\ [H[2Kend!");
}

}  // namespace
}  // namespace navri::term
