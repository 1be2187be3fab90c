// The client against a scripted server that misbehaves on purpose.

#include <functional>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "base/text.h"
#include "mcp/bridge_tool.h"
#include "mcp/client.h"
#include "mcp/jsonrpc.h"
#include "mcp/manager.h"
#include "mcp/stdio_transport.h"
#include "support/temp_dir.h"
#include "test_util.h"

namespace navri::mcp {
namespace {

using namespace std::chrono_literals;

// Each connection starts its own fault-server child, which appends every line it reads to
// server.log in the fixture's temp directory (named through FAULT_LOG). The tests read that file
// back to check what the client actually sent.
class FaultServerTest : public ::testing::Test {
 protected:
  // Builds a stdio transport for one mode of the fault server. The child gets the current
  // environment, then FAULT_LOG, then any extra "NAME=value" entries the test passes, appended in
  // that order.
  std::unique_ptr<StdioTransport> Transport(const std::string& mode, std::vector<std::string> env = {}) {
    StdioOptions o;
    o.command = test::FaultServer();
    o.args = {mode};
    std::vector<std::string> e = process::Environ();
    e.push_back("FAULT_LOG=" + log_path_);
    e.insert(e.end(), env.begin(), env.end());
    o.env = e;
    // A short stop grace keeps Close quick for children that do not exit on their own, such as the
    // stubborn mode below.
    o.stop_grace = 300ms;
    o.logger = log_.logger;
    return std::make_unique<StdioTransport>(std::move(o));
  }

  // Runs the handshake under a 20 s limit. A failure is recorded but returns null instead of
  // aborting, so every caller follows with ASSERT_TRUE(s).
  std::shared_ptr<Session> Connect(const std::string& mode = "ok", std::vector<std::string> env = {}) {
    auto [ctx, cancel] = WithTimeout(Context::Background(), 20s);
    auto s = Session::Connect(ctx, Transport(mode, std::move(env)), {"navri", "0.1.0"}, log_.logger);
    EXPECT_TRUE(s) << s.error().Message();
    return s ? *s : nullptr;
  }

  // Waits (a while) until the server has read a line that satisfies pred.
  bool ServerRead(const std::function<bool(const Json&)>& pred) {
    // Polls every 20 ms for up to 10 s and rereads the whole log each round, because the child
    // process writes it independently of the client's calls.
    for (auto until = Clock::now() + 10s; Clock::now() < until; std::this_thread::sleep_for(20ms)) {
      for (const auto& line : Received()) {
        // Lines that do not parse as JSON are skipped rather than ending the wait.
        if (auto j = ParseJSON(line); j && pred(*j)) return true;
      }
    }
    return false;
  }

  // Every line the server read.
  std::vector<std::string> Received() {
    std::vector<std::string> out;
    // Empty pieces, such as the one after the final line feed, are dropped, so each entry is one
    // whole line the server read.
    std::string all = dir_.Read("server.log");
    for (auto line : text::Split(all, "\n")) {
      if (!line.empty()) out.emplace_back(line);
    }
    return out;
  }

  // Runs a bridge call with a time limit that must never be reached.
  navri::Result<tool::Result> Run(const std::shared_ptr<Session>& s, const std::string& tool, std::string_view args,
                                  Duration limit = 20s) {
    auto [ctx, cancel] = WithTimeout(Context::Background(), limit);
    // A fresh bridge for each call, named after the server's tool and bound to the shared session
    // s. The description and schema are left empty.
    BridgeTool t(tool, "", "{}", s);
    return t.Execute(ctx, args);
  }

