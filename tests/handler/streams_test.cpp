/*
 * Tests the streamed /api/chat events and the OpenAI-compatible /v1 routes. Whenever the router
 * passes RunEvents, the Fixture's runner plays a scripted run through Report: reasoning, two tool
 * calls with results, text in two pieces and two usage reports. The tests can therefore compare
 * the exact event text each route makes from the same run. Capture collects what a Response's
 * Stream function writes, and Streamed runs that function once. Blocking answers are checked the
 * same way through Body and headers.
 */
#include <gtest/gtest.h>

#include "handler/handler.h"
#include "navri/build_info.h"
#include "support/log_capture.h"
#include "support/memory_double.h"

// The streamed /api/chat events and the OpenAI-compatible routes, with a
// runner that reports a scripted run.
namespace navri::handler {
namespace {

using namespace std::chrono_literals;

// A BodyWriter that keeps every write and always reports success, so a stream is never cut short.
class Capture : public BodyWriter {
 public:
  bool Write(std::string_view data) override {
    out += data;
    return true;
  }
  std::string out;
};

// A run that thinks, reads a file, fails a command and answers, over two model calls.
void Report(const RunEvents& ev) {
  // The helpers skip any callback the router left unset.
  auto delta = [&](std::string text, bool reasoning) {
    if (ev.OnDelta) ev.OnDelta({std::move(text), reasoning});
  };
  auto usage = [&](provider::Usage u) {
    if (ev.OnUsage) ev.OnUsage(u);
  };
  delta("Let me look.", true);
  // The two usage reports add up to the totals checked later: 10+20=30 prompt, 5+7=12 completion,
  // 15+27=42 total.
  usage({10, 5, 15});
  if (ev.OnToolCall) ev.OnToolCall({"read", R"({"path":"main.go"})", "read main.go"});
  // 350 µs shows up as duration_ms 0 and as "350µs" in reasoning text. The failed exec's 1500 ms
  // shows up as 1500 and "1.5s".
  if (ev.OnToolResult) ev.OnToolResult({"read", false, 350us, "package main\nfunc main() {}"});
  // The fourth field appears as the tool_call event's "preview". The read call leaves it out, so
  // its preview is empty.
  if (ev.OnToolCall) ev.OnToolCall({"exec", R"({"command":"go vet"})", "exec go vet", "go vet"});
  if (ev.OnToolResult) ev.OnToolResult({"exec", true, 1500ms, "exit status 1\nmore"});
  delta("It prints ", false);
  delta("hi.", false);
  usage({20, 7, 27});
}

struct Fixture {
  testing::LogCapture logs;
  std::shared_ptr<session::Store> store =
      std::make_shared<session::Store>([] { return std::make_shared<testing::MemoryDouble>(); });
  std::vector<std::string> seen;  // "<messages in memory before>:<message>"
  Result<std::string> answer = std::string("It prints hi.");

