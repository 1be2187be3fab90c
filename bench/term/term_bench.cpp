// The live area's redraw, and a program fed a stream of small messages.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <thread>

#include "base/channel.h"
#include "term/program.h"
#include "term/screen.h"
#include "term/spinner.h"
#include "term/textarea.h"

namespace navri::term {
namespace {

using namespace std::chrono_literals;

const Style kDim = Style().Fg(245);
const Style kLabel = Style().Fg(109);

// A live area like the chat's input state: separator, a three-row editor
// and the status bar.
std::string LiveArea(const TextArea& editor, int width, int n) {
  std::string v = "  \x1b[2m";
  for (int i = 0; i < width - 4; ++i) v += "─";
  v += "\x1b[0m\n" + editor.View() + "\n  " + kLabel.Render("model:") + " " + kDim.Render("gpt-oss-20b") +
       kDim.Render("  ·  ") + kLabel.Render("ctx:") + " " + kDim.Render(std::to_string(n % 100) + "%") +
       kDim.Render("  ·  /help") + "\n\n";
  return v;
}

TextArea Editor(int width) {
  TextArea ta;
  ta.SetPromptFunc(4, [](int row) { return row == 0 ? "  > " : "    "; });
  ta.FocusedStyle.Prompt = Style().Fg(32).Bold();
  ta.MaxHeight = 10;
  ta.SetWidth(width);
  (void)ta.Focus();
  ta.SetValue("please refactor the handler so that it reads the body once and passes it to the store, "
              "then add table-driven tests for the error paths");
  ta.SetHeight(3);
  return ta;
}

void BM_LiveAreaRedraw(benchmark::State& state) {
  const int width = 120;
  TextArea editor = Editor(width);
  Screen screen;
  screen.SetSize(width, 40);
  int n = 0;
  for (auto _ : state) {
    // A changed view each time: the whole frame is built and emitted.
    screen.SetView(LiveArea(editor, width, n++));
    benchmark::DoNotOptimize(screen.Frame());
  }
}
BENCHMARK(BM_LiveAreaRedraw)->Repetitions(5)->ReportAggregatesOnly(true)->Unit(benchmark::kMicrosecond);

void BM_LiveAreaRedrawWithPrint(benchmark::State& state) {
  const int width = 120;
  TextArea editor = Editor(width);
  Screen screen;
  screen.SetSize(width, 40);
  int n = 0;
  for (auto _ : state) {
    screen.Print("  \x1b[38;5;252ma printed block of the answer, one line of it\x1b[0m");
    screen.SetView(LiveArea(editor, width, n++));
    benchmark::DoNotOptimize(screen.Frame());
  }
}
BENCHMARK(BM_LiveAreaRedrawWithPrint)->Repetitions(5)->ReportAggregatesOnly(true)->Unit(benchmark::kMicrosecond);

struct TokenMsg {
  std::string content;
};

// The chat's pattern: a command waits on a queue of 64 and hands each
// message to Update, which appends it, prints a line on every blank line and
// waits for the next one; a spinner ticks meanwhile. The command is either a
// plain task or Receive, which takes a waiting message without a hand-off.
class StreamModel : public Model {
 public:
  StreamModel(std::shared_ptr<Channel<TokenMsg>> sub, bool receive) : sub_(std::move(sub)), receive_(receive) {}
  Cmd Init() override { return Batch({Listen(), spinner_.Tick()}); }
  Cmd Update(const Msg& m) override {
    if (const auto* t = m.As<TokenMsg>()) {
      buf_ += t->content;
      handled.fetch_add(1, std::memory_order_relaxed);
      last_handled.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
      if (buf_.size() >= 2 && buf_.compare(buf_.size() - 2, 2, "\n\n") == 0) {
        std::string block = std::move(buf_);
        buf_.clear();
        return Batch({Println("  " + block.substr(0, block.size() - 2)), Listen()});
      }
      return Listen();
    }
    if (m.Is<SpinnerTickMsg>()) return spinner_.Update(m);
    return {};
  }
  std::string View() const override {
    return "  " + spinner_.View() + " thinking... " + std::to_string(handled.load()) + "\n";
  }

  std::atomic<int> handled{0};
  std::atomic<int64_t> last_handled{0};

