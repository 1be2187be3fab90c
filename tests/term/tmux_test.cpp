// The framework inside tmux, a terminal that reflows its lines when the
// window narrows (as most terminals do). tmux runs this test binary with
// NAVRI_TERM_DEMO set, which makes TmuxDemo.Main run a small program.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "base/text.h"
#include "support/tmux.h"
#include "term/program.h"

namespace navri::term {
namespace {

using namespace std::chrono_literals;

std::string Rule(int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += "─";
  return s;
}

class RuleModel : public Model {
 public:
  Cmd Init() override {
    std::vector<Cmd> prints;
    for (int i = 0; i < 30; ++i) prints.push_back(Println("printed " + std::to_string(i)));
    return Batch(std::move(prints));
  }
  Cmd Update(const Msg& m) override {
    if (const auto* w = m.As<WindowSizeMsg>()) width_ = w->Width;
    if (const auto* k = m.As<KeyMsg>(); k && k->Type == KeyType::CtrlD) return Quit();
    return {};
  }
  std::string View() const override {
    return "width=" + std::to_string(width_) + "\n" + Rule(width_ - 4) + "\nstatus";
  }

 private:
  int width_ = 0;
};

TEST(TmuxDemo, Main) {
  if (std::getenv("NAVRI_TERM_DEMO") == nullptr) GTEST_SKIP() << "run by the tmux test";
  RuleModel m;
  Program p(m);
  auto r = p.Run(Context::Background());
  std::fflush(stdout);
  _exit(r ? 0 : 1);
}

// The demo's window, line by line.
class Tmux : public testing::Tmux {
 public:
  Tmux() : testing::Tmux("term-test") {}
  std::vector<std::string> Pane(bool history) {
    std::string out = Capture(history);
    std::vector<std::string> lines;
    for (std::string_view l : text::Split(out, "\n")) {
      std::string s(l);
      while (!s.empty() && s.back() == ' ') s.pop_back();
      lines.push_back(s);
    }
    while (!lines.empty() && lines.back().empty()) lines.pop_back();
    return lines;
  }
  bool WaitFor(const std::string& needle, bool history = false) {
    for (int i = 0; i < 500; ++i) {
      for (const std::string& l : Pane(history)) {
        if (l == needle) return true;
      }
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
};

TEST(TmuxTest, NarrowingReflowedTerminalLeavesNoDebris) {
  if (std::system("command -v tmux >/dev/null 2>&1") != 0) GTEST_SKIP() << "tmux not installed";
  char exe[4096];
  ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  ASSERT_GT(n, 0);
  exe[n] = '\0';
  Tmux tmux;
  tmux.Run(std::string("new-session -d -s t -x 80 -y 20 \"NAVRI_TERM_DEMO=1 '") + exe +
           "' --gtest_filter=TmuxDemo.Main\" \\; set-option -t t remain-on-exit on");
  ASSERT_TRUE(tmux.WaitFor("width=80")) << text::Join(tmux.Pane(false), "\n");

  for (int width : {50, 33, 70}) {
    tmux.Run("resize-window -t t -x " + std::to_string(width) + " -y 20");
    ASSERT_TRUE(tmux.WaitFor("width=" + std::to_string(width))) << width;
    std::this_thread::sleep_for(100ms);
    std::vector<std::string> pane = tmux.Pane(false);
    ASSERT_GE(pane.size(), 3u);
    // The live area sits right under the printed lines, drawn once.
    std::vector<std::string> tail(pane.end() - 4, pane.end());
    EXPECT_EQ(tail, (std::vector<std::string>{"printed 29", "width=" + std::to_string(width), Rule(width - 4), "status"}))
        << text::Join(pane, "\n");
  }
  tmux.Run("send-keys -t t C-d");
  ASSERT_TRUE(tmux.WaitFor("status"));
  std::this_thread::sleep_for(200ms);
  // The whole history: every printed line once, in order, one live area.
  std::vector<std::string> all = tmux.Pane(true);
  std::vector<std::string> printed;
  int live_areas = 0;
  for (const std::string& l : all) {
    if (l.rfind("printed ", 0) == 0) printed.push_back(l);
    if (l.rfind("width=", 0) == 0) ++live_areas;
  }
  ASSERT_EQ(printed.size(), 30u) << text::Join(all, "\n");
  for (int i = 0; i < 30; ++i) EXPECT_EQ(printed[i], "printed " + std::to_string(i));
  EXPECT_EQ(live_areas, 1) << text::Join(all, "\n");
}

}  // namespace
}  // namespace navri::term