  std::unique_ptr<Router> Make(Options opts = {}) {
    // ModelName is always set, so /v1/models can report "qwen3-coder" in its metadata.
    opts.ModelName = "qwen3-coder";
    return New(
        [this](const Context&, memory::Memory& mem, std::string_view msg, const RunEvents* ev) -> Result<std::string> {
          seen.push_back(std::to_string(mem.Messages().size()) + ":" + std::string(msg));
          // The run is reported only when the router supplies events. The appended exchange is the
          // same either way.
          if (ev != nullptr) Report(*ev);
          if (answer) {
            mem.Append({.Role = "user", .Content = std::string(msg)});
            mem.Append({.Role = "assistant", .Content = *answer});
          }
          return answer;
        },
        store, logs.Logger(), std::move(opts));
  }
};

Request Make(std::string target, std::string body, std::vector<std::pair<std::string, std::string>> headers = {}) {
  Request r{.Method = "POST", .Target = std::move(target), .Body = std::move(body)};
  for (auto& [k, v] : headers) http::SetHeader(r.Headers, k, v);
  return r;
}

// Returns an empty string for a response that has no stream.
std::string Streamed(const Response& r) {
  Capture out;
  if (r.Stream) r.Stream(out);
  return out.out;
}

TEST(ChatEventsTest, TheRunAsEvents) {
  Fixture f;
  // KeepAliveEvery is copied into the response along with the keep-alive comment text.
  auto router = f.Make({.KeepAliveEvery = 7s});
  // The order is start with the session id, then each run event as it happens, then the final
  // answer, then end. A tool result's status is "ok" or "error", taken from its flag.
  const std::string want =
      "event: start\ndata: {\"session_id\":\"s1\"}\n\n"
      "event: reasoning\ndata: {\"text\":\"Let me look.\"}\n\n"
      "event: tool_call\ndata: {\"name\":\"read\",\"arguments\":\"{\\\"path\\\":\\\"main.go\\\"}\",\"label\":\"read "
      "main.go\",\"preview\":\"\"}\n\n"
      "event: tool_result\ndata: {\"name\":\"read\",\"status\":\"ok\",\"duration_ms\":0,\"preview\":\"package "
      "main\\nfunc main() {}\"}\n\n"
      "event: tool_call\ndata: {\"name\":\"exec\",\"arguments\":\"{\\\"command\\\":\\\"go vet\\\"}\",\"label\":\"exec "
      "go vet\",\"preview\":\"go vet\"}\n\n"
      "event: tool_result\ndata: {\"name\":\"exec\",\"status\":\"error\",\"duration_ms\":1500,\"preview\":\"exit "
      "status 1\\nmore\"}\n\n"
      "event: text\ndata: {\"text\":\"It prints \"}\n\n"
      "event: text\ndata: {\"text\":\"hi.\"}\n\n"
      "event: answer\ndata: {\"response\":\"It prints hi.\"}\n\n"
      "event: end\ndata: {}\n\n";
  struct Case {
    std::string name;
    Request req;
  };
  // A stream is requested either by "stream":true in the body or by an Accept header of
  // text/event-stream.
  const Case cases[] = {
      {"stream member", Make("/api/chat", R"({"message":"what does it print?","stream":true})", {{"X-Session-ID", "s1"}})},
      {"accept header",
       Make("/api/chat", R"({"message":"what does it print?"})",
            {{"X-Session-ID", "s1"}, {"Accept", "text/event-stream"}})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Response r = router->Serve(Context::Background(), c.req);
    ASSERT_EQ(r.Status, 200) << r.Body;
    EXPECT_EQ(http::GetHeader(r.Headers, "Content-Type"), "text/event-stream");
    EXPECT_EQ(http::GetHeader(r.Headers, "X-Session-ID"), "s1");
    EXPECT_EQ(r.KeepAlive, ": keep-alive\n\n");
    EXPECT_EQ(r.KeepAliveEvery, 7s);
    EXPECT_EQ(Streamed(r), want);
  }
  // Without stream the answer is what it always was.
  Response plain = router->Serve(Context::Background(), Make("/api/chat", R"({"message":"again","stream":false})"));
  EXPECT_FALSE(plain.Stream);
  EXPECT_EQ(plain.Body, "{\"response\":\"It prints hi.\"}\n");
}

TEST(ChatEventsTest, FailureIsAnErrorEventThenEnd) {
  Fixture f;
  f.answer = Fail(Error("provider chat: boom"));
  auto router = f.Make();
  Response r = router->Serve(Context::Background(), Make("/api/chat", R"({"message":"hi","stream":true})"));
  std::string got = Streamed(r);
  // A failed run still closes the stream: an error event, then end.
  EXPECT_TRUE(got.ends_with("event: error\ndata: {\"error\":\"agent error: provider chat: boom\"}\n\n"
                            "event: end\ndata: {}\n\n"))
      << got;
  // Bad requests are still answered before any stream starts.
  Response bad = router->Serve(Context::Background(), Make("/api/chat", R"({"stream":true})"));
  EXPECT_EQ(bad.Status, 400);
  EXPECT_FALSE(bad.Stream);
}

TEST(CompletionsTest, RequestsItRefuses) {
  Fixture f;
  auto router = f.Make({.APIToken = "tok"});
  const std::string auth = "Bearer tok";
  struct Case {
    std::string name, body, auth;
    int status;
    std::string want;
  };
  // Every refusal uses the OpenAI error object form. param names the offending field. "no user
  // text" holds a user message whose content array has no text parts.
  const Case cases[] = {
      {"no token", R"({"messages":[{"role":"user","content":"hi"}]})", "", 401,
       R"({"error":{"code":"invalid_api_key","message":"invalid or missing API token","param":null,"type":"invalid_request_error"}})"},
      {"tools of its own", R"({"messages":[{"role":"user","content":"hi"}],"tools":[{"type":"function"}]})", auth, 400,
       R"({"error":{"code":null,"message":"navri runs its own tools: a request may not carry tools","param":"tools","type":"invalid_request_error"}})"},
      {"not JSON", "{", auth, 400,
       R"({"error":{"code":null,"message":"invalid request body: expected a JSON object","param":null,"type":"invalid_request_error"}})"},
      {"no messages", R"({"model":"navri"})", auth, 400,
       R"({"error":{"code":null,"message":"messages must be an array of messages","param":"messages","type":"invalid_request_error"}})"},
      {"no user text", R"({"messages":[{"role":"system","content":"be brief"},{"role":"user","content":[]}]})", auth,
       400,
       R"({"error":{"code":null,"message":"messages must hold a user message with text","param":"messages","type":"invalid_request_error"}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::pair<std::string, std::string>> headers;
    if (!c.auth.empty()) headers.emplace_back("Authorization", c.auth);
    Response r = router->Serve(Context::Background(), Make("/v1/chat/completions", c.body, headers));
    EXPECT_EQ(r.Status, c.status);
    EXPECT_EQ(r.Body, c.want + "\n");
    EXPECT_FALSE(r.Stream);
  }
  // No refused request reaches the runner.
  EXPECT_TRUE(f.seen.empty());
  // An unauthenticated body gets the token refusal with WWW-Authenticate, which shows that auth is
  // checked before the body is read.
  Response r = router->Serve(Context::Background(), Make("/v1/chat/completions", "{}"));
  EXPECT_EQ(http::GetHeader(r.Headers, "WWW-Authenticate"), "Bearer");
}

// The client's earlier messages are its copy of the conversation: only the
// last user message runs, in the session's own memory. The session comes
// from the header, else from "user".
TEST(CompletionsTest, BlockingAnswerAndSessions) {
  Fixture f;
  auto router = f.Make();
  // The last user message has text parts joined by a newline, and the image part is dropped,
  // giving "what does\nit print?". The earlier messages are not sent to the runner.
  const std::string body =
      R"({"model":"anything","user":"alice","messages":[{"role":"user","content":"old"},{"role":"assistant","content":"x"},)"
      R"({"role":"user","content":[{"type":"text","text":"what does"},{"type":"image_url"},{"type":"text","text":"it print?"}]}]})";
  Response r = router->Serve(Context::Background(), Make("/v1/chat/completions", body));
  ASSERT_EQ(r.Status, 200) << r.Body;
  EXPECT_EQ(http::GetHeader(r.Headers, "X-Session-ID"), "alice");
  Json j = Json::parse(r.Body);
  EXPECT_TRUE(j["id"].get<std::string>().starts_with("chatcmpl-"));
  EXPECT_EQ(j["object"], "chat.completion");
  // The reply names the model "navri" whatever the request asked for.
  EXPECT_EQ(j["model"], "navri");
  EXPECT_EQ(j["choices"][0]["message"]["content"], "It prints hi.");
  EXPECT_EQ(j["choices"][0]["message"]["role"], "assistant");
  // Reasoning text is followed by one line per tool call, marked with ●, and one per result,
  // marked with ✓ or ✗. A failed result adds the first line of its output.
  EXPECT_EQ(j["choices"][0]["message"]["reasoning_content"],
            "Let me look.\n● read main.go\n  ✓ 350µs\n● exec go vet\n  ✗ 1.5s: exit status 1\n");
  EXPECT_EQ(j["choices"][0]["finish_reason"], "stop");
  EXPECT_EQ(j["usage"], (Json{{"prompt_tokens", 30}, {"completion_tokens", 12}, {"total_tokens", 42}}));

  // The header wins over "user"; a request without either gets a new session.
  (void)router->Serve(Context::Background(), Make("/v1/chat/completions", body, {{"X-Session-ID", "alice"}}));
  (void)router->Serve(Context::Background(), Make("/v1/chat/completions", body, {{"X-Session-ID", "bob"}}));
  Response fresh = router->Serve(Context::Background(),
                                 Make("/v1/chat/completions", R"({"messages":[{"role":"user","content":"hi"}]})"));
  EXPECT_EQ(http::GetHeader(fresh.Headers, "X-Session-ID").size(), 32u);
  EXPECT_EQ(f.seen, (std::vector<std::string>{"0:what does\nit print?", "2:what does\nit print?",
                                               "0:what does\nit print?", "0:hi"}));

  f.answer = Fail(Error("provider chat: boom"));
  Response failed = router->Serve(Context::Background(), Make("/v1/chat/completions", body));
  EXPECT_EQ(failed.Status, 500);
  // A run failure is 500 with type server_error.
  EXPECT_EQ(failed.Body,
            R"({"error":{"code":null,"message":"agent error: provider chat: boom","param":null,"type":"server_error"}})"
            "\n");
}

// chat.completion.chunk events as a model would send them, tool activity as
// reasoning, the usage chunk when asked for, then [DONE].
TEST(CompletionsTest, StreamedChunks) {
  Fixture f;
  auto router = f.Make();
  // include_usage asks for one final chunk that carries only the usage totals.
  Response r = router->Serve(
      Context::Background(),
      Make("/v1/chat/completions",
           R"({"stream":true,"stream_options":{"include_usage":true},"messages":[{"role":"user","content":"hi"}]})"));
  ASSERT_TRUE(r.Stream);
  EXPECT_EQ(http::GetHeader(r.Headers, "Content-Type"), "text/event-stream");
  EXPECT_EQ(http::GetHeader(r.Headers, "X-Session-ID").size(), 32u);
  std::string got = Streamed(r);
  ASSERT_TRUE(got.ends_with("data: [DONE]\n\n")) << got;
  std::vector<Json> chunks;
  // Each "data: {" payload is parsed, and at+6 skips the "data: " prefix. The closing "[DONE]"
  // does not start with "{", so it is skipped.
  for (size_t at = 0; (at = got.find("data: {", at)) != std::string::npos;) {
    size_t end = got.find("\n\n", at);
    chunks.push_back(Json::parse(got.substr(at + 6, end - at - 6)));
    at = end;
  }
  std::vector<std::string> deltas;
  for (const auto& c : chunks) {
    EXPECT_EQ(c["object"], "chat.completion.chunk");
    EXPECT_EQ(c["id"], chunks[0]["id"]);
    EXPECT_EQ(c["model"], "navri");
    // The usage chunk has an empty choices array. Every other chunk carries usage as an explicit
    // null.
    if (c["choices"].empty()) continue;
    EXPECT_TRUE(c.contains("usage") && c["usage"].is_null());
    deltas.push_back(c["choices"][0]["delta"].dump() + " " + c["choices"][0]["finish_reason"].dump());
  }
  // The first chunk opens the assistant role with empty content. Tool activity arrives as
  // reasoning_content, one line per call and one per result. The last choice chunk has an empty
  // delta and finish_reason "stop".
  EXPECT_EQ(deltas, (std::vector<std::string>{
                        R"({"content":"","role":"assistant"} null)",
                        R"({"reasoning_content":"Let me look."} null)",
                        R"({"reasoning_content":"\n● read main.go\n"} null)",
                        R"({"reasoning_content":"  ✓ 350µs\n"} null)",
                        R"({"reasoning_content":"● exec go vet\n"} null)",
                        R"({"reasoning_content":"  ✗ 1.5s: exit status 1\n"} null)",
                        R"({"content":"It prints "} null)",
                        R"({"content":"hi."} null)",
                        R"({} "stop")",
                    }));
  EXPECT_EQ(chunks.back()["usage"], (Json{{"prompt_tokens", 30}, {"completion_tokens", 12}, {"total_tokens", 42}}));
  EXPECT_TRUE(chunks.back()["choices"].empty());

  // A failed streamed run ends with an error data line and then [DONE].
  f.answer = Fail(Error("provider chat: boom"));
  std::string failed = Streamed(router->Serve(
      Context::Background(), Make("/v1/chat/completions", R"({"stream":true,"messages":[{"role":"user","content":"hi"}]})")));
  EXPECT_TRUE(failed.ends_with(
      "data: {\"error\":{\"code\":null,\"message\":\"agent error: provider chat: boom\",\"param\":null,\"type\":"
      "\"server_error\"}}\n\ndata: [DONE]\n\n"))
      << failed;
}

TEST(CompletionsTest, ModelsAndRefusals) {
  Fixture f;
  auto router = f.Make();
  Response models = router->Serve(Context::Background(), {.Method = "GET", .Target = "/v1/models"});
  ASSERT_EQ(models.Status, 200);
  Json j = Json::parse(models.Body);
  ASSERT_EQ(j["data"].size(), 1u);
  EXPECT_EQ(j["object"], "list");
  EXPECT_EQ(j["data"][0]["id"], "navri");
  EXPECT_EQ(j["data"][0]["object"], "model");
  EXPECT_EQ(j["data"][0]["metadata"]["model"], "qwen3-coder");
  EXPECT_EQ(j["data"][0]["metadata"]["version"], build::kVersion);
  EXPECT_EQ(router->Serve(Context::Background(), {.Method = "POST", .Target = "/v1/models"}).Status, 405);
  EXPECT_EQ(router->Serve(Context::Background(), {.Method = "GET", .Target = "/v1/chat/completions"}).Status, 405);

  // Refuse picks the error format from the target: the OpenAI form for /v1 paths, the plain
  // {"error":...} form otherwise.
  EXPECT_EQ(Router::Refuse({.Target = "/v1/chat/completions"}, 503, "server busy").Body,
            R"({"error":{"code":null,"message":"server busy","param":null,"type":"server_error"}})"
            "\n");
  EXPECT_EQ(Router::Refuse({.Target = "/api/chat"}, 503, "server busy").Body, "{\"error\":\"server busy\"}\n");
  // A completions POST counts as long-running, while listing models does not.
  EXPECT_TRUE(Router::IsLongRunning({.Method = "POST", .Target = "/v1/chat/completions"}));
  EXPECT_FALSE(Router::IsLongRunning({.Method = "GET", .Target = "/v1/models"}));
}

}  // namespace
}  // namespace navri::handler
