/*
 * Maps the service's HTTP requests to responses without depending on the server that carries them.
 * Serve first refuses requests that carry this service's own loop marker. It then dispatches by
 * path to health, readiness, metrics, the two chat routes, the sessions routes and the model list,
 * checking the method and, where needed, the bearer token. A chat request is parsed, its session
 * is found or created in the store, and the runner is called through Run, which waits for the
 * session's turn and shapes errors. A streamed chat returns a body function that sends each run
 * event as it comes.
 */
#include "handler/handler.h"

#include <sstream>

#include "base/loop_marker.h"
#include "base/request_id.h"
#include "base/text.h"
#include "handler/wire.h"

namespace navri::handler {

namespace {

using wire::ErrorJSON;
using wire::kSessionHeader;

// The nosniff header keeps browsers on the declared text type instead of guessing another.
Response Text(int status, std::string body) {
  Response r;
  r.Status = status;
  http::SetHeader(r.Headers, "Content-Type", "text/plain; charset=utf-8");
  http::SetHeader(r.Headers, "X-Content-Type-Options", "nosniff");
  r.Body = std::move(body);
  return r;
}

// A 405 answer lists the methods the route accepts in Allow.
Response NotAllowed(std::string allow) {
  Response r = Text(405, "Method Not Allowed\n");
  http::SetHeader(r.Headers, "Allow", std::move(allow));
  return r;
}

// WWW-Authenticate names Bearer as the scheme the 401 expects.
Response Unauthorized() {
  Response r = ErrorJSON(401, "unauthorized");
  http::SetHeader(r.Headers, "WWW-Authenticate", "Bearer");
  return r;
}

// Errors on these routes take the OpenAI shape (see Refuse).
bool IsOpenAIRoute(std::string_view path) { return path.starts_with("/v1/"); }

// The chat request of /api/chat: the message, and whether events are asked for.
struct ChatRequest {
  std::string message;
  bool stream = false;
};

// One JSON value is read; what follows it is ignored. The error is the answer to give.
Result<ChatRequest> ParseChat(const Request& req) {
  Json body;
  try {
    std::istringstream in(req.Body);
    in >> body;
  } catch (const std::exception&) {
    // Any exception while parsing, not only a syntax error, becomes the 400 message "invalid
    // request body".
    return Fail(Error("invalid request body"));
  }
  ChatRequest out;
  if (body.is_object()) {
    auto it = body.find("message");
    // A null or missing message is left empty and fails below as "message is required"; a number,
    // array or object is invalid.
    if (it != body.end() && !it->is_null()) {
      if (!it->is_string()) return Fail(Error("invalid request body"));
      out.message = it->get<std::string>();
    }
    auto s = body.find("stream");
    // Only a JSON true turns streaming on; the string "true" or the number 1 leaves it off.
    out.stream = s != body.end() && s->is_boolean() && s->get<bool>();
  } else if (!body.is_null()) {
    return Fail(Error("invalid request body"));
  }
  if (out.message.empty()) return Fail(Error("message is required"));
  // An Accept header containing text/event-stream also asks for events, even when the body says
  // "stream": false.
  out.stream = out.stream || text::Contains(http::GetHeader(req.Headers, "Accept"), "text/event-stream");
  return out;
}

// Truncates to whole milliseconds, so 1.9 ms gives 1.
int64_t Millis(Duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); }

}  // namespace

Response WriteJSON(int status, const Json& value) {
  Response r;
  r.Status = status;
  http::SetHeader(r.Headers, "Content-Type", "application/json");
  r.Body = DumpJSON(value, {.escape_html = true});
  // /health removes this line feed to answer exactly {"status":"ok"}.
  r.Body += '\n';
  return r;
}

Router::Router(ChatRunner runner, std::shared_ptr<session::Store> store, log::Logger logger, Options opts)
    : runner_(std::move(runner)), store_(std::move(store)), logger_(std::move(logger)), opts_(std::move(opts)) {}

bool Router::IsLongRunning(const Request& req) {
  std::string_view path = wire::PathOf(req.Target);
  // Only POSTs count; any other method on these paths gets a quick 405 from Serve.
  return req.Method == "POST" && (path == "/api/chat" || path == "/v1/chat/completions");
}

Response Router::Refuse(const Request& req, int status, std::string_view message) {
  if (!IsOpenAIRoute(wire::PathOf(req.Target))) return ErrorJSON(status, message);
  // A status of 500 or more is typed server_error and any lower one invalid_request_error; other
  // routes get the plain error JSON.
  std::string_view type = status >= 500 ? "server_error" : "invalid_request_error";
  return wire::OpenAIError(status, message, type);
}

