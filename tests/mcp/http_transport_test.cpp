// The Streamable HTTP transport against a scripted loopback server.
#include "mcp/http_transport.h"

#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "mcp/bridge_tool.h"
#include "mcp/client.h"
#include "mcp/manager.h"
#include "support/scripted_http_server.h"
#include "test_util.h"

namespace navri::mcp {
namespace {

using namespace std::chrono_literals;
using testing::HttpRequest;
using testing::ScriptedHttpServer;

// Wraps raw event-stream text in a complete HTTP response that has Connection: close and no
// Content-Length, so the body ends only when the connection closes or the handler hangs it. The
// caller must supply each event with its own blank-line terminator.
std::string Sse(std::string_view events) {
  return "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Type: text/event-stream\r\n\r\n" + std::string(events);
}

// Serializes a JSON-RPC success response that echoes the request id exactly as given, so a numeric
// id stays a number and a string id such as "p1" stays a string.
std::string Answer(const Json& id, const Json& result) {
  return DumpJSON(Json{{"jsonrpc", "2.0"}, {"id", id}, {"result", result}});
}

// Shapes a tool result as one text content item; the tests read that text back through the call's
// Content.
Json TextResult(const std::string& s) { return {{"content", {{{"type", "text"}, {"text", s}}}}}; }

// Plays an MCP server with a session, one behaviour per tool name.
void Script(ScriptedHttpServer& srv, const HttpRequest& req, int fd) {
  // Writes raw response text to this request's connection; most branches write one full response
  // and return.
  auto w = [&](const std::string& s) { ScriptedHttpServer::Write(fd, s); };
  // DELETE is how the client ends its session; the first test expects exactly one, and it must
  // carry the session id.
  if (req.method == "DELETE") return w(ScriptedHttpServer::Reply(200, "", ""));
  if (req.method == "GET") {
    // A resumed stream: the event id names the call whose answer it carries.
    std::string last = req.Header("Last-Event-ID");
    // The event id written by the "resume" tool is mapped back to its call: substr(7) skips the
    // seven characters of "resume-", so Last-Event-ID "resume-3" gets the answer for call id 3.
    if (last.starts_with("resume-")) {
      return w(Sse("id: done\ndata: " + Answer(std::stoll(last.substr(7)), TextResult("resumed")) + "\n\n"));
    }
    // An "again-" id is sent back unchanged with a 10ms retry and only a comment line, so every
    // reconnect leaves the call without an answer, and the client keeps retrying until its resume
    // limit runs out.
    if (last.starts_with("again-")) return w(Sse("id: " + last + "\nretry: 10\n: nothing yet\n\n"));
    // Any other GET is refused with 405.
    return w(ScriptedHttpServer::Reply(405, "", ""));
  }
  auto msg = ParseJSON(req.body);
  // Bodies that don't parse, or lack an id or a method, get an empty 202. That covers
  // notifications and the client's own answers, such as its reply to the ping.
  if (!msg || !msg->contains("id") || !msg->contains("method")) return w(ScriptedHttpServer::Reply(202, "", ""));
  Json id = (*msg)["id"];
  std::string method = (*msg)["method"];
  // The initialize answer sets session "sess-1" and protocol version "2025-06-18", and the first
  // test expects both on every later request.
  if (method == "initialize") {
    Json r = {{"protocolVersion", "2025-06-18"},
              {"capabilities", {{"tools", Json::object()}}},
              {"serverInfo", {{"name", "scripted"}, {"version", "1"}}}};
    return w(
        ScriptedHttpServer::Reply(200, "application/json; charset=utf-8", Answer(id, r), "Mcp-Session-Id: sess-1\r\n"));
  }
  if (method == "tools/list") {
    Json tools = Json::array();
    // Eleven names, which match the tools=11 count that the manager logs after connecting.
    for (const char* n :
         {"echo", "json", "malformed", "no_answer", "status500", "html", "drop", "hang", "expire", "resume", "lost"}) {
      tools.push_back({{"name", n}});
    }
    // A notification, a comment, then the answer split over two data lines.
    std::string answer = Answer(id, {{"tools", tools}});
    // Cuts the answer just before its result member, so it goes out as two data lines. The reader
    // must join them with a newline, which JSON accepts as whitespace.
    auto cut = answer.find(",\"result\"");
    return w(
        Sse("event: message\ndata: {\"jsonrpc\":\"2.0\",\"method\":\"notifications/message\"}\n\n: keep\n\n"
            "id: 7\ndata: " +
            answer.substr(0, cut) + "\ndata: " + answer.substr(cut) + "\n\n"));
  }
  // Anything else is taken as a tools/call, and the tool name picks the behaviour.
  std::string name = (*msg)["params"]["name"];
  if (name == "echo") {
    // The server asks us something first; after its answer the stream stays open.
    w(Sse("data: {\"jsonrpc\":\"2.0\",\"id\":\"p1\",\"method\":\"ping\"}\n\ndata: " + Answer(id, TextResult(req.body)) +
          "\n\n"));
    // The connection stays open after the answer, so the echo call returns only if the transport
    // acts on each event as soon as that event is complete.
    return srv.Hang();
  }
  // A well-formed plain JSON answer; the fault tests use this call as their control, to show that
  // the session still works.
  if (name == "json") return w(ScriptedHttpServer::Reply(200, "application/json", Answer(id, TextResult("plain"))));
  if (name == "malformed") return w(ScriptedHttpServer::Reply(200, "application/json", "not json{"));
  if (name == "no_answer") return w(Sse("data: {\"jsonrpc\":\"2.0\",\"method\":\"notifications/progress\"}\n\n"));
  if (name == "status500") {
    return w(ScriptedHttpServer::Reply(500, "application/json",
                                       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32603,"message":"boom"}})"));
  }
  if (name == "html") return w(ScriptedHttpServer::Reply(200, "text/html", "<p>hi</p>"));
  if (name == "drop") {
    // Declares a 500-byte body but sends only a fragment before the connection ends, so the
    // client's read fails partway through the body.
    return w("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 500\r\n\r\n{\"jsonrpc\":");
  }
  if (name == "hang") return srv.Hang();
  // A 404 means the server no longer knows the session; FaultsFailOnlyTheirCall expects it to end
  // the session for every later call.
  if (name == "expire") return w(ScriptedHttpServer::Reply(404, "text/plain", "no such session"));
  // The stream breaks off after an event id; the answer waits for the client to come back.
  if (name == "resume") return w(Sse("id: resume-" + DumpJSON(id) + "\nretry: 300\ndata: \n\n"));
  // Like "resume" but pointing at the "again-" branch, which never delivers the answer.
  if (name == "lost") return w(Sse("id: again-" + DumpJSON(id) + "\nretry: 10\n\n"));
  // 300000 opening brackets, far past the 512-level limit named in the expected error. The "deep"
  // tool isn't in tools/list, but BridgeTool calls it by name regardless.
  if (name == "deep") return w(Sse("data: " + std::string(300000, '[') + "\n\n"));
  // Unknown tool names get a bare 400.
  w(ScriptedHttpServer::Reply(400, "", ""));
}

class HttpTransportTest : public ::testing::Test {
 protected:
  // The handler captures this and reaches server_ through it, so Script always gets the server
  // that owns the connection. Because log_ is declared first, it is built before the server
  // starts.
  HttpTransportTest() : server_([this](const HttpRequest& r, int fd) { Script(server_, r, fd); }) {}

