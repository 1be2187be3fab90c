#include "mcp/http_transport.h"

#include "base/json.h"
#include "base/text.h"

namespace navri::mcp {

namespace {

using namespace std::chrono_literals;

constexpr size_t kMaxMessageBytes = 64 << 20;
constexpr Duration kDeleteTimeout = 5s;
// Sign-in and retries after 401 or 403, per request.
constexpr int kMaxAuthRounds = 3;
// The GET stream is opened again after it ends, until it fails this many times in a row.
constexpr int kMaxListenFailures = 5;
// A server's retry delay is taken up to this long.
constexpr Duration kMaxRetry = 60s;

std::string MediaType(std::string_view content_type) {
  auto semi = content_type.find(';');
  return text::ToLower(text::TrimSpace(content_type.substr(0, semi)));
}

// Session identifiers are visible ASCII; anything else could not be sent back safely.
bool ValidSessionId(std::string_view id) {
  if (id.empty()) return false;
  for (char c : id) {
    if (c < 0x21 || c > 0x7e) return false;
  }
  return true;
}

Error StatusError(int status, std::string_view body) {
  std::string detail;
  if (auto j = ParseJSON(body); j && j->is_object()) {
    if (auto e = j->find("error"); e != j->end() && e->is_object()) detail = GetString(*e, "message");
  }
  if (detail.empty()) detail = std::string(text::TrimSpace(text::CutBytes(body, 200)));
  std::string msg = "server answered status " + std::to_string(status);
  if (!detail.empty()) msg += ": " + detail;
  return Error(msg);
}

}  // namespace

Result<bool> SseReader::Feed(std::string_view chunk, const EventFn& on_event) {
  return lines_.Feed(chunk, [&](std::string_view line) { return Line(line, on_event); });
}

Result<bool> SseReader::Finish(const EventFn& on_event) {
  auto r = lines_.Finish([&](std::string_view line) { return Line(line, on_event); });
  if (!r || !*r) return r;
  return Dispatch(on_event);
}

void SseReader::Restart() {
  lines_ = http::LineSplitter(max_line_);
  event_.clear();
  data_.clear();
  has_data_ = false;
}

bool SseReader::Line(std::string_view line, const EventFn& on_event) {
  if (line.empty()) return Dispatch(on_event);
  if (line.front() == ':') return true;  // a comment, often a keep-alive
  auto colon = line.find(':');
  std::string_view field = line.substr(0, colon);
  std::string_view value = colon == std::string_view::npos ? std::string_view() : line.substr(colon + 1);
  if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
  if (field == "data") {
    if (has_data_) data_.push_back('\n');
    data_.append(value);
    has_data_ = true;
  } else if (field == "event") {
    event_ = std::string(value);
  } else if (field == "id") {
    if (value.find('\0') == std::string_view::npos) last_id_ = std::string(value);
  } else if (field == "retry") {
    if (!value.empty() && value.size() <= 9 && value.find_first_not_of("0123456789") == std::string_view::npos) {
      retry_ = std::chrono::milliseconds(std::stoll(std::string(value)));
    }
  }
  return true;
}

bool SseReader::Dispatch(const EventFn& on_event) {
  bool go_on = true;
  if (has_data_ && !data_.empty()) go_on = on_event(event_, data_);
  data_.clear();
  event_.clear();
  has_data_ = false;
  return go_on;
}

// What one request has read so far.
struct HttpTransport::Reading {
  std::optional<int64_t> answer_id;  // the call whose answer ends the reading; none for what needs no answer
  bool wants_body = true;            // false: a 2xx body is read no further (answers to notifications)
  int status = 0;
  std::string media;
  bool sse = false;
  std::string www_authenticate;
  std::string body;
  bool answered = false;
  bool too_big = false;
  std::optional<Error> bad;
  SseReader reader{kMaxMessageBytes};
  std::function<void()> on_head;  // told once the answer's head is in
};

HttpTransport::HttpTransport(HttpOptions opts) : opts_(std::move(opts)) {
  std::tie(life_, end_life_) = WithCancel(Context::Background());
}

HttpTransport::~HttpTransport() { (void)Close(); }

Result<void> HttpTransport::Start(const Context& ctx, TransportHandlers handlers) {
  if (ctx.Done()) return Fail(ctx.Err());
  handlers_ = std::move(handlers);
  return {};
}

void HttpTransport::SetProtocolVersion(const std::string& version) {
  std::lock_guard lock(mu_);
  protocol_version_ = version;
}

http::Headers HttpTransport::RequestHeaders() const {
  http::Headers h;
  http::SetHeader(h, "Accept", "application/json, text/event-stream");
  {
    std::lock_guard lock(mu_);
    if (!session_id_.empty()) http::SetHeader(h, "Mcp-Session-Id", session_id_);
    if (!protocol_version_.empty()) http::SetHeader(h, "Mcp-Protocol-Version", protocol_version_);
  }
  if (opts_.auth) {
    if (std::string a = opts_.auth->Header(); !a.empty()) http::SetHeader(h, "Authorization", std::move(a));
  }
  for (const auto& [k, v] : opts_.headers) http::SetHeader(h, k, v);
  return h;
}

bool HttpTransport::Deliver(Reading& r, std::string_view data) {
  auto got = handlers_.on_message(data);
  if (!got) {
    if (!r.bad) r.bad = got.error();
    return true;
  }
  if (r.answer_id && *got == r.answer_id) {
    r.answered = true;
    return false;  // our answer is in; the rest of the stream is not ours to wait for
  }
  return true;
}

// One HTTP exchange, its body read into r (event streams delivered as they come).
Result<void> HttpTransport::Exchange(const Context& ctx, http::Request req, Reading& r) {
  req.redirect_policy = [](const std::string&, int) -> Result<void> { return {}; };
  r.status = 0;
  r.body.clear();
  auto on_event = [&](std::string_view event, std::string_view data) {
    if (!event.empty() && event != "message") return true;
    return Deliver(r, data);
  };
  auto on_head = [&](int st, const http::Headers& h) {
    if (r.on_head) r.on_head();
    r.status = st;
    r.media = MediaType(http::GetHeader(h, "Content-Type"));
    r.sse = st / 100 == 2 && r.media == "text/event-stream";
    r.www_authenticate = http::GetHeader(h, "WWW-Authenticate");
    std::string sid = http::GetHeader(h, "Mcp-Session-Id");
    if (sid.empty()) return;
    if (!ValidSessionId(sid)) {
      opts_.logger.Warn("mcp session id ignored", {{"error", "not visible ascii"}});
      return;
    }
    std::lock_guard lock(mu_);
    if (session_id_.empty()) session_id_ = sid;
  };
  auto on_data = [&](std::string_view chunk) {
    if (r.status / 100 == 2 && !r.wants_body) return false;
    if (r.sse) {
      auto fed = r.reader.Feed(chunk, on_event);
      if (!fed) {
        r.bad = fed.error().Wrap("read event stream");
        return false;
      }
      return *fed;
    }
    if (r.body.size() + chunk.size() > kMaxMessageBytes) {
      r.too_big = true;
      return false;
    }
    r.body.append(chunk);
    return true;
  };
  auto res = client_.Stream(ctx, req, on_head, on_data);
  if (r.sse && !r.answered && !r.bad && res) {
    if (auto fin = r.reader.Finish(on_event); !fin) r.bad = fin.error().Wrap("read event stream");
  }
  if (!res && !r.answered) return Fail(res.error());
  return {};
}

// The exchange, signing in again when the server asks for it.
Result<void> HttpTransport::Authorized(const Context& ctx, const http::Request& req, Reading& r) {
  for (int round = 0;; ++round) {
    http::Request attempt = req;
    attempt.headers = RequestHeaders();
    for (const auto& [k, v] : req.headers) http::SetHeader(attempt.headers, k, v);
    if (auto ok = Exchange(ctx, std::move(attempt), r); !ok) return ok;
    if (r.status != 401 && r.status != 403) return {};
    if (!opts_.auth) {
      if (r.status == 403) return {};
      auto node = std::make_shared<AuthRequiredError>();
      node->message = "server requires sign-in (status 401)";
      return Fail(Error(std::shared_ptr<const ErrorNode>(std::move(node))));
    }
    if (round == kMaxAuthRounds) return {};
    auto again = opts_.auth->Challenge(ctx, r.status, r.www_authenticate);
    if (!again) return Fail(again.error());
    if (!*again) return {};
    auto on_head = std::move(r.on_head);
    r = Reading{.answer_id = r.answer_id, .wants_body = r.wants_body};
    r.on_head = std::move(on_head);
  }
}

Result<void> HttpTransport::Send(const Context& ctx, const std::string& message, std::optional<int64_t> answer_id) {
  if (closed_) return Fail(Error("connection closed"));
  LinkedContext linked(ctx, life_);
  http::Request req;
  req.method = "POST";
  req.url = opts_.url;
  http::SetHeader(req.headers, "Content-Type", "application/json");
  req.body = message;
  bool had_session;
  {
    std::lock_guard lock(mu_);
    had_session = !session_id_.empty();
  }
  // What answers a notification or a response is no message of ours: a 2xx body is ignored.
  Reading r{.answer_id = answer_id, .wants_body = answer_id.has_value()};
  auto res = Authorized(linked.ctx(), req, r);
  if (r.answered) return {};
  if (!res) {
    if (closed_) return Fail(Error("connection closed"));
    if (ctx.Done()) return Fail(ctx.Err());
    return Fail(res.error());
  }
  if (r.sse && !r.bad && answer_id && !r.reader.LastEventId().empty()) return Resume(linked.ctx(), r);
  return Finish(r, had_session);
}

Result<void> HttpTransport::Finish(Reading& r, bool had_session) {
  if (r.status == 202 || r.status == 204) return {};
  if (r.status / 100 != 2) {
    Error err = StatusError(r.status, r.body);
    // A session the server no longer knows is gone for good.
    if (r.status == 404 && had_session) Lost(err.Wrap("session expired"));
    return Fail(err);
  }
  if (!r.wants_body) return {};
  if (r.too_big) return Fail(Error("response larger than " + std::to_string(kMaxMessageBytes) + " bytes"));
  if (r.sse) {
    if (r.bad) return Fail(*r.bad);
    return {};
  }
  if (text::TrimSpace(r.body).empty()) return {};
  if (r.media != "application/json") return Fail(Error("server answered with content type " + text::Quote(r.media)));
  Deliver(r, r.body);
  if (!r.answered && r.bad) return Fail(*r.bad);
  return {};
}

// The POST's stream ended before our answer: wait as the server asked, then
// pick the stream up again from its last event, a bounded number of times.
Result<void> HttpTransport::Resume(const Context& ctx, Reading& r) {
  for (int attempt = 0; attempt < kMaxResumes && !r.answered; ++attempt) {
    Duration wait = std::min<Duration>(r.reader.Retry().value_or(kDefaultRetry), kMaxRetry);
    if (ctx.WaitFor(wait)) return Fail(closed_ ? Error("connection closed") : ctx.Err());
    http::Request req;
    req.url = opts_.url;
    http::SetHeader(req.headers, "Accept", "text/event-stream");
    http::SetHeader(req.headers, "Last-Event-ID", r.reader.LastEventId());
    r.status = 0;
    r.sse = false;
    r.reader.Restart();
    auto res = Authorized(ctx, req, r);
    if (r.answered) return {};
    if (!res) return Fail(res.error().Wrap("resume event stream"));
    if (r.status / 100 != 2 || !r.sse) return Fail(StatusError(r.status, r.body).Wrap("resume event stream"));
    if (r.bad) return Fail(*r.bad);
  }
  if (r.answered) return {};
  return Fail(Error("server ended its response without an answer"));
}

void HttpTransport::Initialized() {
  if (closed_ || listener_.joinable()) return;
  listener_ = std::thread([this] { Listen(); });
  // Servers send their questions on this stream, also those about our next call: let it open first.
  auto [ctx, cancel] = WithTimeout(life_, kListenOpenWait);
  (void)listening_.Receive(ctx);
}

// The server's own stream: opened once the session stands, opened again
// (from its last event) whenever it ends, until it fails too often.
void HttpTransport::Listen() {
  Reading r{.answer_id = std::nullopt, .wants_body = true};
  r.on_head = [this] { listening_.TrySend(true); };
  int failures = 0;
  while (!life_.Done() && failures < kMaxListenFailures) {
    http::Request req;
    req.url = opts_.url;
    http::SetHeader(req.headers, "Accept", "text/event-stream");
    if (!r.reader.LastEventId().empty()) http::SetHeader(req.headers, "Last-Event-ID", r.reader.LastEventId());
    r.status = 0;
    r.sse = false;
    r.bad.reset();
    r.reader.Restart();
    auto res = Authorized(life_, req, r);
    listening_.TrySend(true);
    if (life_.Done()) return;
    if (res && r.status == 405) {
      opts_.logger.Debug("mcp server offers no event stream");
      return;
    }
    bool streamed = res && r.sse;
    if (!streamed) {
      ++failures;
      opts_.logger.Debug("mcp event stream failed",
                         {{"error", res ? StatusError(r.status, r.body).Message() : res.error().Message()}});
    } else {
      failures = 0;
    }
    Duration wait = std::min<Duration>(r.reader.Retry().value_or(kDefaultRetry), kMaxRetry);
    if (life_.WaitFor(streamed ? wait : wait * (1 << failures))) return;
  }
}

void HttpTransport::Lost(const Error& err) {
  std::call_once(lost_once_, [&] {
    if (handlers_.on_close) handlers_.on_close(err);
  });
}

Result<void> HttpTransport::Close() {
  if (closed_.exchange(true)) return {};
  end_life_();
  if (listener_.joinable()) listener_.join();
  std::string sid;
  {
    std::lock_guard lock(mu_);
    sid = session_id_;
  }
  Result<void> result;
  if (!sid.empty()) {
    http::Request req;
    req.method = "DELETE";
    req.url = opts_.url;
    req.headers = RequestHeaders();
    auto [ctx, cancel] = WithTimeout(Context::Background(), kDeleteTimeout);
    auto r = client_.Do(ctx, req);
    cancel();
    if (!r) {
      result = Fail(r.error().Wrap("delete session"));
    } else if (r->status / 100 != 2 && r->status != 404 && r->status != 405) {
      // 405: the server does not let clients end sessions; 404: it already forgot this one.
      result = Fail(StatusError(r->status, r->body).Wrap("delete session"));
    }
  }
  Lost(Error("connection closed"));
  return result;
}

}  // namespace navri::mcp
