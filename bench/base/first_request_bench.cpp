// What the first HTTP request of a process costs beyond later ones. Plain http
// to a server reached directly goes over our own client; https and proxied
// requests open libcurl and its libraries on first use. Each iteration starts a
// fresh process (this program again, told by an environment variable to make
// requests to a loopback server and report), because only a fresh process pays
// the first use.
//
// Modes (the benchmark argument):
//   0  plain http over our own client, the request at once (a local model server)
//   1  the same request through libcurl, nothing loaded beforehand (https or a
//      proxy; before our own client, every request)
//   2  through libcurl, curlapi::Preload at start, then 20 ms of other start-up
//      work on the main thread, then the request (the terminal chat's model check)
//   3  through libcurl, curlapi::Preload at start, then 500 ms idle, then the
//      request (serve: the first chat comes some time after the service started)
// Counters, per process, medians over iterations: first_ms / second_ms (wall time
// of the first and of the second request), first_cpu_ms / second_cpu_ms (CPU time
// of the whole process during each request), process_cpu_ms (the process's CPU
// time from start to the end of the second request, start-up work excluded).

#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/curl_api.h"
#include "base/http_client.h"
#include "support/scripted_http_server.h"

extern char** environ;

namespace {

constexpr const char* kUrlVar = "NAVRI_FIRST_REQUEST_URL";
constexpr const char* kModeVar = "NAVRI_FIRST_REQUEST_MODE";

double CpuMs() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return (static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1e3) +
         (static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e3);
}

double WallMs() {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// The child: two requests, timed; prints "first_ms first_cpu second_ms second_cpu process_cpu".
[[noreturn]] void Child(const char* url, int mode) {
  navri::http::Client client;
  navri::http::Request req;
  req.url = url;
  std::optional<navri::curlapi::Preload> preload;
  double excluded_cpu = 0;
  if (mode >= 1) navri::http::SendPlainHttpThroughCurl(true);
  if (mode == 2) {
    preload.emplace();
    const double c0 = CpuMs();
    const double until = WallMs() + 20;
    while (WallMs() < until) {
    }
    excluded_cpu = CpuMs() - c0;
  } else if (mode == 3) {
    preload.emplace();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  double times[4];
  for (int i = 0; i < 2; ++i) {
    const double w0 = WallMs();
    const double c0 = CpuMs();
    auto resp = client.Do(navri::Context::Background(), req);
    if (!resp || resp->status != 200) _exit(2);
    times[2 * i] = WallMs() - w0;
    times[2 * i + 1] = CpuMs() - c0;
  }
  std::printf("%f %f %f %f %f\n", times[0], times[1], times[2], times[3], CpuMs() - excluded_cpu);
  std::fflush(stdout);
  _exit(0);
}

const bool kChild = [] {
  if (const char* url = std::getenv(kUrlVar)) Child(url, std::atoi(std::getenv(kModeVar)));
  return false;
}();

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

void BM_FirstRequest(benchmark::State& state) {
  navri::testing::ScriptedHttpServer server([](const navri::testing::HttpRequest&, int fd) {
    navri::testing::ScriptedHttpServer::Write(fd, navri::testing::ScriptedHttpServer::Reply(200, "text/plain", "ok"));
  });
  const std::string url_var = std::string(kUrlVar) + "=" + server.url("/v1/models");
  const std::string mode_var = std::string(kModeVar) + "=" + std::to_string(state.range(0));
  std::vector<double> cols[5];
  for (auto _ : state) {
    int fds[2];
    if (pipe(fds) != 0) return state.SkipWithError("pipe failed");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&fa, fds[0]);
    std::vector<char*> env{const_cast<char*>(url_var.c_str()), const_cast<char*>(mode_var.c_str())};
    for (char** e = environ; *e != nullptr; ++e) env.push_back(*e);
    env.push_back(nullptr);
    char self[] = "/proc/self/exe";
    char* argv[] = {self, nullptr};
    pid_t pid = 0;
    const int rc = posix_spawn(&pid, self, &fa, nullptr, argv, env.data());
    posix_spawn_file_actions_destroy(&fa);
    close(fds[1]);
    std::string out;
    char buf[256];
    for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
    close(fds[0]);
    int status = 0;
    if (rc != 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      return state.SkipWithError("child failed");
    }
    double v[5];
    if (std::sscanf(out.c_str(), "%lf %lf %lf %lf %lf", &v[0], &v[1], &v[2], &v[3], &v[4]) != 5) {
      return state.SkipWithError("bad child output");
    }
    for (int i = 0; i < 5; ++i) cols[i].push_back(v[i]);
  }
  state.counters["first_ms"] = Median(cols[0]);
  state.counters["first_cpu_ms"] = Median(cols[1]);
  state.counters["second_ms"] = Median(cols[2]);
  state.counters["second_cpu_ms"] = Median(cols[3]);
  state.counters["process_cpu_ms"] = Median(cols[4]);
}
BENCHMARK(BM_FirstRequest)->Arg(0)->Arg(1)->Arg(2)->Arg(3)->Iterations(30)->Unit(benchmark::kMillisecond);

}  // namespace