  // Opens a session over HTTP with a 10s limit. On failure it records a test failure and returns
  // null, which each caller checks with ASSERT_TRUE before use.
  std::shared_ptr<Session> Connect() {
    auto [ctx, cancel] = WithTimeout(Context::Background(), 10s);
    auto s = Session::Connect(ctx, std::make_unique<HttpTransport>(HttpOptions{server_.url("/mcp"), {}, log_.logger}),
                              {"navri", "0.1.0"}, log_.logger);
    EXPECT_TRUE(s) << s.error().Message();
    return s ? *s : nullptr;
  }

  // Calls tool through a BridgeTool with an empty description and a "{}" schema, always sending
  // "{}" as its arguments. The limit bounds the whole call through the context deadline.
  navri::Result<tool::Result> Run(const std::shared_ptr<Session>& s, const std::string& tool, Duration limit = 10s) {
    auto [ctx, cancel] = WithTimeout(Context::Background(), limit);
    return BridgeTool(tool, "", "{}", s).Execute(ctx, "{}");
  }

  // Filters a snapshot of the requests the server has recorded so far; requests that arrive later
  // are not included.
  std::vector<HttpRequest> Requests(const std::function<bool(const HttpRequest&)>& pred) {
    std::vector<HttpRequest> out;
    for (auto& r : server_.requests()) {
      if (pred(r)) out.push_back(r);
    }
    return out;
  }