  ::navri::testing::TempDir dir_;
  // Must stay declared after dir_: members are built in declaration order, and this initialiser
  // calls into dir_.
  std::string log_path_ = dir_.Path("server.log");
  test::CapturedLog log_;
};

// The server must read the initialize request, the initialized notification with no id or params,
// and the ping, in exactly that order.
TEST_F(FaultServerTest, HandshakeSendsIdentityThenInitialized) {
  auto s = Connect();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->ProtocolVersion(), "2025-11-25");
  EXPECT_EQ(GetString(s->ServerInfo(), "name"), "fault");
  ASSERT_TRUE(s->Ping(Context::Background()));
  auto lines = Received();
  ASSERT_GE(lines.size(), 3u);
  auto init = Json::parse(lines[0]);
  EXPECT_EQ(init["method"], "initialize");
  EXPECT_EQ(init["params"]["protocolVersion"], "2025-11-25");
  // The client advertises form elicitation and nothing else.
  EXPECT_EQ(init["params"]["capabilities"], Json::parse(R"({"elicitation":{"form":{}}})"));
  EXPECT_EQ(init["params"]["clientInfo"], Json({{"name", "navri"}, {"version", "0.1.0"}}));
  EXPECT_EQ(Json::parse(lines[1]), Json({{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}}));
  EXPECT_EQ(Json::parse(lines[2])["method"], "ping");
}

// When the server answers with an older version the client also supports, the session adopts it.
// An unsupported version makes Connect fail, with that version quoted in the message.
TEST_F(FaultServerTest, ProtocolVersionNegotiation) {
  auto older = Connect("ok", {"FAULT_VERSION=2025-03-26"});
  ASSERT_TRUE(older);
  EXPECT_EQ(older->ProtocolVersion(), "2025-03-26");

  auto [ctx, cancel] = WithTimeout(Context::Background(), 20s);
  auto unknown = Session::Connect(ctx, Transport("ok", {"FAULT_VERSION=1999-01-01"}), {"navri", "0.1.0"}, log_.logger);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().Message(), "server offers unsupported protocol version \"1999-01-01\"");
}

TEST_F(FaultServerTest, ResultsBecomeToolResults) {
  auto s = Connect();
  ASSERT_TRUE(s);
  struct Case {
    std::string tool, args;
    tool::Result want;
  };
  // Each case pairs a fault-server tool and raw argument text with the exact result expected,
  // where the bool is the error flag. Empty or " null " arguments both arrive as "{}". Two texts
  // are joined by a line feed. An empty answer counts as an error. The garbage case still gets its
  // answer.
  const std::vector<Case> cases = {
      // Arguments travel as the model wrote them: member order and number spelling kept.
      {"echo", R"({ "text": "hi",  "n": 1.50, "a": [1, 2] })", {R"({"text":"hi","n":1.50,"a":[1,2]})", false}},
      {"echo", "", {"{}", false}},
      {"echo", " null ", {"{}", false}},
      {"mixed", "{}", {"first\nsecond", false}},
      {"fails", "{}", {"it broke", true}},
      {"empty", "{}", {"", true}},
      {"garbage", "{}", {"after garbage", false}},
      {"string_id", "{}", {"string id", false}},
  };
  for (const auto& c : cases) {
    auto got = Run(s, c.tool, c.args);
    ASSERT_TRUE(got) << c.tool << ": " << got.error().Message();
    EXPECT_EQ(*got, c.want) << c.tool << " " << c.args;
  }
  // The garbage case must have left at least one malformed-message log entry while its call still
  // succeeded.
  EXPECT_GE(log_.Count("mcp malformed message"), 1u);
}

// Protocol-level failures surface as errors rather than results, each prefixed with the quoted
// tool name. Contrast the "fails" case above, which comes back as an error result.
TEST_F(FaultServerTest, CallErrorsNameTheTool) {
  auto s = Connect();
  ASSERT_TRUE(s);
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"malformed_result", "call mcp tool \"malformed_result\": malformed tools/call result: not an object"},
      {"no_result", "call mcp tool \"no_result\": malformed response: neither result nor error"},
      {"rpc_error", "call mcp tool \"rpc_error\": mcp error -32602: unknown tool"},
  };
  for (const auto& [tool, want] : cases) {
    auto got = Run(s, tool, "{}");
    ASSERT_FALSE(got) << tool;
    EXPECT_EQ(got.error().Message(), want);
  }
  // The connection is still good.
  EXPECT_EQ(Run(s, "echo", "{}")->Content, "{}");
}