Response Router::Serve(const Context& ctx, const Request& req) const {
  std::string_view path = wire::PathOf(req.Target);
  // Our own model request came back: the model URL points at this service.
  if (http::GetHeader(req.Headers, kLoopHeader) == LoopMarker()) {
    return Refuse(req, 508, "loop detected: this request came from this navri service itself; its --llm-base-url "
                            "points at its own address instead of the model server");
  }
  if (path == "/health") {
    if (req.Method != "GET" && req.Method != "HEAD") return NotAllowed("GET, HEAD");
    Response r = WriteJSON(200, Json{{"status", "ok"}});
    r.Body.pop_back();  // exactly {"status":"ok"}, as probes compare it
    return r;
  }
  if (path == "/ready") return Ready(ctx, req);
  // Without a Metrics object this path falls through to the 404 at the end.
  if (path == "/metrics" && opts_.Metrics) return Metrics(req);
  if (path == "/api/chat") {
    if (req.Method != "POST") return NotAllowed("POST");
    return Chat(ctx, req);
  }
  if (path == "/v1/chat/completions") {
    if (req.Method != "POST") return NotAllowed("POST");
    return Completions(ctx, req);
  }
  // The collection path and any id under it both go to Sessions, which is handed the path to tell
  // them apart.
  if (path == "/api/sessions" || path.starts_with("/api/sessions/")) return Sessions(ctx, req, path);
  if (path == "/v1/models") {
    if (req.Method != "GET" && req.Method != "HEAD") return NotAllowed("GET, HEAD");
    return Models(req);
  }
  return Text(404, "404 page not found\n");
}

// Open like /health: probes of an orchestrator carry no token, and the
// answer names only what is missing, never data.
Response Router::Ready(const Context& ctx, const Request& req) const {
  if (req.Method != "GET" && req.Method != "HEAD") return NotAllowed("GET, HEAD");
  // Without a Missing function the service always counts as ready.
  std::vector<std::string> missing = opts_.Missing ? opts_.Missing(ctx) : std::vector<std::string>{};
  if (missing.empty()) return WriteJSON(200, Json{{"status", "ready"}});
  return WriteJSON(503, Json{{"status", "not ready"}, {"missing", missing}});
}

Response Router::Metrics(const Request& req) const {
  if (req.Method != "GET" && req.Method != "HEAD") return NotAllowed("GET, HEAD");
  if (!Authorized(req)) return Unauthorized();
  // Gauges are read on each request; without a function a default Gauges is shown.
  Response r = Text(200, opts_.Metrics->Text(opts_.Gauges ? opts_.Gauges() : metrics::Gauges{}));
  // Replaces the plain type set by Text with the versioned text format that metric scrapers read.
  http::SetHeader(r.Headers, "Content-Type", "text/plain; version=0.0.4; charset=utf-8");
  return r;
}

metrics::Route RouteOf(std::string_view target) {
  using metrics::Route;
  std::string_view path = wire::PathOf(target);
  // Exact paths are tried first; then /api/sessions/abc counts under kSessions and any unknown
  // path under kOther, so unknown paths share one label.
  static constexpr std::pair<std::string_view, Route> kRoutes[] = {
      {"/health", Route::kHealth},          {"/ready", Route::kReady},     {"/metrics", Route::kMetrics},
      {"/api/chat", Route::kChat},          {"/v1/chat/completions", Route::kCompletions},
      {"/v1/models", Route::kModels},       {"/api/sessions", Route::kSessions},
  };
  for (const auto& [name, route] : kRoutes) {
    if (path == name) return route;
  }
  if (path.starts_with("/api/sessions/")) return Route::kSessions;
  return Route::kOther;
}

bool Router::Authorized(const Request& req) const {
  // With no token configured every request passes; otherwise the bearer token must match.
  return opts_.APIToken.empty() || wire::BearerMatches(req, opts_.APIToken);
}

Result<std::string> Router::Run(const Context& ctx, session::Session& session, const std::string& message,
                                const RunEvents* events) const {
  auto answer = [&]() -> Result<std::string> {
    // Acquire waits until no other run holds the session's memory, so two requests on one session
    // never run together; a save error is reported only when the run itself succeeded.
    auto turn = session.Acquire(ctx);
    if (!turn) return Fail(turn.error());
    auto a = runner_(ctx, session.Memory(), message, events);
    // An answer that could not be saved would be lost to the next request.
    if (auto lost = session.SaveError(); lost && a) return Fail(lost->Wrap("save conversation"));
    return a;
  }();
  if (answer) return answer;
  // A model server's error page can be megabytes: the log and the client get its start.
  std::string why = text::CutNoted(answer.error().Message(), wire::kMaxErrorText);
  logger_.Error("agent run failed", {{"request_id", request_id::Of(ctx)}, {"error", why}});
  // The store's errors are short; kept whole, their type gives the status.
  if (answer.error().As<store::UnavailableError>() != nullptr) return Fail(answer.error());
  // Any other error keeps only the cut message, so its type is gone and StatusOf maps it to 500.
  return Fail(Error(why));
}