  test::CapturedLog log_;
  ScriptedHttpServer server_;
};

TEST_F(HttpTransportTest, SessionHeadersAndEventStreams) {
  Config cfg;
  // The header is configured as "x-api-key" but is checked on the wire as "X-Api-Key", so the
  // transport canonicalizes header names.
  cfg.MCPServers["web"] = {.URL = server_.url("/mcp"), .Headers = {{"x-api-key", "secret"}}};
  Manager m(cfg, log_.logger);
  tool::Registry reg;
  auto [ctx, cancel] = WithTimeout(Context::Background(), 10s);
  auto n = m.ConnectServer(ctx, "web", reg);
  ASSERT_TRUE(n) << n.error().Message();
  EXPECT_EQ(*n, 11);
  EXPECT_EQ(log_.Lines("mcp server connected"),
            (std::vector<std::string>{"mcp server connected server=web transport=streamable-http tools=11"}));

  // The answer arrives while the server keeps its stream open: the call must not wait for the end.
  auto got = reg.Get("echo")->Execute(ctx, R"({"b": 2.50, "a": "x"})");
  ASSERT_TRUE(got) << got.error().Message();
  // The arguments went out as written.
  EXPECT_NE(got->Content.find(R"("params":{"arguments":{"b":2.50,"a":"x"},"name":"echo"})"), std::string::npos)
      << got->Content;

  auto requests = server_.requests();
  // At least four requests: initialize, the initialized notification, tools/list and the echo
  // call.
  ASSERT_GE(requests.size(), 4u);
  const HttpRequest& init = requests[0];
  EXPECT_EQ(init.method, "POST");
  EXPECT_EQ(init.Header("Accept"), "application/json, text/event-stream");
  EXPECT_EQ(init.Header("Content-Type"), "application/json");
  EXPECT_NE(init.head.find("\r\nX-Api-Key: secret"), std::string::npos) << init.head;
  // Before the server has assigned a session, neither session header may be sent.
  EXPECT_EQ(init.Header("Mcp-Session-Id"), "");
  EXPECT_EQ(init.Header("Mcp-Protocol-Version"), "");
  EXPECT_EQ(Json::parse(requests[1].body)["method"], "notifications/initialized");
  // From the second request on, each request repeats the session id, the negotiated version and
  // the configured header.
  for (size_t i = 1; i < requests.size(); ++i) {
    EXPECT_EQ(requests[i].Header("Mcp-Session-Id"), "sess-1");
    EXPECT_EQ(requests[i].Header("Mcp-Protocol-Version"), "2025-06-18");
    EXPECT_EQ(requests[i].Header("X-Api-Key"), "secret");
  }

  // The server's ping got its answer in a POST of its own.
  for (auto until = Clock::now() + 5s; Clock::now() < until; std::this_thread::sleep_for(10ms)) {
    if (!Requests([](const HttpRequest& r) { return r.body.find("\"p1\"") != std::string::npos; }).empty()) break;
  }
  auto pong = Requests([](const HttpRequest& r) { return r.body.find("\"p1\"") != std::string::npos; });
  ASSERT_EQ(pong.size(), 1u);
  // The answer to a ping is an empty result that echoes the server's string id.
  EXPECT_EQ(Json::parse(pong[0].body), Json::parse(R"({"jsonrpc":"2.0","id":"p1","result":{}})"));

  ASSERT_TRUE(m.DisconnectServer("web", reg));
  auto deletes = Requests([](const HttpRequest& r) { return r.method == "DELETE"; });
  ASSERT_EQ(deletes.size(), 1u);
  EXPECT_EQ(deletes[0].Header("Mcp-Session-Id"), "sess-1");
  EXPECT_TRUE(log_.Lines("mcp close failed").empty());
}

// After each fault, a "json" call must still succeed. The expected messages are prefixes only,
// because the tails of the parse error and the socket error aren't fixed.
TEST_F(HttpTransportTest, FaultsFailOnlyTheirCall) {
  auto s = Connect();
  ASSERT_TRUE(s);
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"malformed", "call mcp tool \"malformed\": malformed message: "},
      {"no_answer", "call mcp tool \"no_answer\": server ended its response without an answer"},
      {"status500", "call mcp tool \"status500\": server answered status 500: boom"},
      {"html", "call mcp tool \"html\": server answered with content type \"text/html\""},
      {"drop", "call mcp tool \"drop\": Post \"" + server_.url("/mcp") + "\": "},
  };
  for (const auto& [tool, want] : cases) {
    auto got = Run(s, tool);
    ASSERT_FALSE(got) << tool;
    EXPECT_TRUE(got.error().Message().starts_with(want)) << got.error().Message();
    auto fine = Run(s, "json");
    ASSERT_TRUE(fine) << "after " << tool << ": " << fine.error().Message();
    EXPECT_EQ(fine->Content, "plain");
  }

  // A session the server has forgotten is over for every later call.
  auto expired = Run(s, "expire");
  ASSERT_FALSE(expired);
  const std::string lost = "connection lost: session expired: server answered status 404: no such session";
  EXPECT_EQ(expired.error().Message(), "call mcp tool \"expire\": " + lost);
  auto later = Run(s, "json");
  ASSERT_FALSE(later);
  EXPECT_EQ(later.error().Message(), "call mcp tool \"json\": " + lost);
}

