// The interactive program as a user meets it: navri runs on a pseudo
// terminal against the fake model server (in this process, on loopback).
//
//   Startup       exec to the first frame with the input prompt and status bar,
//                 beside `navri --version` (loading the program and its
//                 libraries) run the same way
//   IdleMemory    resident memory once the prompt is up and the model check done
//   Stream2000    CPU of the whole navri process (all threads, user + system)
//                 for one answer of 2,000 streamed tokens sent at full speed:
//                 the whole life of the process (start, answer, quit) from
//                 wait4, which Startup's start_quit figure puts in proportion,
//                 and the part from Enter to the last token on the screen
//                 (from /proc, in clock ticks of 10 ms)
//
// Figures are medians over several program runs, reported as counters.
// The navri binary is taken from the build folder that holds this benchmark
// (NAVRI_BIN overrides).

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/fake_model_server.h"
#include "support/temp_dir.h"

namespace navri {
namespace {

using namespace std::chrono_literals;
namespace ts = testsupport;

std::string Binary() {
  if (const char* b = std::getenv("NAVRI_BIN")) return b;
  return (std::filesystem::read_symlink("/proc/self/exe").parent_path().parent_path() / "navri").string();
}

// The answer: prose paragraphs, a list and a code block, one token per event.
std::vector<std::string> AnswerTokens(int n) {
  static const char* words[] = {"the", "parser", "reads", "each", "line", "and", "keeps", "a", "small", "buffer",
                                "so", "that", "nothing", "is", "lost", "when", "the", "stream", "stops", "early"};
  std::vector<std::string> out;
  int i = 0;
  while (static_cast<int>(out.size()) < n - 1) {
    int kind = (i / 60) % 4;
    if (kind == 3 && i % 60 == 0) {
      out.push_back("```go\n");
    }
    std::string w = words[i % 20];
    if (kind == 3) {
      out.push_back((i % 6 == 5) ? "x := " + w + "()\n" : w + " ");
      if (i % 60 == 59) out.push_back("```\n\n");
    } else if (kind == 2) {
      out.push_back(i % 8 == 0 ? "- " + w + " " : (i % 8 == 7 ? w + "\n" : w + " "));
      if (i % 60 == 59) out.push_back("\n");
    } else {
      out.push_back(i % 60 == 59 ? w + ".\n\n" : w + " ");
    }
    ++i;
  }
  out.resize(static_cast<size_t>(n - 1));
  out.push_back("\n\nEND-OF-ANSWER");
  return out;
}

class Server {
 public:
  static Server& Get() {
    static Server s;
    return s;
  }
  std::string URL() const { return server_.BaseURL(); }

 private:
  Server() {
    server_.SetModels({"openai/gpt-oss-20b"});
    std::vector<std::string> payloads;
    for (const std::string& t : AnswerTokens(2000)) payloads.push_back(ts::chunk::Content(t));
    payloads.push_back(ts::chunk::Finish("stop"));
    ts::Reply answer = ts::SSEReply(payloads);
    server_.Handle("POST", "/v1/chat/completions", [answer](const ts::RecordedRequest& r) {
      Json j = r.JSON();
      if (!j.is_object() || !j.value("stream", false)) {
        return ts::JSONReply(ts::ChatCompletionBody(R"({"strategy":"direct","scope":"small"})"));
      }
      return answer;
    });
  }
  ts::FakeModelServer server_;
};

// One navri process on a pseudo terminal; its output is read all along.
class Navri {
 public:
  // With no arguments: the interactive program against the fake server.
  explicit Navri(std::vector<std::string> args = {}) {
    winsize ws{};
    ws.ws_col = 100;
    ws.ws_row = 40;
    std::string bin = Binary();
    std::string url = Server::Get().URL();
    start_ = Clock::now();
    pid_ = forkpty(&fd_, nullptr, nullptr, &ws);
    if (pid_ == 0) {
      if (chdir(dir_.path().c_str()) != 0) _exit(126);
      setenv("HOME", dir_.path().c_str(), 1);
      setenv("TMPDIR", dir_.path().c_str(), 1);
      setenv("TERM", "xterm-256color", 1);
      if (args.empty()) args = {"--lang", "en", "--llm-base-url", url};
      std::vector<char*> argv{bin.data()};
      for (std::string& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(bin.c_str(), argv.data());
      _exit(127);
    }
  }
  ~Navri() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (fd_ >= 0) close(fd_);
  }