// Only a store error passed whole through Run can still give 503 here.
int StatusOf(const Error& err) { return err.As<store::UnavailableError>() != nullptr ? 503 : 500; }

Response Router::Chat(const Context& ctx, const Request& req) const {
  if (!Authorized(req)) return Unauthorized();
  auto chat = ParseChat(req);
  // The parse error's message, for example "message is required", becomes the body of the 400.
  if (!chat) return ErrorJSON(400, chat.error().Message());

  // The store looks up or creates the session from the header's value; the id it returns is sent
  // back on both the plain and the streamed answer.
  auto got = store_->GetOrCreate(http::GetHeader(req.Headers, kSessionHeader));
  if (!got) {
    logger_.Error("agent run failed", {{"request_id", req.RequestID}, {"error", got.error()}});
    // A store failure at this point always gives 500; StatusOf is not consulted.
    return ErrorJSON(500, "agent error: " + got.error().Message());
  }
  auto& [id, session] = *got;
  logger_.Info("chat request", {{"request_id", req.RequestID}, {"session_id", id}, {"message", chat->message}});
  // A streamed run starts only when the server calls the returned body function, after the head
  // with the session id has gone out.
  if (chat->stream) return ChatEvents(ctx, id, session, std::move(chat->message));

  auto answer = Run(ctx, *session, chat->message, nullptr);
  if (!answer) return ErrorJSON(StatusOf(answer.error()), "agent error: " + answer.error().Message());
  Response r = WriteJSON(200, Json{{"response", *answer}});
  http::SetHeader(r.Headers, kSessionHeader, id);
  return r;
}

// The run as events: start (with the session), reasoning and text as they
// come, each tool call and its result, then the answer or the error, and end.
Response Router::ChatEvents(const Context& ctx, std::string id, std::shared_ptr<session::Session> session,
                            std::string message) const {
  // Captured by value because the function runs after ChatEvents has returned; only the Router is
  // reached through this, so it must outlive the stream.
  auto stream = [this, ctx, id, session, message](BodyWriter& out) {
    auto send = [&out](std::string_view name, const OrderedJson& data) { out.Write(wire::Event(name, data)); };
    send("start", {{"session_id", id}});
    RunEvents events;
    // One per token: written around the quoted text, without a JSON tree.
    events.OnDelta = [&](const provider::ChatDelta& d) {
      out.Write((d.IsReasoning ? "event: reasoning\ndata: {\"text\":" : "event: text\ndata: {\"text\":") +
                JSONQuote(d.Content) + "}\n\n");
    };
    events.OnToolCall = [&](const ToolCallEvent& c) {
      send("tool_call", {{"name", c.Name}, {"arguments", c.Arguments}, {"label", c.Label}, {"preview", c.Preview}});
    };
    events.OnToolResult = [&](const ToolResultEvent& t) {
      send("tool_result", {{"name", t.Name},
                           {"status", t.StatusText()},
                           {"duration_ms", Millis(t.Elapsed)},
                           {"preview", text::CutBytes(t.Content, wire::kPreviewBytes)}});
    };
    // Events are written while the run goes, on its task; the answer or the error comes once it
    // finishes, and "end" is always sent last.
    auto answer = Run(ctx, *session, message, &events);
    if (answer) {
      send("answer", {{"response", *answer}});
    } else {
      // The message here has already been cut by Run to the length clients may see.
      send("error", {{"error", "agent error: " + answer.error().Message()}});
    }
    send("end", OrderedJson::object());
  };
  // A keep-alive comment goes out whenever no event went out for KeepAliveEvery, 15 seconds by
  // default.
  Response r = wire::EventStream(std::move(stream), opts_.KeepAliveEvery);
  http::SetHeader(r.Headers, kSessionHeader, id);
  return r;
}

// With default Options there is no token, so every route is open, and there is no Metrics object,
// so /metrics answers 404.
std::unique_ptr<Router> New(ChatRunner runner, std::shared_ptr<session::Store> store, log::Logger logger, Options opts) {
  return std::make_unique<Router>(std::move(runner), std::move(store), std::move(logger), std::move(opts));
}

}  // namespace navri::handler
