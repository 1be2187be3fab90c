// The client against the real MCP reference server from npm, over stdio and Streamable HTTP.

#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "mcp/manager.h"
#include "test_util.h"

namespace navri::mcp {
namespace {

using namespace std::chrono_literals;

// The HTTP server, started on first use and stopped when the test program ends;
// stdio servers are started by each connection.
class HttpPeer : public ::testing::Environment {
 public:
  static HttpPeer& Get() {
    static HttpPeer* peer = [] {
      auto* p = new HttpPeer;
      ::testing::AddGlobalTestEnvironment(p);  // owns it; TearDown stops the server
      return p;
    }();
    return *peer;
  }

  // The endpoint URL, or an error text.
  std::string Start(const std::string& bin) {
    if (started_) return error_;
    started_ = true;
    int port = test::FreePort();
    error_ = peer_.Start({bin, "streamableHttp"}, {"PORT=" + std::to_string(port)}, "listening on port");
    if (error_.empty()) url_ = "http://127.0.0.1:" + std::to_string(port) + "/mcp";
    return error_;
  }
  const std::string& url() const { return url_; }

  void TearDown() override { peer_.Stop(); }

 private:
  bool started_ = false;
  std::string error_;
  std::string url_;
  test::PeerProcess peer_;
};

class EverythingTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    bin_ = test::EverythingServer();
    if (bin_.empty()) GTEST_SKIP() << "node or @modelcontextprotocol/server-everything is missing; run scripts/setup";
    std::string err = HttpPeer::Get().Start(bin_);
    ASSERT_TRUE(err.empty()) << err;
    url_ = HttpPeer::Get().url();
  }

  static ServerConfig Entry(const std::string& transport) {
    if (transport == "http") return {.URL = url_};
    return {.Command = bin_, .Args = {"stdio"}};
  }

  static navri::Result<tool::Result> Run(tool::Registry& reg, const std::string& name, std::string_view args,
                                         Duration limit = 30s) {
    auto t = reg.Get(name);
    if (!t) return Fail(Error("no tool " + name));
    auto [ctx, cancel] = WithTimeout(Context::Background(), limit);
    return t->Execute(ctx, args);
  }

  static Context Limit() { return WithTimeout(Context::Background(), 60s).first; }

  static inline std::string bin_;
  static inline std::string url_;
  test::CapturedLog log_;
};

TEST_P(EverythingTest, ConnectListCallDisconnectReconnect) {
  Config cfg;
  cfg.MCPServers["everything"] = Entry(GetParam());
  Manager m(cfg, log_.logger);
  m.SetStopGrace(500ms);  // a server still busy with the abandoned call is stopped sooner
  tool::Registry reg;
  auto n = m.ConnectServer(Limit(), "everything", reg);
  ASSERT_TRUE(n) << n.error().Message();
  EXPECT_GE(*n, 10);
  EXPECT_EQ(static_cast<int>(reg.All().size()), *n);
  for (const char* name : {"echo", "get-sum", "get-tiny-image"}) EXPECT_NE(reg.Get(name), nullptr) << name;
  EXPECT_NE(reg.Get("echo")->Parameters().find(R"("required":["message"])"), std::string::npos);

  EXPECT_EQ(*Run(reg, "echo", R"({"message":"hello"})"), tool::Ok("Echo: hello"));
  auto sum = Run(reg, "get-sum", R"({"a":2,"b":3})");
  ASSERT_TRUE(sum) << sum.error().Message();
  EXPECT_NE(sum->Content.find('5'), std::string::npos) << sum->Content;

  // Text around an image: the texts joined by a line feed, the image left out.
  auto image = Run(reg, "get-tiny-image", "{}");
  ASSERT_TRUE(image) << image.error().Message();
  EXPECT_FALSE(image->IsError);
  EXPECT_EQ(std::count(image->Content.begin(), image->Content.end(), '\n'), 1) << image->Content;
  EXPECT_EQ(image->Content.find("iVBOR"), std::string::npos);

  // The server reports bad arguments in its result.
  auto bad = Run(reg, "echo", "{}");
  ASSERT_TRUE(bad) << bad.error().Message();
  EXPECT_TRUE(bad->IsError);
  EXPECT_NE(bad->Content.find("message"), std::string::npos) << bad->Content;

  // Several calls in flight over the one connection.
  std::vector<std::future<navri::Result<tool::Result>>> calls;
  for (int i = 0; i < 8; ++i) {
    calls.push_back(std::async(std::launch::async,
                               [&reg, i] { return Run(reg, "echo", R"({"message":"m)" + std::to_string(i) + "\"}"); }));
  }
  for (int i = 0; i < 8; ++i) {
    auto got = calls[i].get();
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(got->Content, "Echo: m" + std::to_string(i));
  }

  // A long call given up on ends at once and leaves the connection usable.
  auto start = Clock::now();
  auto slow = Run(reg, "trigger-long-running-operation", R"({"duration":20,"steps":4})", 500ms);
  ASSERT_FALSE(slow);
  EXPECT_TRUE(slow.error().Is(ErrDeadlineExceeded())) << slow.error().Message();
  EXPECT_LT(Clock::now() - start, 5s);
  EXPECT_EQ(Run(reg, "echo", R"({"message":"still here"})")->Content, "Echo: still here");

  ASSERT_TRUE(m.DisconnectServer("everything", reg));
  EXPECT_TRUE(reg.All().empty());
  EXPECT_TRUE(log_.Lines("mcp close failed").empty());
  auto again = m.ConnectServer(Limit(), "everything", reg);
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_EQ(*again, *n);
  EXPECT_EQ(Run(reg, "echo", R"({"message":"again"})")->Content, "Echo: again");
}

