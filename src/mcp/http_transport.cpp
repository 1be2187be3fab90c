#include "mcp/http_transport.h"

#include "base/json.h"
#include "base/text.h"

namespace navri::mcp {

namespace {

using namespace std::chrono_literals;

constexpr size_t kMaxMessageBytes = 64 << 20;
constexpr Duration kDeleteTimeout = 5s;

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
  for (const auto& [k, v] : opts_.headers) http::SetHeader(h, k, v);
  return h;
}

Result<void> HttpTransport::Send(const Context& ctx, const std::string& message, std::optional<int64_t> answer_id) {
  if (closed_) return Fail(Error("connection closed"));
  LinkedContext linked(ctx, life_);
  http::Request req;
  req.method = "POST";
  req.url = opts_.url;
  req.headers = RequestHeaders();
  if (http::GetHeader(req.headers, "Content-Type").empty())
    http::SetHeader(req.headers, "Content-Type", "application/json");
  req.body = message;
  req.redirect_policy = [](const std::string&, int) -> Result<void> { return {}; };
  bool had_session = !http::GetHeader(req.headers, "Mcp-Session-Id").empty();

  int status = 0;
  bool sse = false;
  std::string media;
  std::string body;
  bool answered = false;
  bool too_big = false;
  std::optional<Error> bad;
  SseReader reader(kMaxMessageBytes);

  auto deliver = [&](std::string_view data) {
    auto r = handlers_.on_message(data);
    if (!r) {
      if (!bad) bad = r.error();
      return true;
    }
    if (answer_id && *r == answer_id) {
      answered = true;
      return false;  // our answer is in; the rest of the stream is not ours to wait for
    }
    return true;
  };
  auto on_event = [&](std::string_view event, std::string_view data) {
    if (!event.empty() && event != "message") return true;
    return deliver(data);
  };
  auto on_head = [&](int st, const http::Headers& h) {
    status = st;
    media = MediaType(http::GetHeader(h, "Content-Type"));
    sse = status / 100 == 2 && media == "text/event-stream";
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
    if (sse) {
      auto r = reader.Feed(chunk, on_event);
      if (!r) {
        bad = r.error().Wrap("read event stream");
        return false;
      }
      return *r;
    }
    if (body.size() + chunk.size() > kMaxMessageBytes) {
      too_big = true;
      return false;
    }
    body.append(chunk);
    return true;
  };

  auto res = client_.Stream(linked.ctx(), req, on_head, on_data);
  if (answered) return {};
  if (!res) {
    if (closed_) return Fail(Error("connection closed"));
    if (ctx.Done()) return Fail(ctx.Err());
    return Fail(res.error());
  }
  if (status == 202 || status == 204) return {};
  if (status / 100 != 2) {
    Error err = StatusError(status, body);
    // A session the server no longer knows is gone for good.
    if (status == 404 && had_session) Lost(err.Wrap("session expired"));
    return Fail(err);
  }
  if (too_big) return Fail(Error("response larger than " + std::to_string(kMaxMessageBytes) + " bytes"));
  if (sse) {
    if (!bad) {
      if (auto r = reader.Finish(on_event); !r) bad = r.error().Wrap("read event stream");
    }
    if (answered) return {};
    if (bad) return Fail(*bad);
    return {};
  }
  if (text::TrimSpace(body).empty()) return {};
  if (media != "application/json") return Fail(Error("server answered with content type " + text::Quote(media)));
  deliver(body);
  if (!answered && bad) return Fail(*bad);
  return {};
}

void HttpTransport::Lost(const Error& err) {
  std::call_once(lost_once_, [&] {
    if (handlers_.on_close) handlers_.on_close(err);
  });
}

Result<void> HttpTransport::Close() {
  if (closed_.exchange(true)) return {};
  end_life_();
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
