#include "base/curl_api.h"
#include "tool/fetch/fetch.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <atomic>
#include <cctype>

#include <fmt/format.h>

#include "base/http_client.h"
#include "base/text.h"
#include "tool/args.h"
#include "tool/fetch/html.h"

namespace navri::tool::fetch {

namespace {

constexpr const char* kPrivateRefused = "fetching from localhost or private IPs is not allowed";
constexpr const char* kAccept = "text/html, text/plain, text/markdown, application/json, */*";

std::string CurlPart(const curlapi::Api& api, CURLU* u, CURLUPart part) {
  char* p = nullptr;
  if (api.url_get(u, part, &p, 0) != CURLUE_OK || p == nullptr) return "";
  std::string out = p;
  api.free(p);
  return out;
}

}  // namespace

navri::Result<URLParts> ParseURL(std::string_view url) {
  size_t colon = url.find(':');
  std::string scheme;
  if (colon != std::string_view::npos && colon > 0 && std::isalpha(static_cast<unsigned char>(url[0]))) {
    bool ok = true;
    for (char c : url.substr(0, colon)) ok = ok && (std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.');
    if (ok) scheme = text::ToLower(url.substr(0, colon));
  }
  if (scheme != "http" && scheme != "https") return Fail(Error("only http and https URLs are supported"));

  auto loaded = curlapi::Get();
  if (!loaded) return Fail(loaded.error().Wrap("invalid url"));
  const curlapi::Api& api = **loaded;
  std::unique_ptr<CURLU, void (*)(CURLU*)> u(api.url(), api.url_cleanup);
  if (!u) return Fail(Error("invalid url: out of memory"));
  std::string text(url);
  if (text.find('\0') != std::string::npos) return Fail(Error("invalid url: control character in URL"));
  if (CURLUcode rc = api.url_set(u.get(), CURLUPART_URL, text.c_str(), 0); rc != CURLUE_OK) {
    return Fail(Error("invalid url: " + text::LowerFirst(api.url_strerror(rc))));
  }
  URLParts parts;
  parts.scheme = scheme;
  parts.host = text::ToLower(CurlPart(api, u.get(), CURLUPART_HOST));
  if (parts.host.size() >= 2 && parts.host.front() == '[' && parts.host.back() == ']') {
    parts.host = parts.host.substr(1, parts.host.size() - 2);
  }
  if (parts.host.empty()) return Fail(Error("invalid url: no host"));
  parts.path = CurlPart(api, u.get(), CURLUPART_PATH);
  if (parts.path.empty()) parts.path = "/";
  return parts;
}

bool IsPrivateHost(std::string_view host, const std::function<bool(const sockaddr*)>& is_private) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (text::ToLower(host) == "localhost") return true;
  std::string h(host.substr(0, host.find('%')));  // an IPv6 zone is not part of the address
  sockaddr_in v4{};
  if (::inet_pton(AF_INET, h.c_str(), &v4.sin_addr) == 1) {
    v4.sin_family = AF_INET;
    return is_private(reinterpret_cast<const sockaddr*>(&v4));
  }
  sockaddr_in6 v6{};
  if (::inet_pton(AF_INET6, h.c_str(), &v6.sin6_addr) == 1) {
    v6.sin6_family = AF_INET6;
    return is_private(reinterpret_cast<const sockaddr*>(&v6));
  }
  return false;
}

std::string RewriteURL(std::string_view url, const ServiceHosts& hosts) {
  auto parts = ParseURL(url);
  if (!parts) return std::string(url);
  if (parts->host == text::ToLower(hosts.github)) {
    std::string_view path = parts->path;
    if (path.starts_with('/')) path.remove_prefix(1);
    if (path.ends_with('/')) path.remove_suffix(1);
    std::vector<std::string_view> seg = text::Split(path, "/");
    if (seg.size() > 4 && seg[2] == "blob") {
      std::string out = "https://" + hosts.github_raw + "/" + std::string(seg[0]) + "/" + std::string(seg[1]);
      for (size_t i = 3; i < seg.size(); ++i) out += "/" + std::string(seg[i]);
      return out;
    }
    return std::string(url);
  }
  if (parts->host == text::ToLower(hosts.gist)) return "https://" + hosts.gist_raw + parts->path + "/raw";
  return std::string(url);
}

bool IsTextContent(std::string_view content_type) {
  std::string ct = text::ToLower(content_type);
  if (ct.empty()) return true;
  for (std::string_view prefix : {"text/", "application/json", "application/xml", "application/xhtml",
                                  "application/javascript", "application/x-yaml", "application/yaml",
                                  "application/toml", "application/x-sh", "application/sql"}) {
    if (ct.starts_with(prefix)) return true;
  }
  for (std::string_view suffix : {"+json", "+xml", "+yaml"}) {
    if (ct.find(suffix) != std::string::npos) return true;
  }
  return false;
}

bool IsHTML(std::string_view content_type) {
  std::string ct = text::ToLower(content_type);
  return ct.starts_with("text/html") || ct.starts_with("application/xhtml");
}

// One line per status: a table, however long.
std::string_view StatusText(int code) {
  switch (code) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Request Entity Too Large";
    case 414: return "Request URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Requested Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return "";
  }
}

