#include "provider/httpapi/endpoint.h"

#include <algorithm>
#include <memory>

#include "base/curl_api.h"
#include "base/loop_marker.h"
#include "base/request_id.h"
#include "base/text.h"
#include "provider/httpapi/httpapi.h"
#include "provider/httpapi/limits.h"

namespace navri::provider::httpapi {

namespace {

const ExtraHeaders kNoHeaders;

// The status of an answer whose head has arrived, and the error of its transfer.
struct Transfer {
  bool head = false;
  int status = 0;
  std::string contentType;
  std::string body;  // one byte past the limit at most, which shows it was passed
  Error err;

  // An error body as it may be reported: its start, marked when cut.
  std::string ErrorBody() const { return text::CutNoted(body, kMaxErrorBody); }
};

// How much of an unexpected body an error quotes.
constexpr size_t kBodyStart = 200;

enum class Media { kNone, kJSON, kEvents, kOther };

Media Classify(std::string_view content_type) {
  std::string type = text::ToLower(text::TrimSpace(content_type.substr(0, content_type.find(';'))));
  if (type.empty()) return Media::kNone;
  if (type == "text/event-stream") return Media::kEvents;
  if (type == "application/json" || type.ends_with("+json")) return Media::kJSON;
  return Media::kOther;
}

Error UnexpectedType(int status, std::string_view content_type, std::string_view body) {
  return Errorf("unexpected response: status {}, content type {}, body {}", status, text::Quote(content_type),
                text::Quote(text::CutBytes(text::TrimSpace(body), kBodyStart)));
}

// Appends data to body until it holds one byte more than limit; false then.
bool Collect(std::string& body, std::string_view data, size_t limit) {
  body.append(data.substr(0, std::min(data.size(), limit + 1 - body.size())));
  return body.size() <= limit;
}

// Reads the whole answer: at most limit bytes of a 200 body, and of any other
// only the start that an error report can use.
Transfer Run(const Context& ctx, const http::Client& client, const http::Request& req, size_t limit) {
  Transfer t;
  auto r = client.Stream(
      ctx, req,
      [&](int status, const http::Headers& headers) {
        t.head = true;
        t.status = status;
        t.contentType = http::GetHeader(headers, "Content-Type");
      },
      [&](std::string_view data) { return Collect(t.body, data, t.status == 200 ? limit : kMaxErrorBody); });
  if (!r) {
    t.err = r.error();
  } else if (!t.head) {
    t.head = true;
    t.status = r->status;
  }
  return t;
}

// The run's request id goes along, so the model server's log can be read beside ours.
http::Request NewRequest(const Context& ctx, const Settings& s, std::string method, std::string_view path,
                         std::string body) {
  http::Request req;
  req.method = std::move(method);
  req.url = s.BaseURL + std::string(path);
  if (!body.empty()) http::SetHeader(req.headers, "Content-Type", "application/json");
  SetHeaders(req.headers, s.APIKey, s.Extra());
  if (std::string id = request_id::Of(ctx); !id.empty()) http::SetHeader(req.headers, request_id::kHeader, id);
  req.body = std::move(body);
  http::FollowAPIRedirects(req);
  return req;
}

}  // namespace

const ExtraHeaders& Settings::Extra() const { return Headers ? *Headers : kNoHeaders; }

Option WithAPIKey(std::string key) {
  return [key = std::move(key)](Settings& s) { s.APIKey = key; };
}
Option WithModel(std::string model) {
  return [model = std::move(model)](Settings& s) { s.Model = model; };
}
Option WithExtraHeaders(ExtraHeadersPtr headers) {
  return [headers = std::move(headers)](Settings& s) { s.Headers = headers; };
}

Settings MakeSettings(std::string base_url, const std::vector<Option>& options) {
  Settings s;
  s.BaseURL = std::move(base_url);
  for (const auto& o : options) {
    if (o) o(s);
  }
  return s;
}

void SetHeaders(http::Headers& h, const std::string& api_key, const ExtraHeaders& extra) {
  if (!api_key.empty()) http::SetHeader(h, "Authorization", "Bearer " + api_key);
  for (const auto& [name, value] : extra) http::SetHeader(h, name, value);
  http::SetHeader(h, kLoopHeader, LoopMarker());
}

Result<void> CheckURL(const std::string& url) {
  if (!http::NeedsCurl(url)) return {};  // a plain http URL, checked without loading libcurl
  auto loaded = curlapi::Get();
  if (!loaded) return Fail(loaded.error().Wrap("create request"));
  const curlapi::Api& api = **loaded;
  std::unique_ptr<CURLU, void (*)(CURLU*)> u(api.url(), api.url_cleanup);
  if (!u) return Fail(Error("create request: out of memory"));
  CURLUcode rc = api.url_set(u.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc != CURLUE_OK) {
    return Fail(Errorf("create request: parse {}: {}", JSONQuote(url), api.url_strerror(rc)));
  }
  return {};
}

Result<Body> PostJSON(const Context& ctx, const Settings& s, std::string_view path, std::string body) {
  http::Request req = NewRequest(ctx, s, "POST", path, std::move(body));
  if (auto ok = CheckURL(req.url); !ok) return Fail(ok.error());
  Transfer t = Run(ctx, s.HTTP, req, kMaxAnswerBody);
  if (!t.head) return Fail(t.err.Wrap("http request"));
  if (t.err) return Fail(t.err.Wrap("read response"));
  if (t.status != 200) return Fail(ParseAPIError(t.status, t.ErrorBody()));
  if (t.body.size() > kMaxAnswerBody) {
    return Fail(Errorf("read response: answer larger than {} MiB", kMaxAnswerBody >> 20));
  }
  Media media = Classify(t.contentType);
  if (media == Media::kOther) return Fail(UnexpectedType(t.status, t.contentType, t.body));
  return Body{media == Media::kEvents ? BodyKind::kEventStream : BodyKind::kJSON, std::move(t.body)};
}

namespace {

// The reading of a streamed answer, decided by its head.
class StreamRead {
 public:
  explicit StreamRead(const BodySink& sink) : sink_(sink) {}