// The four calls sleep 600, 400, 200 and 0 ms, so the answers arrive in reverse order. Each future
// must still receive its own "slept N", which shows replies are matched to requests by id and not
// by arrival.
TEST_F(FaultServerTest, ConcurrentCallsAreMatchedById) {
  auto s = Connect();
  ASSERT_TRUE(s);
  // Answers come back in the opposite order of the calls.
  std::vector<std::future<navri::Result<tool::Result>>> calls;
  for (int ms : {600, 400, 200, 0}) {
    calls.push_back(
        std::async(std::launch::async, [&, ms] { return Run(s, "slow", R"({"ms":)" + std::to_string(ms) + "}"); }));
  }
  int i = 0;
  for (int ms : {600, 400, 200, 0}) {
    auto got = calls[i++].get();
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(got->Content, "slept " + std::to_string(ms));
  }
}

// The hang call is started first, and the 100 ms pause gives it time to go out before exit is
// called. The server then exits with status 3, and both calls must fail with the same
// connection-lost reason.
TEST_F(FaultServerTest, ServerExitingMidCallFailsEveryWaitingCall) {
  auto s = Connect();
  ASSERT_TRUE(s);
  auto waiting = std::async(std::launch::async, [&] { return Run(s, "hang", "{}"); });
  std::this_thread::sleep_for(100ms);
  auto start = Clock::now();
  auto got = Run(s, "exit", "{}");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "call mcp tool \"exit\": connection lost: server exited with status 3");
  auto other = waiting.get();
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().Message(), "call mcp tool \"hang\": connection lost: server exited with status 3");
  // Both failures must arrive well inside 10 s, so they come from the exit and not from the 20 s
  // call limit.
  EXPECT_LT(Clock::now() - start, 10s);
  // Later calls fail at once with the same reason.
  auto later = Run(s, "echo", "{}");
  ASSERT_FALSE(later);
  EXPECT_EQ(later.error().Message(), "call mcp tool \"echo\": connection lost: server exited with status 3");
  // Close still reports success after the peer has already exited.
  EXPECT_TRUE(s->Close());
}

// The 300 ms limit runs out on hang. The error wraps ErrDeadlineExceeded, and the same session
// keeps serving echo afterwards.
TEST_F(FaultServerTest, CancelledCallTellsTheServerAndLeavesTheConnectionUsable) {
  auto s = Connect();
  ASSERT_TRUE(s);
  auto got = Run(s, "hang", "{}", 300ms);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Is(ErrDeadlineExceeded())) << got.error().Message();
  EXPECT_EQ(got.error().Message(), "call mcp tool \"hang\": context deadline exceeded");
  EXPECT_EQ(Run(s, "echo", R"({"a":1})")->Content, R"({"a":1})");

  // Takes the id the client used for the hang call from the server's log. It then requires a
  // notifications/cancelled message carrying that id as requestId and the deadline text as its
  // reason.
  Json hang_id;
  ASSERT_TRUE(ServerRead([&](const Json& j) {
    if (GetString(j, "method") != "tools/call" || j["params"]["name"] != "hang") return false;
    hang_id = j["id"];
    return true;
  }));
  EXPECT_TRUE(ServerRead([&](const Json& j) {
    return GetString(j, "method") == "notifications/cancelled" && j["params"]["requestId"] == hang_id &&
           GetString(j["params"], "reason") == "context deadline exceeded";
  }));
}

// ping_back has the server send two requests of its own mid-call, with ids srv-1 and srv-2, and
// return the client's two replies joined by "|". The ping gets an empty result; the second request
// is refused with JSON-RPC's method-not-found code -32601.
TEST_F(FaultServerTest, ServerRequestsAreAnswered) {
  auto s = Connect();
  ASSERT_TRUE(s);
  auto got = Run(s, "ping_back", "{}");
  ASSERT_TRUE(got) << got.error().Message();
  auto parts = text::Split(got->Content, "|");
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(Json::parse(parts[0]), Json::parse(R"({"id":"srv-1","jsonrpc":"2.0","result":{}})"));
  auto refused = Json::parse(parts[1]);
  EXPECT_EQ(refused["id"], "srv-2");
  EXPECT_EQ(refused["error"]["code"], -32601);
}