 private:
  Cmd Listen() {
    if (receive_) return Receive(sub_);
    auto sub = sub_;
    return Cmd([sub](const Context& ctx) -> Msg {
      auto v = sub->Receive(ctx);
      return v ? Msg(*v) : Msg();
    });
  }
  std::shared_ptr<Channel<TokenMsg>> sub_;
  bool receive_;
  Spinner spinner_;
  std::string buf_;
};

double CpuSeconds(clockid_t clock) {
  timespec ts{};
  clock_gettime(clock, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// 10,000 small messages in one second: does the program keep up, and how
// much of a core does it take? The producer's own time is not counted.
void BM_MessageStream(benchmark::State& state) {
  const int rate = static_cast<int>(state.range(0));
  const bool receive = state.range(1) != 0;
  const int burst = static_cast<int>(state.range(2));  // messages sent together
  for (auto _ : state) {
    auto sub = std::make_shared<Channel<TokenMsg>>(64);
    StreamModel model(sub, receive);
    int in[2];
    if (pipe(in) != 0) {
      state.SkipWithError("pipe");
      return;
    }
    int out = open("/dev/null", O_WRONLY | O_CLOEXEC);
    ProgramOptions opts;
    opts.input_fd = in[0];
    opts.output_fd = out;
    opts.catch_signals = false;
    Program program(model, opts);
    std::thread runner([&] { (void)program.Run(Context::Background()); });
    std::this_thread::sleep_for(50ms);

    double producer_cpu = 0;
    long producer_switches = 0;
    int64_t last_sent = 0;
    rusage ru0{};
    getrusage(RUSAGE_SELF, &ru0);
    double cpu0 = CpuSeconds(CLOCK_PROCESS_CPUTIME_ID);
    auto t0 = Clock::now();
    std::thread producer([&] {
      double c0 = CpuSeconds(CLOCK_THREAD_CPUTIME_ID);
      rusage p0{};
      getrusage(RUSAGE_THREAD, &p0);
      auto next = Clock::now();
      const auto step = std::chrono::microseconds(1'000'000LL * burst / rate);
      for (int sent = 0; sent < rate;) {
        for (int k = 0; k < burst && sent < rate; ++k, ++sent) {
          sub->Send(Context::Background(), TokenMsg{sent % 40 == 39 ? "\n\n" : "x"});
        }
        next += step;
        std::this_thread::sleep_until(next);
      }
      last_sent = Clock::now().time_since_epoch().count();
      producer_cpu = CpuSeconds(CLOCK_THREAD_CPUTIME_ID) - c0;
      rusage p1{};
      getrusage(RUSAGE_THREAD, &p1);
      producer_switches = (p1.ru_nvcsw + p1.ru_nivcsw) - (p0.ru_nvcsw + p0.ru_nivcsw);
    });
    producer.join();
    while (model.handled.load() < rate && Clock::now() - t0 < 10s) std::this_thread::sleep_for(100us);
    auto t1 = Clock::now();
    double cpu1 = CpuSeconds(CLOCK_PROCESS_CPUTIME_ID);
    rusage ru1{};
    getrusage(RUSAGE_SELF, &ru1);
    program.Quit();
    runner.join();
    close(in[0]);
    close(in[1]);
    close(out);

    double wall = std::chrono::duration<double>(t1 - t0).count();
    state.SetIterationTime(wall);
    state.counters["handled"] = model.handled.load();
    state.counters["cpu_percent"] = 100.0 * (cpu1 - cpu0 - producer_cpu) / wall;
    // Thread switches per message: a measure of the hand-offs that does not
    // depend on how busy the machine is.
    long switches = (ru1.ru_nvcsw + ru1.ru_nivcsw) - (ru0.ru_nvcsw + ru0.ru_nivcsw) - producer_switches;
    state.counters["switches_per_msg"] = static_cast<double>(switches) / rate;
    state.counters["backlog_ms"] = std::max(0.0, static_cast<double>(model.last_handled.load() - last_sent) / 1e6);
  }
}
BENCHMARK(BM_MessageStream)
    ->Args({10000, 0, 10})
    ->Args({10000, 1, 10})
    ->Args({10000, 0, 1})
    ->Args({10000, 1, 1})
    ->ArgNames({"per_second", "receive", "burst"})
    ->Iterations(1)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace navri::term
