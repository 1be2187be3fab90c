// MCP client figures: connecting to the reference server over stdio and listing
// its tools, and the round trip of one tool call over stdio and Streamable
// HTTP, each with latency percentiles over every call. The in-process round
// trip (a transport that answers at once) is our own share of every call.

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "base/http_client.h"
#include "base/subprocess.h"
#include "mcp/bridge_tool.h"
#include "mcp/client.h"
#include "mcp/http_transport.h"
#include "mcp/jsonrpc.h"
#include "mcp/stdio_transport.h"
#include "mcp/test_util.h"

namespace navri::mcp {
namespace {

using namespace std::chrono_literals;

const Implementation kClient{"navri", "0.1.0"};

void ReportPercentiles(benchmark::State& state, std::vector<double>& us) {
  if (us.empty()) return;
  std::sort(us.begin(), us.end());
  auto at = [&](double q) {
    return us[std::min(us.size() - 1, static_cast<size_t>(q * static_cast<double>(us.size())))];
  };
  state.counters["p50_us"] = at(0.50);
  state.counters["p90_us"] = at(0.90);
  state.counters["p99_us"] = at(0.99);
}

std::unique_ptr<Transport> Stdio(const std::string& bin) {
  StdioOptions o;
  o.command = bin;
  o.args = {"stdio"};
  return std::make_unique<StdioTransport>(std::move(o));
}

// Times a call of the echo tool per iteration.
void EchoLoop(benchmark::State& state, const std::shared_ptr<Session>& session) {
  BridgeTool echo("echo", "", "{}", session);
  std::vector<double> us;
  for (auto _ : state) {
    auto t0 = Clock::now();
    auto r = echo.Execute(Context::Background(), R"({"message":"ping"})");
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    if (!r || r->IsError) {
      state.SkipWithError("echo failed");
      break;
    }
  }
  ReportPercentiles(state, us);
}

void BM_StdioConnectAndListTools(benchmark::State& state) {
  std::string bin = test::EverythingServer();
  if (bin.empty()) return state.SkipWithError("node or the reference server is missing; run scripts/setup");
  std::vector<double> us;
  for (auto _ : state) {
    auto t0 = Clock::now();
    auto s = Session::Connect(Context::Background(), Stdio(bin), kClient, log::Discard());
    if (!s) return state.SkipWithError(s.error().Message().c_str());
    auto tools = (*s)->ListTools(Context::Background());
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    if (!tools) return state.SkipWithError(tools.error().Message().c_str());
    state.PauseTiming();
    (void)(*s)->Close();
    state.ResumeTiming();
  }
  ReportPercentiles(state, us);
}
BENCHMARK(BM_StdioConnectAndListTools)->Iterations(7)->Unit(benchmark::kMillisecond)->UseRealTime();

// Starting the server alone, until it answers a bare initialize line written
// straight to its input: the floor for BM_StdioConnectAndListTools.
void BM_StdioServerStartOnly(benchmark::State& state) {
  std::string bin = test::EverythingServer();
  if (bin.empty()) return state.SkipWithError("node or the reference server is missing; run scripts/setup");
  const std::string init = jsonrpc::EncodeRequest(1, "initialize",
                                                  {{"protocolVersion", "2025-06-18"},
                                                   {"capabilities", Json::object()},
                                                   {"clientInfo", {{"name", "raw"}, {"version", "1"}}}}) +
                           "\n";
  std::vector<double> us;
  for (auto _ : state) {
    auto t0 = Clock::now();
    process::Options o;
    o.argv = {bin, "stdio"};
    auto child = process::Child::Start(o);
    if (!child) return state.SkipWithError(child.error().Message().c_str());
    (void)(*child)->Write(Context::Background(), init);
    std::string out;
    char buf[65536];
    while (out.find("\"id\":1") == std::string::npos) {
      ssize_t n = ::read((*child)->stdout_fd(), buf, sizeof buf);
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
    }
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    state.PauseTiming();
    (*child)->Stop(2s);
    state.ResumeTiming();
  }
  ReportPercentiles(state, us);
}
BENCHMARK(BM_StdioServerStartOnly)->Iterations(7)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_StdioToolCall(benchmark::State& state) {
  std::string bin = test::EverythingServer();
  if (bin.empty()) return state.SkipWithError("node or the reference server is missing; run scripts/setup");
  auto s = Session::Connect(Context::Background(), Stdio(bin), kClient, log::Discard());
  if (!s) return state.SkipWithError(s.error().Message().c_str());
  EchoLoop(state, *s);
  (void)(*s)->Close();
}
BENCHMARK(BM_StdioToolCall)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The reference server over Streamable HTTP; its /mcp address, or "" after
// marking the benchmark skipped.
std::string StartHttpPeer(benchmark::State& state, test::PeerProcess& peer) {
  std::string bin = test::EverythingServer();
  if (bin.empty()) {
    state.SkipWithError("node or the reference server is missing; run scripts/setup");
    return "";
  }
  int port = test::FreePort();
  if (auto err = peer.Start({bin, "streamableHttp"}, {"PORT=" + std::to_string(port)}, "listening on port");
      !err.empty()) {
    state.SkipWithError(err.c_str());
    return "";
  }
  return "http://127.0.0.1:" + std::to_string(port) + "/mcp";
}

void BM_HttpToolCall(benchmark::State& state) {
  test::PeerProcess peer;
  std::string url = StartHttpPeer(state, peer);
  if (url.empty()) return;
  HttpOptions o{url, {}, log::Discard()};
  auto s = Session::Connect(Context::Background(), std::make_unique<HttpTransport>(o), kClient, log::Discard());
  if (!s) return state.SkipWithError(s.error().Message().c_str());
  EchoLoop(state, *s);
  (void)(*s)->Close();
}
BENCHMARK(BM_HttpToolCall)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The same exchange with the bare HTTP client and no MCP layer: the floor for BM_HttpToolCall.
void BM_HttpRawPost(benchmark::State& state) {
  test::PeerProcess peer;
  std::string url = StartHttpPeer(state, peer);
  if (url.empty()) return;
  http::Client client;
  http::Request req;
  req.method = "POST";
  req.url = url;
  req.headers = {{"Accept", "application/json, text/event-stream"}, {"Content-Type", "application/json"}};
  req.body = jsonrpc::EncodeRequest(1, "initialize",
                                    {{"protocolVersion", "2025-06-18"},
                                     {"capabilities", Json::object()},
                                     {"clientInfo", {{"name", "raw"}, {"version", "1"}}}});
  auto init = client.Do(Context::Background(), req);
  if (!init) return state.SkipWithError(init.error().Message().c_str());
  http::SetHeader(req.headers, "Mcp-Session-Id", http::GetHeader(init->headers, "Mcp-Session-Id"));
  http::SetHeader(req.headers, "Mcp-Protocol-Version", "2025-06-18");
  req.body = jsonrpc::EncodeNotification("notifications/initialized", nullptr);
  (void)client.Do(Context::Background(), req);
  req.body = jsonrpc::EncodeRequest(2, "tools/call", {{"name", "echo"}, {"arguments", {{"message", "ping"}}}});
  std::vector<double> us;
  for (auto _ : state) {
    auto t0 = Clock::now();
    auto r = client.Do(Context::Background(), req);
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    if (!r || r->body.find("Echo: ping") == std::string::npos) {
      state.SkipWithError("echo failed");
      break;
    }
  }
  ReportPercentiles(state, us);
}
BENCHMARK(BM_HttpRawPost)->Unit(benchmark::kMicrosecond)->UseRealTime();

// Answers every request at once, inside Send.
class InstantTransport : public Transport {
 public:
  Result<void> Start(const Context&, TransportHandlers h) override {
    h_ = std::move(h);
    return {};
  }
  Result<void> Send(const Context&, const std::string& message, std::optional<int64_t>) override {
    auto m = jsonrpc::Parse(message);
    if (!m || !(*m)[0].contains("id")) return {};
    const Json& req = (*m)[0];
    Json result = Json::object();
    if (req["method"] == "initialize") result = {{"protocolVersion", "2025-06-18"}, {"capabilities", Json::object()}};
    if (req["method"] == "tools/call") result = {{"content", {{{"type", "text"}, {"text", "Echo: ping"}}}}};
    (void)h_.on_message(jsonrpc::EncodeResult(req["id"], result));
    return {};
  }
  bool AnswersWithinSend() const override { return true; }
  Result<void> Close() override { return {}; }

 private:
  TransportHandlers h_;
};

void BM_InProcessToolCall(benchmark::State& state) {
  auto s = Session::Connect(Context::Background(), std::make_unique<InstantTransport>(), kClient, log::Discard());
  if (!s) return state.SkipWithError(s.error().Message().c_str());
  EchoLoop(state, *s);
}
BENCHMARK(BM_InProcessToolCall)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
}  // namespace navri::mcp
