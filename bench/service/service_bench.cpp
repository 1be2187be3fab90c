// Load on the real `navri serve` process: many chats over many sessions, the
// memory an idle session costs, and the CPU one long streamed answer costs.
// The model server is the in-process fake, answering at once.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include <benchmark/benchmark.h>

#include "base/http_client.h"
#include "base/subprocess.h"
#include "support/fake_model_server.h"
#include "support/scripted_http_server.h"
#include "support/temp_dir.h"

namespace navri {
namespace {

using namespace std::chrono_literals;
using testsupport::FakeModelServer;
using testsupport::RecordedRequest;
using testsupport::Reply;

// NAVRI_BENCH_BINARY runs another build's program (side-by-side runs of two versions).
std::string NavriBinary() {
  if (const char* other = std::getenv("NAVRI_BENCH_BINARY"); other != nullptr && *other != '\0') return other;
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

  explicit Service(int tokens) : Service(tokens, "") {}
  // With base_url set, the service talks to that model server instead of the
  // fake; session_store is the service's --session-store.
  Service(int tokens, std::string base_url, std::string session_store = "none") {
    if (base_url.empty()) base_url = model.BaseURL();
    model.Handle("POST", "/v1/chat/completions", [tokens](const RecordedRequest& r) { return Answer(r, tokens); });
    int port = 18000 + static_cast<int>(::getpid() % 2000);
    std::vector<std::string> env = process::Environ();
    env.push_back("HOME=" + dir.path());
    // exec keeps the pid, so /proc/<pid> is the service itself; its log goes nowhere.
    std::string cmd = "exec '" + NavriBinary() + "' serve --http-addr 127.0.0.1:" + std::to_string(port) +
                      " --llm-base-url " + base_url + " --llm-model qwen3-bench --session-store " + session_store +
                      " >/dev/null 2>&1";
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

  // A streamed chat; on_data sees the body as it arrives and may stop reading.
  Result<http::Response> Stream(const http::Client& c, const std::string& path, const std::string& body,
                                const http::DataCallback& on_data) const {
    http::Request req{.method = "POST", .url = url + path, .body = body, .timeout = 60s};
    return c.Stream(Context::Background(), req, {}, on_data);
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

// 200 chats over 50 sessions, 32 at a time; sessions saved nowhere (0) or
// in SQLite (1).
void BM_ChatLoad(benchmark::State& state) {
  Service svc(1, "", state.range(0) == 1 ? "sqlite" : "none");
  for (auto _ : state) {
    const int64_t cpu_before = CpuNanos(svc.child->pid());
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
    state.counters["service_cpu_ms"] = static_cast<double>(CpuNanos(svc.child->pid()) - cpu_before) / 1e6;
    state.counters["peak_rss_MB"] = static_cast<double>(StatusKB(svc.child->pid(), "VmHWM")) / 1024;
  }
}
BENCHMARK(BM_ChatLoad)->ArgName("sqlite")->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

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

// One chat whose answer streams 2,000 tokens, read as it comes: over
// /api/chat as events and over /v1/chat/completions as chunks.
void BM_Stream2000TokensStreamed(benchmark::State& state) {
  const bool openai = state.range(0) == 1;
  Service svc(2000);
  http::Client c;
  const std::string path = openai ? "/v1/chat/completions" : "/api/chat";
  auto body = [&](int i) {
    std::string msg = "write a lot " + std::to_string(i);
    return openai ? Json{{"stream", true}, {"user", "s" + std::to_string(i)},
                         {"messages", Json::array({Json{{"role", "user"}, {"content", msg}}})}}
                        .dump()
                  : Json{{"message", msg}, {"stream", true}}.dump();
  };
  auto read_all = [](std::string_view) { return true; };
  (void)svc.Stream(c, path, body(-1), read_all);
  for (auto _ : state) {
    const int n = 20;
    int64_t cpu0 = CpuNanos(svc.child->pid());
    for (int i = 0; i < n; ++i) {
      auto r = svc.Stream(c, path, body(i), read_all);
      if (!r || r->status != 200) state.SkipWithError("chat failed");
    }
    int64_t cpu1 = CpuNanos(svc.child->pid());
    state.counters["service_cpu_ms_per_chat"] = static_cast<double>(cpu1 - cpu0) / 1e6 / n;
    state.counters["peak_rss_MB"] = static_cast<double>(StatusKB(svc.child->pid(), "VmHWM")) / 1024;
  }
  state.SetLabel(openai ? "/v1/chat/completions" : "/api/chat events");
}
BENCHMARK(BM_Stream2000TokensStreamed)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// From the moment the model server writes its first token to the moment the
// client has read the first text event or chunk: what the service adds to
// the start of a streamed answer.
void BM_FirstEventLatency(benchmark::State& state) {
  const bool openai = state.range(0) == 1;
  std::mutex mu;
  Clock::time_point first_token;
  testing::ScriptedHttpServer model([&](const testing::HttpRequest& r, int fd) {
    if (r.body.find("\"stream\":true") == std::string::npos) {
      std::string classification = testsupport::ChatCompletionBody(R"({"complexity":"simple"})");
      testing::ScriptedHttpServer::Write(fd, testing::ScriptedHttpServer::Reply(200, "application/json", classification));
      return;
    }
    testing::ScriptedHttpServer::Write(fd, "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nConnection: close\r\n\r\n");
    std::this_thread::sleep_for(20ms);  // the model reads the prompt
    {
      std::lock_guard lock(mu);
      first_token = Clock::now();
    }
    testing::ScriptedHttpServer::Write(fd, "data: " + testsupport::chunk::Content("Hello") + "\n\n");
    std::this_thread::sleep_for(5ms);
    testing::ScriptedHttpServer::Write(
        fd, "data: " + testsupport::chunk::Finish("stop") + "\n\ndata: [DONE]\n\n");
  });
  Service svc(1, model.url("/v1"));
  http::Client c;
  const std::string path = openai ? "/v1/chat/completions" : "/api/chat";
  const std::string marker = openai ? "\"content\":\"Hello\"" : "event: text";
  for (auto _ : state) {
    std::vector<double> micros;
    for (int i = 0; i < 50; ++i) {
      std::string msg = "hi " + std::to_string(i);
      std::string body = openai ? Json{{"stream", true}, {"user", "u" + std::to_string(i)},
                                       {"messages", Json::array({Json{{"role", "user"}, {"content", msg}}})}}
                                      .dump()
                                : Json{{"message", msg}, {"stream", true}}.dump();
      std::string got;
      Clock::time_point seen{};
      (void)svc.Stream(c, path, body, [&](std::string_view data) {
        got.append(data);
        if (got.find(marker) == std::string::npos) return true;
        seen = Clock::now();
        return false;
      });
      std::lock_guard lock(mu);
      if (seen == Clock::time_point{}) {
        state.SkipWithError("no text event");
        break;
      }
      micros.push_back(std::chrono::duration<double, std::micro>(seen - first_token).count());
    }
    if (micros.empty()) continue;
    state.counters["median_us"] = Percentile(micros, 0.5);
    state.counters["p90_us"] = Percentile(micros, 0.9);
  }
  state.SetLabel(openai ? "/v1/chat/completions" : "/api/chat events");
}
BENCHMARK(BM_FirstEventLatency)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace navri
