/*
 * Tests the HTTP router returned by New by calling Serve directly with Request values, without a
 * network. Routing, status codes and bodies, chat sessions, escaping, bearer-token checks, log
 * content, /ready, /metrics and loop-marker refusal are all covered. The Fixture's runner records
 * each message together with the memory size it sees. It appends a user and assistant exchange
 * only when the configured answer succeeds, so later calls in the same session show the earlier
 * history. A session store built on a memory double and a log capture let tests check what was
 * stored and logged.
 */
#include "handler/handler.h"

#include <algorithm>
#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "base/loop_marker.h"
#include "support/log_capture.h"
#include "support/memory_double.h"

namespace navri::handler {
namespace {

using testing::LogCapture;

struct Fixture {
  LogCapture logs;
  std::shared_ptr<session::Store> store =
      std::make_shared<session::Store>([] { return std::make_shared<testing::MemoryDouble>(); });
  std::vector<std::string> seen;  // messages the runner got, with the memory's size before
  // The default answer contains <, > and &, so the JSON escaping of the reply can be checked.
  Result<std::string> answer = std::string("hello <you> & me");

  // This runner ignores the RunEvents pointer, so only blocking answers come from it.
  std::unique_ptr<Router> Make(Options opts = {}) {
    return New(
        [this](const Context&, memory::Memory& mem, std::string_view msg, const RunEvents*) -> Result<std::string> {
          // The size is recorded before appending. For example, the second message in a session
          // records "2:" after one exchange of two messages.
          seen.push_back(std::to_string(mem.Messages().size()) + ":" + std::string(msg));
          if (answer) {
            mem.Append({.Role = "user", .Content = std::string(msg)});
            mem.Append({.Role = "assistant", .Content = *answer});
          }
          return answer;
        },
        store, logs.Logger(), std::move(opts));
  }
};

// Post builds a POST to /api/chat. An empty session or auth value leaves that header out.
Request Post(std::string body, std::string session = "", std::string auth = "") {
  Request r{.Method = "POST", .Target = "/api/chat", .Body = std::move(body)};
  if (!session.empty()) http::SetHeader(r.Headers, "x-session-id", session);
  if (!auth.empty()) http::SetHeader(r.Headers, "Authorization", auth);
  return r;
}

// The query string is ignored when routing. A wrong method gets 405 with an Allow header listing
// the accepted methods. Unknown paths, including paths below /api/chat, get 404.
TEST(HandlerTest, RoutesAndStandardAnswers) {
  Fixture f;
  auto router = f.Make();
  struct Case {
    std::string method, target;
    int status;
    std::string body;
    std::string allow;
  };
  std::vector<Case> cases = {
      {"GET", "/health", 200, "{\"status\":\"ok\"}", ""},
      {"GET", "/health?x=1", 200, "{\"status\":\"ok\"}", ""},
      {"POST", "/health", 405, "Method Not Allowed\n", "GET, HEAD"},
      {"GET", "/api/chat", 405, "Method Not Allowed\n", "POST"},
      {"GET", "/", 404, "404 page not found\n", ""},
      {"POST", "/api/chat/x", 404, "404 page not found\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    Response r = router->Serve(Context::Background(), Request{.Method = c.method, .Target = c.target});
    EXPECT_EQ(r.Status, c.status);
    EXPECT_EQ(r.Body, c.body);
    EXPECT_EQ(http::GetHeader(r.Headers, "Allow"), c.allow);
  }
  EXPECT_EQ(http::GetHeader(router->Serve(Context::Background(), {.Method = "GET", .Target = "/health"}).Headers,
                            "Content-Type"),
            "application/json");
}

// A body that is not a JSON object, or whose message is not a string, is rejected as invalid. An
// object with a missing or empty message, and the literal null, get "message is required".
TEST(HandlerTest, BadRequests) {
  Fixture f;
  auto router = f.Make();
  struct Case {
    std::string body;
    std::string want;
  };
  std::vector<Case> cases = {
      {"not json", "{\"error\":\"invalid request body\"}\n"},
      {"", "{\"error\":\"invalid request body\"}\n"},
      {"[1,2]", "{\"error\":\"invalid request body\"}\n"},
      {R"({"message":5})", "{\"error\":\"invalid request body\"}\n"},
      {"{}", "{\"error\":\"message is required\"}\n"},
      {R"({"message":""})", "{\"error\":\"message is required\"}\n"},
      {"null", "{\"error\":\"message is required\"}\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    Response r = router->Serve(Context::Background(), Post(c.body));
    EXPECT_EQ(r.Status, 400);
    EXPECT_EQ(r.Body, c.want);
  }
  // A 400 never reaches the runner and never creates a session.
  EXPECT_TRUE(f.seen.empty());
  EXPECT_EQ(f.store->Size(), 0u);
}

TEST(HandlerTest, SessionsContinueAndAnswersAreEscaped) {
  Fixture f;
  auto router = f.Make();
  // Unknown members and text after the JSON object are accepted, and only the first object is
  // read.
  Response first = router->Serve(Context::Background(), Post(R"({"message":"hi","other":1} trailing)"));
  ASSERT_EQ(first.Status, 200);
  EXPECT_EQ(first.Body, "{\"response\":\"hello \\u003cyou\\u003e \\u0026 me\"}\n");
  std::string id = http::GetHeader(first.Headers, "X-Session-ID");
  // A session id generated by the server is 32 characters long.
  ASSERT_EQ(id.size(), 32u);

  Response second = router->Serve(Context::Background(), Post(R"({"message":"again"})", id));
  EXPECT_EQ(http::GetHeader(second.Headers, "X-Session-ID"), id);
  // An id chosen by the client is accepted as given and starts with an empty memory.
  Response chosen = router->Serve(Context::Background(), Post(R"({"message":"new"})", "abc"));
  EXPECT_EQ(http::GetHeader(chosen.Headers, "X-Session-ID"), "abc");
  // The second request saw the first exchange; the chosen id started empty.
  EXPECT_EQ(f.seen, (std::vector<std::string>{"0:hi", "2:again", "0:new"}));
  // Each request logs one "chat request" line, carrying the session id and the message.
  auto logged = f.logs.Find("chat request");
  ASSERT_EQ(logged.size(), 3u);
  EXPECT_EQ(logged[0].Get("session_id"), id);
  EXPECT_EQ(logged[0].Get("message"), "hi");
}

// When the runner fails, the reply is 500 with no X-Session-ID header. The session itself has
// already been created, so the store holds one.
TEST(HandlerTest, AgentFailureIs500WithoutSessionHeader) {
  Fixture f;
  f.answer = Fail(Error("provider chat: boom"));
  auto router = f.Make();
  Response r = router->Serve(Context::Background(), Post(R"({"message":"hi"})", "s1"));
  EXPECT_EQ(r.Status, 500);
  EXPECT_EQ(r.Body, "{\"error\":\"agent error: provider chat: boom\"}\n");
  EXPECT_EQ(http::GetHeader(r.Headers, "X-Session-ID"), "");
  EXPECT_EQ(f.store->Size(), 1u);
  auto failed = f.logs.Find("agent run failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].Get("error"), "provider chat: boom");
}

// A model server's error page can be megabytes: neither the log nor the
// client gets more than its start.
TEST(HandlerTest, LongErrorsAreCutInTheAnswerAndTheLog) {
  Fixture f;
  // The error is over 1 MiB. Both the reply body and the logged error stay under 4200 bytes, and
  // the body carries the marker for the 4096-byte cut.
  f.answer = Fail(Error("provider chat: api error 502: " + std::string(1 << 20, 'x')));
  auto router = f.Make();
  Response r = router->Serve(Context::Background(), Post(R"({"message":"hi"})"));
  EXPECT_EQ(r.Status, 500);
  EXPECT_LT(r.Body.size(), 4200u);
  EXPECT_NE(r.Body.find("[cut at 4096 bytes]"), std::string::npos);
  auto failed = f.logs.Find("agent run failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_LT(failed[0].Get("error")->size(), 4200u);
}

// A chat message is logged; on the operator's terminal it must not clear the
// screen or forge a line of its own.
TEST(HandlerTest, ControlCharactersInALoggedMessageStayEscaped) {
  Fixture f;
  std::vector<std::string> lines;
  // This logger's handler adds each formatted line to lines, so the exact text sent to the
  // terminal can be inspected.
  log::Logger pretty(std::make_shared<log::PrettyHandler>(
      [&](std::string_view line) -> Result<void> {
        lines.emplace_back(line);
        return {};
      },
      log::Options{}));
  auto router = New(
      [](const Context&, memory::Memory&, std::string_view, const RunEvents*) -> Result<std::string> { return "ok"; },
      f.store, pretty);
  // The message holds ESC with a clear-screen sequence, a newline followed by a fake log line, and
  // the C1 character U+009B. All three must show up as escapes in the line that is written.
  Response r = router->Serve(Context::Background(), Post(R"({"message":"hi\u001b[2J\nlevel=ERROR msg=forged\u009b"})"));
  EXPECT_EQ(r.Status, 200);
  ASSERT_EQ(lines.size(), 1u);
  const std::string& line = lines[0];
  EXPECT_NE(line.find("message=hi\\x1b[2J\\nlevel=ERROR msg=forged\\u009b"), std::string::npos) << line;
  // Only the line's own final newline is allowed, so the message cannot start a second log line.
  EXPECT_EQ(std::count(line.begin(), line.end(), '\n'), 1);
  EXPECT_EQ(line.find("\033[2J"), std::string::npos);
  EXPECT_EQ(line.find("\u009b"), std::string::npos);
}

// Only "Bearer" followed by the exact token passes. The scheme name may be in any case, and extra
// spaces before the token are accepted. A prefix of the token, a longer token, another scheme or
// an empty token all get 401.
TEST(HandlerTest, TokenGuardsChatButNotHealth) {
  Fixture f;
  auto router = f.Make({.APIToken = "s3cret"});
  struct Case {
    std::string auth;
    int status;
  };
  std::vector<Case> cases = {
      {"", 401},
      {"Bearer wrong", 401},
      {"Bearer s3cre", 401},
      {"Bearer s3cret2", 401},
      {"s3cret", 401},
      {"Bearers3cret", 401},
      {"Basic s3cret", 401},
      {"Bearer ", 401},
      {"Bearer s3cret", 200},
      {"bearer s3cret", 200},  // the scheme's name is case-insensitive
      {"BEARER s3cret", 200},
      {"Bearer   s3cret", 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.auth);
    Response r = router->Serve(Context::Background(), Post(R"({"message":"hi"})", "", c.auth));
    EXPECT_EQ(r.Status, c.status);
    if (c.status == 401) {
      EXPECT_EQ(r.Body, "{\"error\":\"unauthorized\"}\n");
      // Every refusal names Bearer in WWW-Authenticate.
      EXPECT_EQ(http::GetHeader(r.Headers, "WWW-Authenticate"), "Bearer");
    }
  }
  EXPECT_EQ(router->Serve(Context::Background(), {.Method = "GET", .Target = "/health"}).Status, 200);
  // No attribute in any captured log line contains the token.
  for (const auto& line : f.logs.Lines()) {
    for (const auto& a : line.attrs) EXPECT_EQ(log::ValueText(a.value).find("s3cret"), std::string::npos);
  }
}

// /ready says what is missing and stays open like /health; /metrics is
// there only when the service counts, and behind the token when one is set.
TEST(HandlerTest, ReadyAndMetricsRoutes) {
  Fixture f;
  // missing is captured by reference, so clearing it further down turns /ready from 503 to 200 on
  // the same router.
  std::vector<std::string> missing = {"mcp servers connecting: fs", "session store: down"};
  auto counted = std::make_shared<metrics::Metrics>();
  auto router = f.Make({.APIToken = "tok",
                        .Missing = [&](const Context&) { return missing; },
                        .Metrics = counted,
                        .Gauges = [] { return metrics::Gauges{.runs_active = 7}; }});
  struct Case {
    std::string method, target, auth;
    int status;
    std::string body;  // its start
  };
  const std::vector<Case> cases = {
      {"GET", "/ready", "", 503,
       R"({"missing":["mcp servers connecting: fs","session store: down"],"status":"not ready"})"},
      {"POST", "/ready", "", 405, "Method Not Allowed"},
      {"GET", "/metrics", "", 401, R"({"error":"unauthorized"})"},
      {"GET", "/metrics", "Bearer tok", 200, "# HELP navri_build_info "},
      {"DELETE", "/metrics", "Bearer tok", 405, "Method Not Allowed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target + " " + c.auth);
    Request req{.Method = c.method, .Target = c.target};
    if (!c.auth.empty()) http::SetHeader(req.Headers, "Authorization", c.auth);
    Response r = router->Serve(Context::Background(), req);
    EXPECT_EQ(r.Status, c.status);
    // For long bodies such as the metrics text, only the start is compared.
    EXPECT_TRUE(r.Body.starts_with(c.body)) << r.Body;
  }
  Request scrape{.Method = "GET", .Target = "/metrics"};
  http::SetHeader(scrape.Headers, "Authorization", "Bearer tok");
  EXPECT_NE(router->Serve(Context::Background(), scrape).Body.find("\nnavri_runs_active 7\n"), std::string::npos);
  missing.clear();
  Response ready = router->Serve(Context::Background(), {.Method = "GET", .Target = "/ready"});
  EXPECT_EQ(ready.Status, 200);
  EXPECT_EQ(ready.Body, "{\"status\":\"ready\"}\n");

  // A router without Metrics has no /metrics route, and without a Missing function /ready always
  // reports ready.
  Fixture plain;
  EXPECT_EQ(plain.Make()->Serve(Context::Background(), {.Method = "GET", .Target = "/metrics"}).Status, 404);
  EXPECT_EQ(plain.Make()->Serve(Context::Background(), {.Method = "GET", .Target = "/ready"}).Status, 200);
}

}  // namespace
}  // namespace navri::handler

namespace navri::handler {
namespace {

// A chat that carries this process's own loop marker is its own model
// request come back: refused with 508 before any run; another navri's
// marker is an ordinary client.
TEST(HandlerTest, OwnLoopMarkerIsRefusedWith508) {
  Fixture f;
  auto router = f.Make();
  struct Case {
    std::string target, marker;
    int status;
  };
  // Only an exact match of this process's marker is refused, on either chat route. Adding one
  // character, or sending no marker, lets the request run.
  const Case cases[] = {
      {"/api/chat", LoopMarker(), 508},
      {"/v1/chat/completions", LoopMarker(), 508},
      {"/api/chat", LoopMarker() + "x", 200},
      {"/api/chat", "", 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target + " " + c.marker);
    // seen is cleared for each case, so the check below applies only to the current request.
    f.seen.clear();
    // Each route gets a body in its own format, so that a case expected to pass really reaches the
    // runner.
    Request req = Post(c.target == "/api/chat" ? R"({"message":"hi"})"
                                               : R"({"model":"m","messages":[{"role":"user","content":"hi"}]})");
    req.Target = c.target;
    if (!c.marker.empty()) http::SetHeader(req.Headers, std::string(kLoopHeader), c.marker);
    Response r = router->Serve(Context::Background(), req);
    EXPECT_EQ(r.Status, c.status) << r.Body;
    // The runner is called exactly when the request is not refused.
    EXPECT_EQ(f.seen.empty(), c.status == 508);
    if (c.status == 508) {
      EXPECT_NE(r.Body.find("loop detected"), std::string::npos) << r.Body;
    }
  }
}

}  // namespace
}  // namespace navri::handler