  // Reads output until it holds needle (after the given offset); false on a time-out.
  bool WaitFor(const std::string& needle, size_t from = 0, Duration limit = 20s) {
    auto until = Clock::now() + limit;
    while (out_.find(needle, from) == std::string::npos) {
      if (Clock::now() > until || !ReadSome(until)) return false;
    }
    return true;
  }
  void Drain(Duration d) {
    auto until = Clock::now() + d;
    while (Clock::now() < until && ReadSome(until)) {
    }
  }
  void Send(const std::string& s) { (void)!write(fd_, s.data(), s.size()); }
  // Reads until the program closes the terminal and waits for its end.
  void WaitExit() {
    while (ReadSome(Clock::now() + 10s)) {
    }
    rusage ru{};
    wait4(pid_, nullptr, 0, &ru);
    pid_ = -1;
    auto secs = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
    total_cpu_ = secs(ru.ru_utime) + secs(ru.ru_stime);
  }
  // Ctrl+D, then the end of the process.
  void Quit() {
    Send("\x04");
    WaitExit();
  }
  // CPU of the whole life of the process, all threads (after WaitExit).
  double TotalCPU() const { return total_cpu_; }
  size_t Size() const { return out_.size(); }
  Clock::time_point started() const { return start_; }

  // User plus system CPU of the process so far, all threads.
  double CPUSeconds() const {
    std::ifstream f("/proc/" + std::to_string(pid_) + "/stat");
    std::string s((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    std::istringstream in(s.substr(s.rfind(')') + 2));
    std::string field;
    long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && in >> field; ++i) {
      if (i == 14) utime = std::stol(field);
      if (i == 15) stime = std::stol(field);
    }
    return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
  }
  double RSSMegabytes() const {
    std::ifstream f("/proc/" + std::to_string(pid_) + "/status");
    std::string line;
    while (std::getline(f, line)) {
      if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
    }
    return 0;
  }

 private:
  bool ReadSome(Clock::time_point until) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(std::max<long>(0, left))) <= 0) return Clock::now() < until;
    char buf[65536];
    ssize_t n = read(fd_, buf, sizeof buf);
    if (n <= 0) return false;
    out_.append(buf, static_cast<size_t>(n));
    return true;
  }

  testing::TempDir dir_;
  int fd_ = -1;
  pid_t pid_ = -1;
  std::string out_;
  Clock::time_point start_;
  double total_cpu_ = 0;
};

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  return n == 0 ? 0 : (n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2);
}

constexpr const char* kPromptReady = "ctx:";

void Startup(benchmark::State& state) {
  std::vector<double> ms, rss, version, idle_cpu;
  for (auto _ : state) {
    // The floor: a process of this binary that only prints its banner.
    for (int i = 0; i < 15; ++i) {
      Navri n({"--version"});
      n.WaitExit();
      version.push_back(std::chrono::duration<double, std::milli>(Clock::now() - n.started()).count());
    }
    for (int i = 0; i < 15; ++i) {
      Navri n;
      if (!n.WaitFor(kPromptReady)) {
        state.SkipWithError("no prompt");
        return;
      }
      ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - n.started()).count());
      n.Drain(300ms);  // the model check answers, the cursor blinks
      rss.push_back(n.RSSMegabytes());
      n.Quit();
      idle_cpu.push_back(n.TotalCPU());
    }
    state.SetIterationTime(Median(ms) / 1000.0);
  }
  state.counters["startup_ms_median"] = Median(ms);
  state.counters["startup_ms_max"] = *std::max_element(ms.begin(), ms.end());
  state.counters["version_ms_median"] = Median(version);
  state.counters["idle_rss_MB_median"] = Median(rss);
  state.counters["start_quit_cpu_s_median"] = Median(idle_cpu);
}
BENCHMARK(Startup)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

void Stream2000(benchmark::State& state) {
  std::vector<double> cpu, wall, total, rss;
  for (auto _ : state) {
    for (int i = 0; i < 9; ++i) {
      Navri n;
      if (!n.WaitFor(kPromptReady)) {
        state.SkipWithError("no prompt");
        return;
      }
      n.Drain(300ms);
      double before = n.CPUSeconds();
      size_t from = n.Size();
      auto t0 = Clock::now();
      n.Send("explain the parser\r");
      if (!n.WaitFor("END-OF-ANSWER", from)) {
        state.SkipWithError("no answer");
        return;
      }
      wall.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
      n.Drain(50ms);
      double after = n.CPUSeconds();
      cpu.push_back(after - before);
      rss.push_back(n.RSSMegabytes());
      n.Quit();
      total.push_back(n.TotalCPU());
    }
    state.SetIterationTime(Median(wall) / 1000.0);
  }
  state.counters["answer_cpu_s_median"] = Median(cpu);
  state.counters["answer_wall_ms_median"] = Median(wall);
  state.counters["process_cpu_s_median"] = Median(total);
  state.counters["rss_after_MB_median"] = Median(rss);
}
BENCHMARK(Stream2000)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace navri
