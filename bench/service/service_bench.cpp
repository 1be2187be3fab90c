// Load on the real `navri serve` process: many chats over many sessions, the
// memory an idle session costs, and the CPU one long streamed answer costs.
// The model server is the in-process fake, answering at once.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <benchmark/benchmark.h>

#include "base/http_client.h"
#include "base/subprocess.h"
#include "support/fake_model_server.h"
#include "support/temp_dir.h"

namespace navri {
namespace {

using namespace std::chrono_literals;
using testsupport::FakeModelServer;
using testsupport::RecordedRequest;
using testsupport::Reply;

std::string NavriBinary() {
  auto self = std::filesystem::read_symlink("/proc/self/exe");
  return (self.parent_path().parent_path() / "navri").string();
}

Reply Answer(const RecordedRequest& r, int tokens) {
  if (!r.JSON().value("stream", false)) {
    return testsupport::JSONReply(testsupport::ChatCompletionBody(R"({"complexity":"simple"})"));
  }
  std::vector<std::string> events;
  if (tokens <= 1) {
    events.push_back(testsupport::chunk::Content("echo: " + r.LastUserMessage()));
  } else {
    // Distinct words, so the answer never looks like a loop to the repetition check.
    for (int i = 0; i < tokens; ++i) {
      events.push_back(testsupport::chunk::Content(" w" + std::to_string(i) + (i % 12 == 11 ? "\n" : "")));
    }
  }
  events.push_back(testsupport::chunk::Finish("stop"));
  return testsupport::SSEReply(events);
}

// Bytes, from /proc/<pid>/status.
int64_t StatusKB(pid_t pid, const std::string& key) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind(key + ":", 0) == 0) return std::stoll(line.substr(key.size() + 1));
  }
  return 0;
}

// CPU time of the whole process, exited threads included, in nanoseconds
// (clock-tick resolution: measure several requests together).
int64_t CpuNanos(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string all((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  std::istringstream rest(all.substr(all.rfind(')') + 2));
  std::string field;
  int64_t utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stoll(field);
    if (i == 15) stime = std::stoll(field);
  }
  return (utime + stime) * (1000000000LL / ::sysconf(_SC_CLK_TCK));
}

struct Service {
  FakeModelServer model;
  testing::TempDir dir;
  std::unique_ptr<process::Child> child;
  std::string url;

  explicit Service(int tokens) {
    model.Handle("POST", "/v1/chat/completions", [tokens](const RecordedRequest& r) { return Answer(r, tokens); });
    int port = 18000 + static_cast<int>(::getpid() % 2000);
    std::vector<std::string> env = process::Environ();
    env.push_back("HOME=" + dir.path());
    // exec keeps the pid, so /proc/<pid> is the service itself; its log goes nowhere.
    std::string cmd = "exec '" + NavriBinary() + "' serve --http-addr 127.0.0.1:" + std::to_string(port) +
                      " --llm-base-url " + model.BaseURL() + " --llm-model qwen3-bench >/dev/null 2>&1";
    child = process::Child::Start({.argv = {"sh", "-c", cmd}, .dir = dir.path(), .env = env}).value();
    url = "http://127.0.0.1:" + std::to_string(port);
    http::Client c;
    for (int i = 0; i < 500; ++i) {
      if (c.Do(Context::Background(), {.url = url + "/health", .timeout = 1s})) break;
      std::this_thread::sleep_for(10ms);
    }
  }
  ~Service() {
    child->Signal(SIGTERM);
    if (!child->WaitFor(15s)) child->Signal(SIGKILL);
  }

  Result<http::Response> Chat(const http::Client& c, const std::string& session, const std::string& msg) const {
    http::Request req{.method = "POST", .url = url + "/api/chat", .body = Json{{"message", msg}}.dump(), .timeout = 60s};
    http::SetHeader(req.headers, "X-Session-ID", session);
    return c.Do(Context::Background(), req);
  }
};

double Percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[static_cast<size_t>(p * static_cast<double>(v.size() - 1))];
}

// 200 chats over 50 sessions, 32 at a time.
void BM_ChatLoad(benchmark::State& state) {
  Service svc(1);
  for (auto _ : state) {
    std::atomic<int> next{0}, wrong{0};
    std::vector<double> latencies(200);
    auto start = Clock::now();
    std::vector<std::thread> workers;
    for (int w = 0; w < 32; ++w) {
      workers.emplace_back([&] {
        http::Client c;
        for (int i; (i = next++) < 200;) {
          std::string msg = "question " + std::to_string(i);
          auto t0 = Clock::now();
          auto r = svc.Chat(c, "s" + std::to_string(i % 50), msg);
          latencies[i] = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
          if (!r || r->status != 200 || r->body != Json{{"response", "echo: " + msg}}.dump() + "\n") ++wrong;
        }
      });
    }
    for (auto& t : workers) t.join();
    double secs = std::chrono::duration<double>(Clock::now() - start).count();
    state.counters["requests_per_s"] = 200 / secs;
    state.counters["p50_ms"] = Percentile(latencies, 0.50);
    state.counters["p99_ms"] = Percentile(latencies, 0.99);
    state.counters["wrong_answers"] = wrong.load();
    state.counters["peak_rss_MB"] = static_cast<double>(StatusKB(svc.child->pid(), "VmHWM")) / 1024;
  }
}
BENCHMARK(BM_ChatLoad)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// Memory that each further session keeps once its chat is over.
void BM_IdleSessionMemory(benchmark::State& state) {
  Service svc(1);
  http::Client c;
  for (int i = 0; i < 20; ++i) (void)svc.Chat(c, "warm" + std::to_string(i), "hello");
  for (auto _ : state) {
    int64_t before = StatusKB(svc.child->pid(), "VmRSS");
    const int n = 1000;
    for (int i = 0; i < n; ++i) (void)svc.Chat(c, "idle" + std::to_string(i), "hello");
    int64_t after = StatusKB(svc.child->pid(), "VmRSS");
    state.counters["KB_per_session"] = static_cast<double>(after - before) / n;
  }
}
BENCHMARK(BM_IdleSessionMemory)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// One chat whose answer streams 2,000 tokens: the service's CPU time and memory.
void BM_Stream2000Tokens(benchmark::State& state) {
  Service svc(2000);
  http::Client c;
  (void)svc.Chat(c, "warm", "hello");
  for (auto _ : state) {
    const int n = 20;
    int64_t cpu0 = CpuNanos(svc.child->pid());
    for (int i = 0; i < n; ++i) {
      auto r = svc.Chat(c, "long" + std::to_string(i), "write a lot");
      if (!r || r->status != 200) state.SkipWithError("chat failed");
    }
    int64_t cpu1 = CpuNanos(svc.child->pid());
    state.counters["service_cpu_ms_per_chat"] = static_cast<double>(cpu1 - cpu0) / 1e6 / n;
    state.counters["peak_rss_MB"] = static_cast<double>(StatusKB(svc.child->pid(), "VmHWM")) / 1024;
    state.counters["anon_MB"] = static_cast<double>(StatusKB(svc.child->pid(), "RssAnon")) / 1024;
    state.counters["file_MB"] = static_cast<double>(StatusKB(svc.child->pid(), "RssFile")) / 1024;
  }
}
BENCHMARK(BM_Stream2000Tokens)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace navri