// The silent server never answers initialize. The first pass lets the 400 ms deadline expire; the
// second cancels from another thread after 100 ms. The error kind must match whichever came first.
TEST_F(FaultServerTest, HandshakeThatNeverComesEndsWithTheContext) {
  for (bool cancel_early : {false, true}) {
    auto [ctx, cancel] = WithTimeout(Context::Background(), 400ms);
    if (cancel_early) {
      // The cancel function is copied into the detached thread so the thread does not depend on
      // this iteration's structured binding.
      std::thread([c = cancel] {
        std::this_thread::sleep_for(100ms);
        c();
      }).detach();
    }
    auto start = Clock::now();
    auto s = Session::Connect(ctx, Transport("silent"), {"navri", "0.1.0"}, log_.logger);
    ASSERT_FALSE(s);
    EXPECT_TRUE(s.error().Is(cancel_early ? ErrCanceled() : ErrDeadlineExceeded())) << s.error().Message();
    // Both passes must end quickly, and the loop after them checks that neither handshake produced
    // a cancellation notice in the server's log.
    EXPECT_LT(Clock::now() - start, 5s);
  }
  // The handshake is never cancelled by notification.
  for (const auto& line : Received()) EXPECT_EQ(line.find("notifications/cancelled"), std::string::npos);
}

// In flood mode the server writes over a thousand stderr lines. Echo must still answer, and each
// stderr line must reach the log under "mcp server stderr", starting with the first.
TEST_F(FaultServerTest, FloodOfStandardErrorIsDrainedIntoTheDebugLog) {
  auto s = Connect("flood");
  ASSERT_TRUE(s);
  EXPECT_EQ(Run(s, "echo", "{}")->Content, "{}");
  auto lines = log_.Lines("mcp server stderr");
  ASSERT_GT(lines.size(), 1000u);
  EXPECT_EQ(lines[0], "mcp server stderr line=a chatty server writes a great deal to its standard error");
}

// Starts the transport directly, with a message handler that returns nullopt for every message and
// an error handler that does nothing. The stubborn server ignores both its input and SIGTERM, yet
// Close must still end it within 5 s.
TEST_F(FaultServerTest, CloseEndsAServerThatIgnoresItsInputAndSigterm) {
  auto t = Transport("stubborn");
  ASSERT_TRUE(
      t->Start(Context::Background(),
               {[](std::string_view) -> Result<std::optional<int64_t>> { return std::nullopt; }, [](const Error&) {}}));
  auto start = Clock::now();
  EXPECT_TRUE(t->Close());
  EXPECT_LT(Clock::now() - start, 5s);
}

