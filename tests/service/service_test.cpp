#include "service/service.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <latch>
#include <thread>

#include <gtest/gtest.h>

#include "base/http_client.h"
#include "base/subprocess.h"
#include "service/http_server.h"
#include "support/fake_model_server.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace navri::service {
namespace {

using namespace std::chrono_literals;
using testsupport::FakeModelServer;
using testsupport::RecordedRequest;
using testsupport::Reply;

bool Streamed(const RecordedRequest& r) { return r.JSON().value("stream", false); }

// Answers the router's blocking call with a plain classification and every
// streamed call with "echo: <message>".
Reply Echo(const RecordedRequest& r) {
  if (!Streamed(r)) {
    return testsupport::JSONReply(testsupport::ChatCompletionBody(R"({"complexity":"simple"})"));
  }
  return testsupport::SSEReply(
      {testsupport::chunk::Content("echo: " + r.LastUserMessage()), testsupport::chunk::Finish("stop")});
}

class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // No user-wide MCP servers from the machine running the tests.
    setenv("HOME", home_.path().c_str(), 1);
    std::filesystem::current_path(project_.path());
  }
  void TearDown() override {
    Stop();
    std::filesystem::current_path(old_cwd_);
  }

  void Start(std::string token = "", std::string addr = "127.0.0.1:0", Duration shutdown = 5s) {
    config::Config cfg;
    cfg.LLM.Provider = "openai";
    cfg.LLM.BaseURL = model_.BaseURL();
    cfg.LLM.Model = "qwen3-test";
    cfg.LLM.ContextSize = 32768;
    cfg.LLM.EmbeddingProvider = "none";
    cfg.HTTP.Addr = std::move(addr);
    cfg.HTTP.APIToken = std::move(token);
    cfg.ShutdownTimeout = shutdown;
    svc_ = New(cfg, logs_.Logger());
    auto [ctx, cancel] = WithCancel(Context::Background());
    cancel_ = cancel;
    runner_ = std::thread([this, ctx = ctx] { result_ = svc_->Run(ctx); });
    for (int i = 0; i < 500 && svc_->Port() == 0 && !finished(); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_NE(svc_->Port(), 0) << (result_ ? "" : result_.error().Message());
  }
  bool finished() const { return !result_ || logs_.Count("shutdown complete") > 0; }
  void Stop() {
    if (runner_.joinable()) {
      cancel_();
      runner_.join();
    }
  }

  std::string URL(std::string path) const { return "http://127.0.0.1:" + std::to_string(svc_->Port()) + path; }

  Result<http::Response> Chat(std::string body, std::string session = "", std::string auth = "",
                              Duration timeout = 10s) {
    http::Request req{.method = "POST", .url = URL("/api/chat"), .body = std::move(body), .timeout = timeout};
    http::SetHeader(req.headers, "Content-Type", "application/json");
    if (!session.empty()) http::SetHeader(req.headers, "X-Session-ID", session);
    if (!auth.empty()) http::SetHeader(req.headers, "Authorization", auth);
    return client_.Do(Context::Background(), req);
  }

  std::filesystem::path old_cwd_ = std::filesystem::current_path();
  testing::TempDir home_, project_;
  FakeModelServer model_;
  testing::LogCapture logs_;
  std::unique_ptr<Service> svc_;
  CancelFunc cancel_;
  std::thread runner_;
  Result<void> result_;
  http::Client client_;
};

TEST_F(ServiceTest, HealthAndStandardAnswers) {
  Start();
  struct Case {
    std::string method, path, body;
    int status;
    std::string want;
  };
  std::vector<Case> cases = {
      {"GET", "/health", "", 200, "{\"status\":\"ok\"}\n"},
      {"POST", "/health", "", 405, "Method Not Allowed\n"},
      {"GET", "/api/chat", "", 405, "Method Not Allowed\n"},
      {"GET", "/", "", 404, "404 page not found\n"},
      {"POST", "/api/chat", "nope", 400, "{\"error\":\"invalid request body\"}\n"},
      {"POST", "/api/chat", "{}", 400, "{\"error\":\"message is required\"}\n"},
      {"POST", "/api/chat", std::string(2 << 20, 'x'), 413, "{\"error\":\"request body too large\"}\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    auto r = client_.Do(Context::Background(), {.method = c.method, .url = URL(c.path), .body = c.body, .timeout = 10s});
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(r->body, c.want);
  }
  EXPECT_EQ(logs_.Count("navri ready"), 1u);
}

TEST_F(ServiceTest, SessionsContinueAcrossRequests) {
  model_.Handle("POST", "/v1/chat/completions", Echo);
  Start();
  auto first = Chat(R"({"message":"first question"})");
  ASSERT_TRUE(first) << first.error().Message();
  ASSERT_EQ(first->status, 200) << first->body;
  EXPECT_EQ(first->body, "{\"response\":\"echo: first question\"}\n");
  std::string id = http::GetHeader(first->headers, "X-Session-ID");
  ASSERT_EQ(id.size(), 32u);

  auto second = Chat(R"({"message":"second question"})", id);
  ASSERT_TRUE(second);
  EXPECT_EQ(http::GetHeader(second->headers, "X-Session-ID"), id);
  // The model call of the second request carries the first exchange.
  auto last = model_.LastRequest();
  EXPECT_NE(last.Body.find("first question"), std::string::npos);
  EXPECT_NE(last.Body.find("echo: first question"), std::string::npos);

  auto chosen = Chat(R"({"message":"hello"})", "abc");
  ASSERT_TRUE(chosen);
  EXPECT_EQ(http::GetHeader(chosen->headers, "X-Session-ID"), "abc");
  EXPECT_EQ(model_.LastRequest().Body.find("first question"), std::string::npos);
}

TEST_F(ServiceTest, ModelFailureIs500WithoutSessionHeader) {
  model_.Handle("POST", "/v1/chat/completions",
                [](const RecordedRequest&) { return testsupport::TextReply("model exploded", 500); });
  Start();
  auto r = Chat(R"({"message":"hi"})", "s1");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 500);
  EXPECT_TRUE(r->body.starts_with("{\"error\":\"agent error: ")) << r->body;
  EXPECT_EQ(http::GetHeader(r->headers, "X-Session-ID"), "");
  EXPECT_GE(logs_.Count("agent run failed"), 1u);
}