  void Head(int status, const http::Headers& headers) {
    status_ = status;
    content_type_ = http::GetHeader(headers, "Content-Type");
    media_ = Classify(content_type_);
    by_close_ = http::GetHeader(headers, "Content-Length").empty() &&
                text::ToLower(http::GetHeader(headers, "Transfer-Encoding")).find("chunked") == std::string::npos;
  }
  bool ByClose() const { return by_close_; }
  bool Data(std::string_view data) {
    // Only the start of an error body is worth reading.
    if (status_ != 200) return Collect(kept_, data, kMaxErrorBody);
    if (media_ == Media::kJSON) return Collect(kept_, data, kMaxAnswerBody);
    if (media_ == Media::kOther) {
      kept_.append(data);
      return kept_.size() < kBodyStart;  // enough to quote
    }
    auto more = sink_(data);
    if (!more) {
      sink_err_ = more.error();
      return false;
    }
    return *more;
  }
  Result<std::optional<std::string>> End(const Result<http::Response>& r) {
    if (!r && status_ == 0) return Fail(r.error().Wrap("http request"));
    if (status_ == 0) status_ = r->status;
    // A failed read of an error body still reports what was read.
    if (status_ != 200) return Fail(ParseAPIError(status_, text::CutNoted(kept_, kMaxErrorBody)));
    if (media_ == Media::kJSON && kept_.size() > kMaxAnswerBody) {
      return Fail(Errorf("read response: answer larger than {} MiB", kMaxAnswerBody >> 20));
    }
    if (media_ == Media::kOther) return Fail(UnexpectedType(status_, content_type_, kept_));
    if (sink_err_) return Fail(sink_err_.Wrap("read sse stream"));
    if (!r) return Fail(r.error().Wrap(media_ == Media::kJSON ? "read response" : "read sse stream"));
    if (media_ == Media::kJSON) return std::optional<std::string>(std::move(kept_));
    return std::optional<std::string>();
  }

 private:
  const BodySink& sink_;
  int status_ = 0;
  std::string content_type_;
  Media media_ = Media::kNone;
  std::string kept_;  // an error body, a JSON body, or the start of an unexpected one
  Error sink_err_;
  bool by_close_ = false;
};

}  // namespace

Result<std::optional<std::string>> PostStream(const Context& ctx, const Settings& s, std::string_view path,
                                              std::string body, const BodySink& sink, bool* by_close) {
  http::Request req = NewRequest(ctx, s, "POST", path, std::move(body));
  if (auto ok = CheckURL(req.url); !ok) return Fail(ok.error());
  StreamRead read(sink);
  auto r = s.HTTP.Stream(
      ctx, req, [&](int st, const http::Headers& h) { read.Head(st, h); },
      [&](std::string_view data) { return read.Data(data); });
  if (by_close != nullptr) *by_close = read.ByClose();
  return read.End(r);
}

Result<std::vector<ModelInfo>> ListModels(const Context& ctx, const std::string& base_url,
                                          const std::string& api_key, const ExtraHeaders& extra_headers,
                                          const http::Client& http_client) {
  http::Request req;
  req.method = "GET";
  req.url = base_url + "/models";
  SetHeaders(req.headers, api_key, extra_headers);
  http::FollowAPIRedirects(req);
  if (auto ok = CheckURL(req.url); !ok) return Fail(ok.error());
  Transfer t = Run(ctx, http_client, req, kMaxAnswerBody);
  if (!t.head) return Fail(t.err.Wrap("http request"));
  if (t.err) return Fail(t.err.Wrap("read response"));
  if (t.status != 200) return Fail(Errorf("list models: api error {}: {}", t.status, t.ErrorBody()));
  if (t.body.size() > kMaxAnswerBody) {
    return Fail(Errorf("read response: model list larger than {} MiB", kMaxAnswerBody >> 20));
  }
  const std::string& body = t.body;

  auto j = ParseJSON(body);
  if (!j) return Fail(j.error().Wrap("unmarshal response"));
  std::vector<ModelInfo> out;
  if (!j->is_object()) return Fail(Error("unmarshal response: the body is not a JSON object"));
  auto data = j->find("data");
  if (data == j->end() || data->is_null()) return out;
  if (!data->is_array()) return Fail(Error("unmarshal response: \"data\" is not an array"));
  for (const auto& m : *data) {
    if (m.is_null()) {
      out.push_back({});
      continue;
    }
    if (!m.is_object()) return Fail(Error("unmarshal response: a model entry is not an object"));
    auto id = m.find("id");
    if (id != m.end() && !id->is_null() && !id->is_string()) {
      return Fail(Error("unmarshal response: a model \"id\" is not a string"));
    }
    out.push_back({GetString(m, "id")});
  }
  return out;
}

}  // namespace navri::provider::httpapi
