#include "provider/httpapi/endpoint.h"

#include <memory>

#include "base/curl_api.h"
#include "base/text.h"
#include "provider/httpapi/httpapi.h"
#include "provider/httpapi/limits.h"

namespace navri::provider::httpapi {

namespace {

const ExtraHeaders kNoHeaders;

// The status of an answer whose head has arrived, its body (an error body
// only up to kMaxErrorBody), and the error of its transfer.
struct Transfer {
  bool head = false;
  int status = 0;
  std::string body;  // one byte past the limit at most, which shows it was passed
  Error err;

  // An error body as it may be reported: its start, marked when cut.
  std::string ErrorBody() const { return text::CutNoted(body, kMaxErrorBody); }
};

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
      [&](int status, const http::Headers&) {
        t.head = true;
        t.status = status;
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

http::Request NewRequest(const Settings& s, std::string method, std::string_view path, std::string body) {
  http::Request req;
  req.method = std::move(method);
  req.url = s.BaseURL + std::string(path);
  if (!body.empty()) http::SetHeader(req.headers, "Content-Type", "application/json");
  SetHeaders(req.headers, s.APIKey, s.Extra());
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

Settings MakeSettings(std::string baseURL, const std::vector<Option>& options) {
  Settings s;
  s.BaseURL = std::move(baseURL);
  for (const auto& o : options) {
    if (o) o(s);
  }
  return s;
}

void SetHeaders(http::Headers& h, const std::string& apiKey, const ExtraHeaders& extra) {
  if (!apiKey.empty()) http::SetHeader(h, "Authorization", "Bearer " + apiKey);
  for (const auto& [name, value] : extra) http::SetHeader(h, name, value);
}

Result<void> CheckURL(const std::string& url) {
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

Result<std::string> PostJSON(const Context& ctx, const Settings& s, std::string_view path, std::string body) {
  http::Request req = NewRequest(s, "POST", path, std::move(body));
  if (auto ok = CheckURL(req.url); !ok) return Fail(ok.error());
  Transfer t = Run(ctx, s.HTTP, req, kMaxAnswerBody);
  if (!t.head) return Fail(t.err.Wrap("http request"));
  if (t.err) return Fail(t.err.Wrap("read response"));
  if (t.status != 200) return Fail(ParseAPIError(t.status, t.ErrorBody()));
  if (t.body.size() > kMaxAnswerBody) {
    return Fail(Errorf("read response: answer larger than {} MiB", kMaxAnswerBody >> 20));
  }
  return std::move(t.body);
}

Result<void> PostStream(const Context& ctx, const Settings& s, std::string_view path, std::string body,
                        const BodySink& sink) {
  http::Request req = NewRequest(s, "POST", path, std::move(body));
  if (auto ok = CheckURL(req.url); !ok) return Fail(ok.error());
  int status = 0;
  std::string error_body;
  Error sink_err;
  auto on_head = [&](int st, const http::Headers&) { status = st; };
  auto on_data = [&](std::string_view data) {
    if (status != 200) {
      return Collect(error_body, data, kMaxErrorBody);  // only its start is worth reading
    }
    auto more = sink(data);
    if (!more) {
      sink_err = more.error();
      return false;
    }
    return *more;
  };
  auto r = s.HTTP.Stream(ctx, req, on_head, on_data);
  if (!r && status == 0) return Fail(r.error().Wrap("http request"));
  if (status == 0) status = r->status;
  // A failed read of an error body still reports what was read.
  if (status != 200) return Fail(ParseAPIError(status, text::CutNoted(error_body, kMaxErrorBody)));
  if (sink_err) return Fail(sink_err.Wrap("read sse stream"));
  if (!r) return Fail(r.error().Wrap("read sse stream"));
  return {};
}

Result<std::vector<ModelInfo>> ListModels(const Context& ctx, const std::string& baseURL,
                                          const std::string& apiKey, const ExtraHeaders& extraHeaders,
                                          const http::Client& httpClient) {
  http::Request req;
  req.method = "GET";
  req.url = baseURL + "/models";
  SetHeaders(req.headers, apiKey, extraHeaders);
  http::FollowAPIRedirects(req);
  if (auto ok = CheckURL(req.url); !ok) return Fail(ok.error());
  Transfer t = Run(ctx, httpClient, req, kMaxAnswerBody);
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