// Three configured servers: a working fault server, one whose command does not exist, and a
// streamable-http entry with no URL.
TEST_F(FaultServerTest, ManagerRegistersBridgesAndSkipsConflicts) {
  Config cfg;
  cfg.MCPServers["fault"] = {.Command = test::FaultServer(), .Args = {"ok"}, .Env = {{"FAULT_LOG", log_path_}}};
  cfg.MCPServers["missing"] = {.Command = dir_.Path("no-such-program")};
  cfg.MCPServers["Upper"] = {.Type = "streamable-http"};
  Manager m(cfg, log_.logger);
  m.SetStopGrace(300ms);
  tool::Registry reg;
  ASSERT_TRUE(reg.Register(test::PlainTool("read")));

  // Names come back in byte order here, so "Upper" sorts before the lowercase names.
  EXPECT_EQ(m.ServerNames(), (std::vector<std::string>{"Upper", "fault", "missing"}));
  auto [ctx, cancel] = WithTimeout(Context::Background(), 20s);
  auto n = m.ConnectServer(ctx, "fault", reg);
  ASSERT_TRUE(n) << n.error().Message();
  // Of the 18 tools listed, three cannot be built and one name is already held by the built-in
  // read, leaving 14.
  EXPECT_EQ(*n, 14);  // 18 listed: bad_schema and the two names with control characters cannot be built, read is taken
  EXPECT_EQ(m.ConnectedNames(), (std::vector<std::string>{"fault"}));
  // On a name conflict the built-in keeps its place. The server's read is logged once and skipped.
  EXPECT_EQ(reg.Get("read")->Description(), "built in");
  EXPECT_EQ(reg.Get("mixed")->Description(), "Two texts around an image");
  EXPECT_EQ(reg.Get("fails")->Parameters(), R"({"properties":{"x":{"type":"string"}},"type":"object"})");
  EXPECT_EQ(reg.Get("bad_schema"), nullptr);
  auto failed = log_.Lines("mcp bridge tool failed");
  ASSERT_EQ(failed.size(), 3u);
  EXPECT_EQ(failed[0],
            "mcp bridge tool failed server=fault tool=bad_schema error=normalize schema for \"bad_schema\": input "
            "schema is not a JSON object");
  // Control characters in a rejected name appear escaped in the log line, not as raw bytes.
  EXPECT_NE(failed[1].find(R"(error=tool name "esc\x1b]0;owned\a" holds control characters)"), std::string::npos)
      << failed[1];
  EXPECT_NE(failed[2].find(R"(error=tool name "nul\x00cut" holds control characters)"), std::string::npos) << failed[2];
  // The two-argument string constructor is needed to put a NUL in the search set; a plain literal
  // would stop at the NUL byte.
  for (const auto& t : reg.All()) EXPECT_EQ(t->Name().find_first_of(std::string("\x1b\0", 2)), std::string::npos);
  EXPECT_EQ(log_.Lines("mcp tool name conflict"),
            (std::vector<std::string>{
                "mcp tool name conflict server=fault tool=read error=tool \"read\" already registered"}));
  EXPECT_EQ(log_.Lines("mcp server connected"),
            (std::vector<std::string>{"mcp server connected server=fault transport=stdio tools=14"}));

  struct Case {
    std::string server, error;
  };
  // Only the start of each message is checked, so the text after the missing program's path is
  // left open.
  const std::vector<Case> failures = {
      {"fault", "server \"fault\" already connected"},
      {"nope", "server \"nope\" not found in config"},
      {"Upper", "mcp server \"Upper\": streamable-http requires url"},
      {"missing", "connect: exec: \"" + dir_.Path("no-such-program") + "\": "},
  };
  for (const auto& f : failures) {
    auto got = m.ConnectServer(ctx, f.server, reg);
    ASSERT_FALSE(got) << f.server;
    EXPECT_TRUE(got.error().Message().starts_with(f.error)) << got.error().Message();
  }

  // Disconnecting removes only that server's bridges, so the built-in read survives. A second
  // disconnect must fail with "not connected".
  ASSERT_TRUE(m.DisconnectServer("fault", reg));
  EXPECT_EQ(reg.Get("mixed"), nullptr);
  EXPECT_NE(reg.Get("read"), nullptr);
  EXPECT_TRUE(m.ConnectedNames().empty());
  EXPECT_EQ(log_.Lines("mcp server disconnected"), (std::vector<std::string>{"mcp server disconnected server=fault"}));
  auto again = m.DisconnectServer("fault", reg);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Message(), "server \"fault\" not connected");

  // Connecting again brings the tools back.
  EXPECT_EQ(m.ConnectServer(ctx, "fault", reg).value_or(-1), 14);
  EXPECT_NE(reg.Get("mixed"), nullptr);
  // Close empties the connected list. Unlike DisconnectServer above, it does not remove the
  // bridges.
  m.Close();
  EXPECT_TRUE(m.ConnectedNames().empty());
  EXPECT_NE(reg.Get("mixed"), nullptr);  // Close leaves the registry alone
}

// Each case gives the number of pages the server offers, the number of tools expected, and the
// expected count of "tool list cut" warnings. With 1000 pages the list stops at 100 tools and
// warns once. The last tool is always named after the final page read.
TEST_F(FaultServerTest, ToolListFollowsEveryPageUpToALimit) {
  struct Case {
    int pages;
    size_t want;
    size_t warnings;
  };
  for (const Case& c : {Case{1, 1, 0}, Case{3, 3, 0}, Case{1000, 100, 1}}) {
    auto s = Connect("ok", {"FAULT_PAGES=" + std::to_string(c.pages)});
    ASSERT_TRUE(s);
    auto tools = s->ListTools(Context::Background());
    ASSERT_TRUE(tools) << tools.error().Message();
    ASSERT_EQ(tools->size(), c.want) << c.pages;
    EXPECT_EQ(tools->back().Name, "page" + std::to_string(c.want));
    // log_ is shared by all three cases, so the count is cumulative. The one case that gets cut
    // comes last, which keeps 0, 0, 1 correct.
    EXPECT_EQ(log_.Count("mcp tool list cut"), c.warnings) << c.pages;
  }
}