// The server asks us questions in the middle of a call; each policy answers.
TEST_P(EverythingTest, ElicitationIsAnsweredByPolicy) {
  Config cfg;
  cfg.MCPServers["everything"] = Entry(GetParam());
  struct Case {
    ElicitMode mode;
    std::string want;
  };
  for (const Case& c : {Case{ElicitMode::kDecline, "decline"}, Case{ElicitMode::kDefaults, "accept"}}) {
    Manager m(cfg, log_.logger);
    m.SetStopGrace(500ms);
    m.SetElicitHandler(HandlerFor(c.mode));
    tool::Registry reg;
    ASSERT_TRUE(m.ConnectServer(Limit(), "everything", reg));
    auto got = Run(reg, "trigger-elicitation-request", "{}");
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_NE(got->Content.find(c.want), std::string::npos) << got->Content;
  }
}

INSTANTIATE_TEST_SUITE_P(Transports, EverythingTest, ::testing::Values("stdio", "http"),
                         [](const auto& info) { return info.param; });

TEST_F(EverythingTest, TwoServersAtOnceWithNameConflicts) {
  Config cfg;
  cfg.MCPServers["local"] = Entry("stdio");
  cfg.MCPServers["local"].Env = {{"NAVRI_MCP_PROBE", "probe-42"}};
  cfg.MCPServers["remote"] = Entry("http");
  Manager m(cfg, log_.logger);
  tool::Registry reg;
  ASSERT_TRUE(reg.Register(test::PlainTool("echo")));

  auto local = m.ConnectServer(Limit(), "local", reg);
  ASSERT_TRUE(local) << local.error().Message();
  EXPECT_EQ(reg.Get("echo")->Description(), "built in");
  EXPECT_EQ(log_.Lines("mcp tool name conflict"),
            (std::vector<std::string>{
                "mcp tool name conflict server=local tool=echo error=tool \"echo\" already registered"}));
  // The configured variable reaches the child on top of our environment.
  auto env = Run(reg, "get-env", "{}");
  ASSERT_TRUE(env) << env.error().Message();
  EXPECT_NE(env->Content.find("probe-42"), std::string::npos);
  EXPECT_NE(env->Content.find("\"PATH\""), std::string::npos);

  // The same tools from a second server are all taken; it still counts as connected.
  auto remote = m.ConnectServer(Limit(), "remote", reg);
  ASSERT_TRUE(remote) << remote.error().Message();
  EXPECT_EQ(*remote, 0);
  EXPECT_EQ(m.ConnectedNames(), (std::vector<std::string>{"local", "remote"}));
  EXPECT_EQ(log_.Count("mcp tool name conflict"), static_cast<size_t>(*local + 2));

  ASSERT_TRUE(m.DisconnectServer("local", reg));
  EXPECT_EQ(reg.All().size(), 1u);
  EXPECT_EQ(m.ConnectedNames(), (std::vector<std::string>{"remote"}));
  ASSERT_TRUE(m.DisconnectServer("remote", reg));
  auto back = m.ConnectServer(Limit(), "remote", reg);
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(*back, *local);
  EXPECT_EQ(Run(reg, "get-sum", R"({"a":1,"b":1})")->IsError, false);
  m.Close();
  EXPECT_TRUE(m.ConnectedNames().empty());
}

// Messages the server sends outside any call arrive on the GET stream.
TEST_F(EverythingTest, EventStreamCarriesTheServersOwnMessages) {
  Config cfg;
  cfg.MCPServers["remote"] = Entry("http");
  Manager m(cfg, log_.logger);
  tool::Registry reg;
  ASSERT_TRUE(m.ConnectServer(Limit(), "remote", reg));
  auto toggled = Run(reg, "toggle-simulated-logging", "{}");
  ASSERT_TRUE(toggled) << toggled.error().Message();
  bool logged = false;
  for (auto until = Clock::now() + 30s; Clock::now() < until && !logged; std::this_thread::sleep_for(100ms)) {
    for (const auto& line : log_.Lines("mcp notification")) {
      if (line.find("method=notifications/message") != std::string::npos) logged = true;
    }
  }
  EXPECT_TRUE(logged);
  (void)Run(reg, "toggle-simulated-logging", "{}");
}

}  // namespace
}  // namespace navri::mcp