namespace {

// A GET of url that refuses, at every redirect and every connection, a
// private address; a refusal sets refused.
http::Request GuardedRequest(const std::string& url, int64_t seconds,
                             const std::function<bool(const sockaddr*)>& is_private, std::atomic<bool>& refused) {
  http::Request req;
  req.method = "GET";
  req.url = url;
  req.timeout = std::chrono::seconds(seconds);
  req.max_body = kMaxBody;
  http::SetHeader(req.headers, "User-Agent", std::string("Navri/1.0 (AI agent; +") + kProjectURL + ")");
  http::SetHeader(req.headers, "Accept", kAccept);
  req.redirect_policy = [&is_private, &refused](const std::string& next, int) -> navri::Result<void> {
    auto p = ParseURL(next);
    if (!p) return Fail(p.error());
    if (IsPrivateHost(p->host, is_private)) {
      refused = true;
      return Fail(Error(kPrivateRefused));
    }
    return {};
  };
  req.address_policy = [&is_private, &refused](const sockaddr* addr) -> navri::Result<void> {
    if (is_private(addr)) {
      refused = true;
      return Fail(Error(kPrivateRefused));
    }
    return {};
  };
  return req;
}

}  // namespace

FetchTool::FetchTool(Options opts) : opts_(std::move(opts)) {
  if (!opts_.is_private) opts_.is_private = http::IsPrivateAddress;
}

std::string FetchTool::Description() const {
  return "Fetch a document from a URL and return its content as text. HTML pages are automatically converted to "
         "Markdown. GitHub and Gist URLs are rewritten to their raw versions for direct access. Only text content "
         "is supported (HTML, Markdown, plain text, JSON, XML, YAML and the like).";
}

std::string FetchTool::Parameters() const {
  return R"J({"type":"object","properties":{)J"
         R"J("url":{"type":"string","description":"URL of the document to fetch"},)J"
         R"J("timeout_seconds":{"type":"integer","description":"HTTP request timeout in seconds (default: 30)"}},)J"
         R"J("required":["url"]})J";
}

std::string FetchTool::Preview(std::string_view arguments) const {
  auto j = ParseJSON(arguments);
  return j ? ExtractStringParam(*j, "url").value_or("") : "";
}

std::string FetchTool::FormatCall(std::string_view arguments) const {
  return FormatCallLabel(kFetch, arguments, "url", 80);
}

navri::Result<Result> FetchTool::Execute(const Context& ctx, std::string_view arguments) {
  auto args = Args::Parse(arguments);
  if (!args) return InvalidParams(args.error());
  std::string url = args->String("url");
  int64_t timeout_seconds = args->Int("timeout_seconds");
  if (args->Err()) return InvalidParams(args->Err());
  if (url.empty()) return ErrorResult("url is required");

  auto parts = ParseURL(url);
  if (!parts) return ErrorResult(parts.error().Message());
  if (IsPrivateHost(parts->host, opts_.is_private)) return ErrorResult(kPrivateRefused);
  url = RewriteURL(url, opts_.hosts);

  constexpr int64_t kMaxSeconds = int64_t{100} * 365 * 24 * 3600;  // clear of overflow
  int64_t seconds = timeout_seconds > 0 ? std::min(timeout_seconds, kMaxSeconds) : kDefaultTimeoutSeconds;

  // Set by either policy; the refusal then replaces the transport's wording.
  std::atomic<bool> refused{false};
  http::Request req = GuardedRequest(url, seconds, opts_.is_private, refused);
  auto resp = http::Client().Do(ctx, req);
  if (refused) return ErrorResult(kPrivateRefused);
  if (!resp) return ErrorResult("fetch error: " + resp.error().Message());
  if (resp->status != 200) return ErrorResult(fmt::format("HTTP {} {}", resp->status, StatusText(resp->status)));

  std::string content_type = http::GetHeader(resp->headers, "Content-Type");
  if (!IsTextContent(content_type)) {
    return ErrorResult("binary content not supported (Content-Type: " + content_type + ")");
  }
  std::string body = std::move(resp->body);
  if (IsHTML(content_type)) {
    if (auto md = HTMLToMarkdown(body)) body = std::move(*md);
  }
  if (body.size() > kMaxContent) {
    body.resize(kMaxContent);
    body += "\n\n[content truncated]";
  }
  return Ok(std::move(body));
}

std::shared_ptr<FetchTool> New(Options opts) { return std::make_shared<FetchTool>(std::move(opts)); }

}  // namespace navri::tool::fetch