// Messages nested past the limit end that server's connection with a clear
// error instead of overflowing the reading task's stack.
TEST_F(FaultServerTest, DeeplyNestedMessagesEndOnlyTheirConnection) {
  // The same depth error arrives two ways. Inside a tool call it carries the call prefix; from the
  // handshake of a server in deep mode it comes back bare.
  const std::string lost = "connection lost: protocol error: message nested deeper than 512 levels";
  auto s = Connect();
  ASSERT_TRUE(s);
  auto got = Run(s, "deep", "{}");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "call mcp tool \"deep\": " + lost);

  auto [ctx, cancel] = WithTimeout(Context::Background(), 20s);
  auto deep = Session::Connect(ctx, Transport("deep"), {"navri", "0.1.0"}, log_.logger);
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().Message(), lost);
  // Another server is untouched.
  auto other = Connect();
  ASSERT_TRUE(other);
  EXPECT_EQ(Run(other, "echo", "{}")->Content, "{}");
}

// DeeperThan counts bracket depth outside string literals. 512 opening brackets is within the
// limit and 513 exceeds it. Brackets inside a string are ignored, even after an escaped quote.
// Closing brackets lower the depth, so opening 400, closing 400 and opening 400 again never goes
// past 400.
TEST(JsonRpcTest, DepthIsCountedOutsideStrings) {
  struct Case {
    std::string text;
    bool deeper;
  };
  const std::vector<Case> cases = {
      {std::string(512, '['), false},
      {std::string(513, '['), true},
      {"[" + std::string(600, '{') + "]", true},
      {R"({"a":")" + std::string(600, '[') + R"("})", false},
      {R"({"a":"\"[[[[["})", false},
      {std::string(400, '[') + std::string(400, ']') + std::string(400, '['), false},
  };
  for (const auto& c : cases) EXPECT_EQ(jsonrpc::DeeperThan(c.text, 512), c.deeper) << c.text.substr(0, 40);
}

// With 300 ms limits, a silent server and a plain sleep process both fail to connect, with a
// deadline error that names the limit. A hanging call through the manager gets the same wording.
TEST_F(FaultServerTest, ManagerLimitsTheHandshakeAndEachCall) {
  Config cfg;
  cfg.MCPServers["fault"] = {.Command = test::FaultServer(), .Args = {"ok"}};
  cfg.MCPServers["silent"] = {.Command = test::FaultServer(), .Args = {"silent"}};
  // sleep never speaks the protocol, so its handshake times out just like the silent server's.
  cfg.MCPServers["sleeper"] = {.Command = "sleep", .Args = {"30"}};
  Manager m(cfg, log_.logger);
  m.SetStopGrace(300ms);
  m.SetConnectTimeout(300ms);
  m.SetCallTimeout(300ms);
  tool::Registry reg;
  for (const char* name : {"silent", "sleeper"}) {
    auto start = Clock::now();
    auto got = m.ConnectServer(Context::Background(), name, reg);
    ASSERT_FALSE(got) << name;
    EXPECT_EQ(got.error().Message(), "connect: no answer within 300ms");
    EXPECT_TRUE(got.error().Is(ErrDeadlineExceeded()));
    EXPECT_LT(Clock::now() - start, 5s);
  }
  ASSERT_TRUE(m.ConnectServer(Context::Background(), "fault", reg));
  auto hung = reg.Get("hang")->Execute(Context::Background(), "{}");
  ASSERT_FALSE(hung);
  EXPECT_EQ(hung.error().Message(), "call mcp tool \"hang\": no answer within 300ms");
  // The caller's own cancellation keeps its own words.
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  auto cancelled = reg.Get("hang")->Execute(ctx, "{}");
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().Message(), "call mcp tool \"hang\": context canceled");
  // After the timed-out and the cancelled hang calls, the same connection still answers echo.
  auto echo = reg.Get("echo")->Execute(Context::Background(), R"({"a":1})");
  ASSERT_TRUE(echo) << echo.error().Message();
  EXPECT_EQ(echo->Content, R"({"a":1})");
}

}  // namespace
}  // namespace navri::mcp