TEST_F(HttpTransportTest, WaitsEndWithTheContextOrTheConnection) {
  auto s = Connect();
  ASSERT_TRUE(s);
  auto start = Clock::now();
  // A 300ms deadline against a call the server never answers must end with the deadline error well
  // within 3s.
  auto got = Run(s, "hang", 300ms);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Is(ErrDeadlineExceeded())) << got.error().Message();
  EXPECT_LT(Clock::now() - start, 3s);

  // A second hanging call runs on another thread; the 200ms sleep lets it get in flight before
  // Close, which must end it with "connection closed" within 3s.
  auto waiting = std::async(std::launch::async, [&] { return Run(s, "hang"); });
  std::this_thread::sleep_for(200ms);
  start = Clock::now();
  EXPECT_TRUE(s->Close());
  auto closed = waiting.get();
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().Message(), "call mcp tool \"hang\": connection closed");
  EXPECT_LT(Clock::now() - start, 3s);
}

TEST_F(HttpTransportTest, BrokenStreamsAreResumedFromTheirLastEvent) {
  auto s = Connect();
  ASSERT_TRUE(s);
  auto start = Clock::now();
  // The first stream ends after an id, a 300ms retry and empty data, so the client has to wait out
  // that delay and then GET with Last-Event-ID to collect the answer.
  auto got = Run(s, "resume");
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->Content, "resumed");
  EXPECT_GE(Clock::now() - start, 300ms);  // the server's retry delay was kept
  auto gets = Requests([](const HttpRequest& r) { return r.Header("Last-Event-ID").starts_with("resume-"); });
  ASSERT_EQ(gets.size(), 1u);
  EXPECT_EQ(gets[0].method, "GET");
  EXPECT_EQ(gets[0].Header("Mcp-Session-Id"), "sess-1");
  EXPECT_EQ(gets[0].Header("Accept"), "text/event-stream");

  // A server that never delivers is given up on after a bounded number of attempts.
  auto lost = Run(s, "lost");
  ASSERT_FALSE(lost);
  EXPECT_EQ(lost.error().Message(), "call mcp tool \"lost\": server ended its response without an answer");
  // Each "again-" reconnect counts, so exactly kMaxResumes GETs are made before the call fails;
  // afterwards the session still answers.
  EXPECT_EQ(Requests([](const HttpRequest& r) { return r.Header("Last-Event-ID").starts_with("again-"); }).size(),
            static_cast<size_t>(HttpTransport::kMaxResumes));
  EXPECT_EQ(Run(s, "json")->Content, "plain");
}

TEST_F(HttpTransportTest, DeeplyNestedAnswerEndsTheConnectionNotTheProgram) {
  auto s = Connect();
  ASSERT_TRUE(s);
  // The error begins with "connection lost", so only this session ends, while the process goes on
  // to check the message.
  auto got = Run(s, "deep");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(),
            "call mcp tool \"deep\": connection lost: protocol error: message nested deeper than 512 levels");
}