TEST_F(ServiceTest, TokenRequiredOnChatOnly) {
  model_.Handle("POST", "/v1/chat/completions", Echo);
  Start("t0ken");
  auto denied = Chat(R"({"message":"hi"})");
  ASSERT_TRUE(denied);
  EXPECT_EQ(denied->status, 401);
  EXPECT_EQ(denied->body, "{\"error\":\"unauthorized\"}\n");
  auto ok = Chat(R"({"message":"hi"})", "", "Bearer t0ken");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 200);
  auto health = client_.Do(Context::Background(), {.url = URL("/health")});
  EXPECT_EQ(health->status, 200);
  for (const auto& line : logs_.Lines()) {
    for (const auto& a : line.attrs) EXPECT_EQ(log::ValueText(a.value).find("t0ken"), std::string::npos);
  }
}

// Two sessions run at the same time: each model call waits until the other
// has started, which only works when they run in parallel. Two requests of one
// session take turns: the second model call sees the first answer.
TEST_F(ServiceTest, SessionsRunInParallelButOneSessionTakesTurns) {
  std::latch both(2);
  model_.Handle("POST", "/v1/chat/completions", [&](const RecordedRequest& r) {
    if (Streamed(r) && r.LastUserMessage().starts_with("parallel")) {
      both.count_down();
      both.wait();
    }
    return Echo(r);
  });
  Start();
  std::vector<std::thread> clients;
  std::vector<int> statuses(2);
  for (int i = 0; i < 2; ++i) {
    clients.emplace_back([&, i] {
      auto r = Chat(R"({"message":"parallel )" + std::to_string(i) + R"("})", "p" + std::to_string(i));
      statuses[i] = r ? r->status : -1;
    });
  }
  for (auto& t : clients) t.join();
  EXPECT_EQ(statuses, (std::vector<int>{200, 200}));

  clients.clear();
  for (int i = 0; i < 2; ++i) {
    clients.emplace_back([&, i] { (void)Chat(R"({"message":"turn )" + std::to_string(i) + R"("})", "same"); });
  }
  for (auto& t : clients) t.join();
  std::vector<std::string> bodies;
  for (const auto& r : model_.Requests()) {
    if (Streamed(r) && r.LastUserMessage().starts_with("turn")) bodies.push_back(r.Body);
  }
  ASSERT_EQ(bodies.size(), 2u);
  EXPECT_NE(bodies[1].find("echo: turn"), std::string::npos);
}

