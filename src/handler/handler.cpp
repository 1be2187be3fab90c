#include "handler/handler.h"

#include <sstream>

#include "base/text.h"

namespace navri::handler {

namespace {

constexpr std::string_view kSessionHeader = "X-Session-ID";
constexpr size_t kMaxErrorText = 4096;

std::string_view PathOf(std::string_view target) {
  auto q = target.find_first_of("?#");
  return q == std::string_view::npos ? target : target.substr(0, q);
}

Response Text(int status, std::string body) {
  Response r;
  r.Status = status;
  http::SetHeader(r.Headers, "Content-Type", "text/plain; charset=utf-8");
  http::SetHeader(r.Headers, "X-Content-Type-Options", "nosniff");
  r.Body = std::move(body);
  return r;
}

Response NotAllowed(std::string allow) {
  Response r = Text(405, "Method Not Allowed\n");
  http::SetHeader(r.Headers, "Allow", std::move(allow));
  return r;
}

Response ErrorJSON(int status, std::string_view message) { return writeJSON(status, Json{{"error", message}}); }

Response Unauthorized() {
  Response r = ErrorJSON(401, "unauthorized");
  http::SetHeader(r.Headers, "WWW-Authenticate", "Bearer");
  return r;
}

// Takes the same time whatever the guess, so timing does not tell how much of it was right.
bool ConstantTimeEqual(std::string_view given, std::string_view expected) {
  size_t diff = given.size() ^ expected.size();
  for (size_t i = 0; i < expected.size(); ++i) {
    unsigned char g = i < given.size() ? static_cast<unsigned char>(given[i]) : 0;
    diff |= g ^ static_cast<unsigned char>(expected[i]);
  }
  return diff == 0;
}

}  // namespace

Response writeJSON(int status, const Json& value) {
  Response r;
  r.Status = status;
  http::SetHeader(r.Headers, "Content-Type", "application/json");
  r.Body = DumpJSON(value, {.escape_html = true});
  r.Body += '\n';
  return r;
}

Router::Router(ChatRunner runner, std::shared_ptr<session::Store> store, log::Logger logger, Options opts)
    : runner_(std::move(runner)), store_(std::move(store)), logger_(std::move(logger)), opts_(std::move(opts)) {}

bool Router::IsLongRunning(const Request& req) { return req.Method == "POST" && PathOf(req.Target) == "/api/chat"; }

Response Router::Refuse(const Request&, int status, std::string_view message) { return ErrorJSON(status, message); }

Response Router::Serve(const Context& ctx, const Request& req) const {
  std::string_view path = PathOf(req.Target);
  if (path == "/health") {
    if (req.Method != "GET" && req.Method != "HEAD") return NotAllowed("GET, HEAD");
    Response r = writeJSON(200, Json{{"status", "ok"}});
    r.Body.pop_back();  // exactly {"status":"ok"}, as probes compare it
    return r;
  }
  if (path == "/api/chat") {
    if (req.Method != "POST") return NotAllowed("POST");
    return Chat(ctx, req);
  }
  return Text(404, "404 page not found\n");
}

// The scheme name is case-insensitive and may be followed by several spaces.
bool Router::Authorized(const Request& req) const {
  if (opts_.APIToken.empty()) return true;
  std::string value = http::GetHeader(req.Headers, "Authorization");
  std::string_view v = value;
  constexpr std::string_view kScheme = "bearer";
  if (v.size() <= kScheme.size() || !text::EqualFold(v.substr(0, kScheme.size()), kScheme) ||
      v[kScheme.size()] != ' ') {
    return ConstantTimeEqual("", opts_.APIToken);
  }
  v.remove_prefix(kScheme.size());
  while (v.starts_with(' ')) v.remove_prefix(1);
  return ConstantTimeEqual(v, opts_.APIToken);
}


Response Router::Chat(const Context& ctx, const Request& req) const {
  if (!Authorized(req)) return Unauthorized();

  // One JSON value is read; what follows it is ignored.
  Json body;
  try {
    std::istringstream in(req.Body);
    in >> body;
  } catch (const std::exception&) {
    return ErrorJSON(400, "invalid request body");
  }
  std::string message;
  if (body.is_object()) {
    auto it = body.find("message");
    if (it != body.end() && !it->is_null()) {
      if (!it->is_string()) return ErrorJSON(400, "invalid request body");
      message = it->get<std::string>();
    }
  } else if (!body.is_null()) {
    return ErrorJSON(400, "invalid request body");
  }
  if (message.empty()) return ErrorJSON(400, "message is required");

  auto got = store_->GetOrCreate(http::GetHeader(req.Headers, kSessionHeader));
  if (!got) {
    logger_.Error("agent run failed", {{"error", got.error()}});
    return ErrorJSON(500, "agent error: " + got.error().Message());
  }
  auto& [id, session] = *got;
  logger_.Info("chat request", {{"session_id", id}, {"message", message}});

  auto answer = [&]() -> Result<std::string> {
    auto turn = session->Acquire(ctx);
    if (!turn) return Fail(turn.error());
    return runner_(ctx, session->Memory(), message);
  }();
  if (!answer) {
    // A model server's error page can be megabytes: the log and the client get its start.
    std::string why = text::CutNoted(answer.error().Message(), kMaxErrorText);
    logger_.Error("agent run failed", {{"error", why}});
    return ErrorJSON(500, "agent error: " + why);
  }
  Response r = writeJSON(200, Json{{"response", *answer}});
  http::SetHeader(r.Headers, kSessionHeader, id);
  return r;
}

std::unique_ptr<Router> New(ChatRunner runner, std::shared_ptr<session::Store> store, log::Logger logger, Options opts) {
  return std::make_unique<Router>(std::move(runner), std::move(store), std::move(logger), std::move(opts));
}

}  // namespace navri::handler