// A server that answers notifications with a 2xx body (as some do) and asks
// its questions on the GET stream.
TEST(HttpServerRequestsTest, NotificationBodiesIgnoredAndQuestionsAnswered) {
  std::mutex mu;
  std::string answer;
  ScriptedHttpServer srv([&](const HttpRequest& req, int fd) {
    auto w = [&](const std::string& s) { ScriptedHttpServer::Write(fd, s); };
    // The GET stream carries an elicitation request from the server and then hangs open.
    if (req.method == "GET") {
      // "name" has a default of "Ann" and "age" has none. The expected reply accepts with only
      // name, so kDefaults fills in defaults and leaves out fields that have none.
      Json ask = {{"jsonrpc", "2.0"}, {"id", "q1"}, {"method", "elicitation/create"},
                  {"params", {{"message", "who?"},
                              {"requestedSchema", {{"type", "object"},
                                                   {"properties", {{"name", {{"type", "string"}, {"default", "Ann"}}},
                                                                   {"age", {{"type", "integer"}}}}}}}}}};
      w(Sse("id: 1\ndata: " + DumpJSON(ask) + "\n\n"));
      return srv.Hang();
    }
    if (req.method == "DELETE") return w(ScriptedHttpServer::Reply(200, "", ""));
    auto msg = Json::parse(req.body);
    // Only bodies without a method, the client's answers, are kept; mu guards answer against the
    // test thread's polling.
    if (!msg.contains("method")) {
      std::lock_guard lock(mu);
      answer = req.body;
    }
    // Notifications get a 200 JSON body with no id, which the client must ignore rather than treat
    // as an answer.
    if (!msg.contains("id") || !msg.contains("method")) {
      return w(ScriptedHttpServer::Reply(200, "application/json", R"({"jsonrpc":"2.0","result":{}})"));
    }
    Json r = {{"protocolVersion", "2025-11-25"}, {"capabilities", Json::object()}, {"serverInfo", {{"name", "q"}}}};
    w(ScriptedHttpServer::Reply(200, "application/json", Answer(msg["id"], r), "Mcp-Session-Id: s\r\n"));
  });
  test::CapturedLog log;
  auto [ctx, cancel] = WithTimeout(Context::Background(), 10s);
  auto s = Session::Connect(ctx, std::make_unique<HttpTransport>(HttpOptions{srv.url("/mcp"), {}, log.logger}),
                            {"navri", "0.1.0"}, log.logger, HandlerFor(ElicitMode::kDefaults));
  ASSERT_TRUE(s) << s.error().Message();
  std::string got;
  // Polls every 20ms for up to 10s, copying the answer under the lock.
  for (auto until = Clock::now() + 10s; Clock::now() < until && got.empty(); std::this_thread::sleep_for(20ms)) {
    std::lock_guard lock(mu);
    got = answer;
  }
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(Json::parse(got), Json::parse(R"({"jsonrpc":"2.0","id":"q1","result":{"action":"accept","content":{"name":"Ann"}}})"));
  EXPECT_TRUE((*s)->Close());
}

TEST(SseReaderTest, EventsAcrossChunks) {
  SseReader r(1 << 20);
  std::vector<std::pair<std::string, std::string>> got;
  auto on = [&](std::string_view ev, std::string_view data) {
    got.emplace_back(ev, data);
    // Returning true lets the reader go on to the next event.
    return true;
  };
  // The chunks split a field name ("mess" + "age") and use CRLF endings. ":comment" and its blank
  // line produce no event, and "retry: 5" sets 5ms. "data" with no colon adds an empty line, so
  // the second event is "" + "\n" + "x" = "\nx". "data: last" has no blank line after it, so only
  // Finish delivers it.
  for (std::string_view chunk : {"event: mess", "age\r\ndata: {\"a\":", "1}\r\n\r\n:comment\n\nretry: 5\n",
                                 "data\ndata:x\n\nid: 9\ndata: last"}) {
    ASSERT_TRUE(r.Feed(chunk, on));
  }
  ASSERT_TRUE(r.Finish(on));
  EXPECT_EQ(got,
            (std::vector<std::pair<std::string, std::string>>{{"message", "{\"a\":1}"}, {"", "\nx"}, {"", "last"}}));
  // The id from the final event is kept even though that event had no terminating blank line.
  EXPECT_EQ(r.LastEventId(), "9");
  EXPECT_EQ(r.Retry(), std::optional<Duration>(5ms));
}

}  // namespace
}  // namespace navri::mcp