TEST_F(ServiceTest, ClientHangupCancelsTheRun) {
  model_.Handle("POST", "/v1/chat/completions", [](const RecordedRequest& r) {
    if (!Streamed(r)) return Echo(r);
    Reply stall = testsupport::SSEReply({}, false);
    stall.End = testsupport::Ending::kStall;
    return stall;
  });
  Start();
  auto r = Chat(R"({"message":"slow"})", "h", "", 500ms);
  ASSERT_FALSE(r);
  // Our model request was abandoned as soon as the client left.
  EXPECT_TRUE(model_.WaitClientHangups(1, 5s));
  for (int i = 0; i < 200 && logs_.Count("agent run failed") == 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(logs_.Count("agent run failed"), 1u);
}

TEST_F(ServiceTest, AddressInUseAndOpenAddressWithoutToken) {
  Start();
  int port = svc_->Port();
  config::Config cfg;
  cfg.LLM.BaseURL = model_.BaseURL();
  cfg.HTTP.Addr = "127.0.0.1:" + std::to_string(port);
  auto second = New(cfg, logs_.Logger())->Run(Context::Background());
  ASSERT_FALSE(second);
  EXPECT_TRUE(second.error().Message().starts_with("http server: listen tcp 127.0.0.1:")) << second.error().Message();
  EXPECT_NE(second.error().Message().find("in use"), std::string::npos);

  cfg.HTTP.Addr = ":0";
  auto open = New(cfg, logs_.Logger())->Run(Context::Background());
  ASSERT_FALSE(open);
  EXPECT_NE(open.error().Message().find("--api-token"), std::string::npos);
}

TEST(LoopbackTest, Addresses) {
  struct Case {
    std::string addr;
    bool loopback;
  };
  std::vector<Case> cases = {{"127.0.0.1:8080", true}, {"127.1.2.3:1", true},  {"localhost:80", true},
                             {"[::1]:8080", true},     {":8080", false},       {"0.0.0.0:8080", false},
                             {"[::]:8080", false},     {"10.0.0.1:80", false}, {"example.com:80", false},
                             {"nonsense", false}};
  for (const auto& c : cases) EXPECT_EQ(IsLoopbackAddr(c.addr), c.loopback) << c.addr;
}

// The real program under SIGTERM: a chat in progress finishes within the
// shutdown timeout (exit 0); one that outlives it ends with the shutdown error.
TEST(ServeProcessTest, TerminationWaitsForRunningChats) {
  const char* bin_dir = getenv("NAVRI_BINARY_DIR");
  ASSERT_NE(bin_dir, nullptr);
  std::string navri = std::string(bin_dir) + "/navri";
  struct Case {
    const char* name;
    Duration model_delay;
    const char* shutdown;
    int want_status;
    int want_http;
  };
  std::vector<Case> cases = {
      {"finishes in time", 600ms, "5s", 0, 200},
      {"outlives the timeout", 5s, "300ms", 1, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeModelServer model;
    model.Handle("POST", "/v1/chat/completions", [&](const RecordedRequest& r) {
      Reply reply = Echo(r);
      if (Streamed(r)) reply.HeadDelay = c.model_delay;
      return reply;
    });
    testing::TempDir dir;
    // A free port: bind, read it, release it.
    HttpServer probe([](const Context&, const handler::Request&) { return handler::Response{}; },
                     [](const handler::Request&) { return false; }, log::Discard(), {});
    ASSERT_TRUE(probe.Listen("127.0.0.1:0"));
    int port = probe.Port();
    probe.Shutdown(0s);

    std::vector<std::string> env = process::Environ();
    env.push_back("HOME=" + dir.path());
    auto child = process::Child::Start(
        {.argv = {navri, "serve", "--http-addr", "127.0.0.1:" + std::to_string(port), "--llm-base-url",
                  model.BaseURL(), "--llm-model", "qwen3-test", "--shutdown-timeout", c.shutdown},
         .dir = dir.path(),
         .env = env});
    ASSERT_TRUE(child) << child.error().Message();
    http::Client client;
    std::string url = "http://127.0.0.1:" + std::to_string(port);
    for (int i = 0; i < 500; ++i) {
      if (client.Do(Context::Background(), {.url = url + "/health", .timeout = 1s})) break;
      std::this_thread::sleep_for(10ms);
    }
    int http_status = -1;
    std::thread chat([&] {
      auto r = client.Do(Context::Background(),
                         {.method = "POST", .url = url + "/api/chat", .body = R"({"message":"hi"})", .timeout = 20s});
      if (r) http_status = r->status;
    });
    auto streamed_started = [&] {
      for (const auto& r : model.Requests()) {
        if (Streamed(r)) return true;
      }
      return false;
    };
    for (int i = 0; i < 500 && !streamed_started(); ++i) std::this_thread::sleep_for(10ms);
    (*child)->Signal(SIGTERM);
    auto waited = (*child)->WaitFor(20s);
    chat.join();
    ASSERT_TRUE(waited.has_value());
    int status = *waited;
    std::string log;
    char buf[4096];
    for (ssize_t n; (n = ::read((*child)->stdout_fd(), buf, sizeof buf)) > 0;) log.append(buf, static_cast<size_t>(n));
    ASSERT_TRUE(WIFEXITED(status)) << log;
    EXPECT_EQ(WEXITSTATUS(status), c.want_status) << log;
    if (c.want_http > 0) {
      EXPECT_EQ(http_status, c.want_http) << log;
    } else {
      // Cut off: the connection drops, or the cancelled run's 500 gets out first.
      EXPECT_TRUE(http_status == -1 || http_status == 500) << http_status << "\n" << log;
    }
    EXPECT_NE(log.find("shutting down"), std::string::npos) << log;
    if (c.want_status == 0) {
      EXPECT_NE(log.find("shutdown complete"), std::string::npos) << log;
    } else {
      EXPECT_NE(log.find("http server shutdown: context deadline exceeded"), std::string::npos) << log;
    }
  }
}

}  // namespace
}  // namespace navri::service
