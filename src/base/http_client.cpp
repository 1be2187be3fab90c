#include "base/http_client.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "base/curl_api.h"
#include "base/plain_http.h"
#include "base/text.h"

namespace navri::http {

namespace {

using namespace std::chrono_literals;

bool IsTokenChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
}

// Go's url.Error operation name: "Get", "Post", "Delete".
std::string OpName(std::string_view method) {
  std::string m = text::ToLower(method);
  if (!m.empty()) m[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(m[0])));
  return m;
}

bool IsRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Loopback targets are never sent through a proxy from the environment.
std::string NoProxyList() {
  std::string list = "localhost,127.0.0.1,::1";
  for (const char* name : {"NO_PROXY", "no_proxy"}) {
    if (const char* v = ::getenv(name); v != nullptr && *v != '\0') {
      list = std::string(v) + "," + list;
      break;
    }
  }
  return list;
}

std::string Env(const char* name) {
  const char* v = ::getenv(name);
  return v == nullptr ? "" : v;
}

// The address bytes of an IP literal; empty for a name.
std::string IPBytes(const std::string& host) {
  unsigned char buf[16];
  if (::inet_pton(AF_INET, host.c_str(), buf) == 1) return std::string(reinterpret_cast<char*>(buf), 4);
  if (::inet_pton(AF_INET6, host.c_str(), buf) == 1) return std::string(reinterpret_cast<char*>(buf), 16);
  return "";
}

// One NO_PROXY entry against a host (lower case, no brackets): "*", a domain
// and its sub-domains (a leading dot optional), an IP address or a CIDR range.
bool NoProxyEntryMatches(std::string_view entry, const std::string& host) {
  if (entry == "*") return true;
  if (entry.size() >= 2 && entry.front() == '[' && entry.back() == ']') entry = entry.substr(1, entry.size() - 2);
  std::string ip = IPBytes(host);
  if (!ip.empty()) {
    size_t slash = entry.find('/');
    std::string net = IPBytes(std::string(entry.substr(0, slash)));
    if (net.size() != ip.size()) return false;
    int bits = static_cast<int>(net.size() * 8);
    if (slash != std::string_view::npos) bits = std::atoi(std::string(entry.substr(slash + 1)).c_str());
    if (bits < 0 || bits > static_cast<int>(net.size() * 8)) return false;
    for (int i = 0; i < bits; ++i) {
      int byte = i / 8, bit = 7 - i % 8;
      if (((ip[byte] >> bit) & 1) != ((net[byte] >> bit) & 1)) return false;
    }
    return true;
  }
  if (entry.starts_with('.')) entry.remove_prefix(1);
  if (entry.ends_with('.')) entry.remove_suffix(1);
  std::string e = text::ToLower(entry);
  if (e.empty()) return false;
  return host == e || (host.size() > e.size() && host.ends_with(e) && host[host.size() - e.size() - 1] == '.');
}

// Behind a proxy the connection reaches the proxy, not the target: the
// target is judged instead, by the addresses its name has here. A name that
// does not resolve here is left to the proxy.
Result<void> CheckProxiedTarget(const Context& ctx, const std::string& host, const Request& req) {
  auto addrs = plain::Resolve(ctx, host);
  if (!addrs) return Fail(addrs.error());
  if (!*addrs) return {};
  for (const auto& ss : **addrs) {
    if (auto ok = req.address_policy(reinterpret_cast<const sockaddr*>(&ss)); !ok) return ok;
  }
  return {};
}

// One exchange (one URL, no redirects) on its own multi handle, so a
// cancelled context can wake the wait at once.
struct Exchange {
  const Request* req = nullptr;
  std::string url;
  std::string method;
  const std::string* body = nullptr;
  Headers headers;  // request headers for this hop
  Duration timeout{0};
  bool follow = false;  // a 3xx answer will be followed: swallow its body
  std::string proxy;    // with an address policy: the proxy chosen for this hop, "" for none

  // Response state.
  int status = 0;
  Headers resp_headers;
  bool head_done = false;      // the final head was seen
  bool delivered_head = false;
  bool redirecting = false;
  std::string body_out;
  bool truncated = false;
  bool stopped = false;
  bool plain = false;     // run by our own client, not libcurl
  Error encoding_error;  // a body the plain client cannot read
  const HeadCallback* on_head = nullptr;
  const DataCallback* on_data = nullptr;  // null: collect into body_out
  Error policy_error;
  char errbuf[CURL_ERROR_SIZE] = {0};

  // One line of a response head, without its line end.
  void HeaderLine(std::string_view line) {
    if (line.starts_with("HTTP/")) {
      resp_headers.clear();
      head_done = false;
      auto sp = line.find(' ');
      status = sp == std::string_view::npos ? 0 : std::atoi(std::string(line.substr(sp + 1, 3)).c_str());
    } else if (line.empty()) {
      if (status >= 200) {
        head_done = true;
        redirecting = follow && IsRedirect(status) && !GetHeader(resp_headers, "Location").empty();
      }
    } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
      SetHeader(resp_headers, line.substr(0, colon), std::string(text::TrimSpace(line.substr(colon + 1))));
    }
  }

  static size_t OnHeader(char* data, size_t size, size_t n, void* p) {
    std::string_view line(data, size * n);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    static_cast<Exchange*>(p)->HeaderLine(line);
    return size * n;
  }

  void DeliverHead() {
    if (delivered_head || redirecting) return;
    delivered_head = true;
    if (on_head && *on_head) (*on_head)(status, resp_headers);
  }

  // Body data; false once the caller stopped or max_body was reached.
  bool Data(std::string_view chunk) {
    if (redirecting) return true;
    if (!RefuseEncoding()) return false;
    DeliverHead();
    if (on_data) {
      if (!(*on_data)(chunk)) stopped = true;
      return !stopped;
    }
    if (req->max_body > 0 && body_out.size() + chunk.size() > req->max_body) {
      body_out.append(chunk.substr(0, req->max_body - body_out.size()));
      truncated = true;
      return false;
    }
    body_out.append(chunk);
    return true;
  }

  // The plain client asks for no encoding, so an encoded body is one it
  // cannot read; libcurl decodes what it asked for itself.
  bool RefuseEncoding() {
    if (!plain) return true;
    std::string enc = text::ToLower(GetHeader(resp_headers, "Content-Encoding"));
    if (enc.empty() || enc == "identity") return true;
    encoding_error = Error("the response is encoded as " + text::Quote(enc) + ", which was not asked for");
    return false;
  }

  static size_t OnData(char* data, size_t size, size_t n, void* p) {
    size_t total = size * n;
    return static_cast<Exchange*>(p)->Data(std::string_view(data, total)) ? total : CURL_WRITEFUNC_ERROR;
  }

  static curl_socket_t OnOpenSocket(void* p, curlsocktype, curl_sockaddr* addr) {
    auto* x = static_cast<Exchange*>(p);
    // The proxy's own address is allowed; its target was judged before the hop.
    if (x->req->address_policy && x->proxy.empty()) {
      auto ok = x->req->address_policy(&addr->addr);
      if (!ok) {
        x->policy_error = ok.error();
        return CURL_SOCKET_BAD;
      }
    }
    return ::socket(addr->family, addr->socktype | SOCK_CLOEXEC, addr->protocol);
  }
};

struct CurlHandles {
  explicit CurlHandles(const curlapi::Api& a) : api(a) {}
  const curlapi::Api& api;
  CURL* easy = api.easy_init();
  CURLM* multi = api.multi_init();
  curl_slist* headers = nullptr;
  ~CurlHandles() {
    if (multi && easy) api.multi_remove_handle(multi, easy);
    if (easy) api.easy_cleanup(easy);
    if (multi) api.multi_cleanup(multi);
    if (headers) api.slist_free_all(headers);
  }
};

// Callbacks, proxy, protocols, method and body of one hop.
void SetTransferOptions(const curlapi::Api& api, CURL* e, Exchange& x) {
  api.easy_setopt(e, CURLOPT_URL, x.url.c_str());
  api.easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  api.easy_setopt(e, CURLOPT_ERRORBUFFER, x.errbuf);
  api.easy_setopt(e, CURLOPT_HEADERFUNCTION, &Exchange::OnHeader);
  api.easy_setopt(e, CURLOPT_HEADERDATA, &x);
  api.easy_setopt(e, CURLOPT_WRITEFUNCTION, &Exchange::OnData);
  api.easy_setopt(e, CURLOPT_WRITEDATA, &x);
  api.easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, &Exchange::OnOpenSocket);
  api.easy_setopt(e, CURLOPT_OPENSOCKETDATA, &x);
  api.easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  if (x.req->address_policy) {
    // The proxy judged for is the one used: ours alone decides ("" is none).
    api.easy_setopt(e, CURLOPT_NOPROXY, "");
    api.easy_setopt(e, CURLOPT_PROXY, x.proxy.c_str());
  } else {
    api.easy_setopt(e, CURLOPT_NOPROXY, NoProxyList().c_str());
  }
  api.easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  if (GetHeader(x.headers, "Accept-Encoding").empty()) api.easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "");

  if (x.method == "GET") {
    api.easy_setopt(e, CURLOPT_HTTPGET, 1L);
  } else if (x.method == "HEAD") {
    api.easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else {
    api.easy_setopt(e, CURLOPT_CUSTOMREQUEST, x.method.c_str());
  }
  if (x.body && (!x.body->empty() || x.method == "POST" || x.method == "PUT" || x.method == "PATCH")) {
    api.easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(x.body->size()));
    api.easy_setopt(e, CURLOPT_POSTFIELDS, x.body->data());
  }
}

// Only the headers the caller set: no default Accept, Content-Type or Expect.
void SetRequestHeaders(CurlHandles& h, const Exchange& x) {
  const curlapi::Api& api = h.api;
  for (const char* name : {"Accept", "Content-Type", "Expect"}) {
    if (GetHeader(x.headers, name).empty()) h.headers = api.slist_append(h.headers, (std::string(name) + ":").c_str());
  }
  for (const auto& [k, v] : x.headers) {
    std::string line = v.empty() ? k + ";" : k + ": " + v;
    h.headers = api.slist_append(h.headers, line.c_str());
  }
  api.easy_setopt(h.easy, CURLOPT_HTTPHEADER, h.headers);
}

// The hop's own limit or what is left of the context's, whichever is shorter.
void SetTimeLimit(const Context& ctx, const curlapi::Api& api, CURL* e, Duration timeout) {
  Duration limit = timeout;
  if (auto left = ctx.Remaining(); left && (limit <= Duration::zero() || *left < limit)) limit = *left;
  if (limit > Duration::zero()) {
    auto ms = std::max<long>(1, static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(limit).count()));
    api.easy_setopt(e, CURLOPT_TIMEOUT_MS, ms);
  }
}

// Drives the transfer until it ends or the context is done; the context
// wakes the wait at once. The transfer's own result, or the error that
// stopped it.
Result<CURLcode> Drive(const Context& ctx, CurlHandles& h) {
  const curlapi::Api& api = h.api;
  api.multi_add_handle(h.multi, h.easy);
  CURLM* multi = h.multi;
  auto wakeup = api.multi_wakeup;
  auto reg = ctx.OnDone([multi, wakeup] { wakeup(multi); });
  for (;;) {
    int running = 0;
    CURLMcode mc = api.multi_perform(h.multi, &running);
    if (mc != CURLM_OK) return Fail(Error(api.multi_strerror(mc)));
    if (running == 0) break;
    if (ctx.Done()) return Fail(ctx.Err());
    mc = api.multi_poll(h.multi, nullptr, 0, 1000, nullptr);
    if (mc != CURLM_OK) return Fail(Error(api.multi_strerror(mc)));
  }
  CURLcode result = CURLE_OK;
  int left = 0;
  while (CURLMsg* m = api.multi_info_read(h.multi, &left)) {
    if (m->msg == CURLMSG_DONE) result = m->data.result;
  }
  return result;
}

// What a failed transfer tells the caller, in our words rather than curl's.
Error TransferError(const Context& ctx, const curlapi::Api& api, const Exchange& x, CURLcode result) {
  if (x.policy_error) return x.policy_error;
  if (ctx.Done()) return ctx.Err();
  if (result == CURLE_OPERATION_TIMEDOUT) {
    return ErrDeadlineExceeded().WrapAs("context deadline exceeded (client timeout " +
                                        text::FormatDuration(x.timeout) + ")");
  }
  std::string msg = x.errbuf[0] != '\0' ? x.errbuf : api.easy_strerror(result);
  // curl's buffer ends its sentences with a line break or a period; ours do not.
  while (!msg.empty() && (msg.back() == '\n' || msg.back() == '.')) msg.pop_back();
  msg = text::LowerFirst(std::move(msg));
  if (result == CURLE_COULDNT_CONNECT || result == CURLE_COULDNT_RESOLVE_HOST) {
    return ErrUnreachable().WrapAs(std::move(msg));
  }
  return Error(std::move(msg));
}

// Runs one hop through libcurl.
Result<void> PerformCurl(const Context& ctx, Exchange& x) {
  auto loaded = curlapi::Get();
  if (!loaded) return Fail(loaded.error());
  const curlapi::Api& api = **loaded;
  CurlHandles h(api);
  if (!h.easy || !h.multi) return Fail(Error("cannot create a transfer"));
  SetTransferOptions(api, h.easy, x);
  SetRequestHeaders(h, x);
  SetTimeLimit(ctx, api, h.easy, x.timeout);

  auto driven = Drive(ctx, h);
  if (!driven) return Fail(driven.error());
  CURLcode result = *driven;
  if (result == CURLE_WRITE_ERROR && (x.stopped || x.truncated)) result = CURLE_OK;
  if (result != CURLE_OK) return Fail(TransferError(ctx, api, x, result));
  if (x.status == 0) {
    long code = 0;
    api.easy_getinfo(h.easy, CURLINFO_RESPONSE_CODE, &code);
    x.status = static_cast<int>(code);
  }
  if (x.redirecting) {
    char* next = nullptr;
    api.easy_getinfo(h.easy, CURLINFO_REDIRECT_URL, &next);
    SetHeader(x.resp_headers, "Location", next ? next : "");
  }
  return {};
}

// Runs one hop over our own connection; the same callbacks, the same outcome.
Result<void> PerformPlain(const Context& ctx, const plain::Target& target, Exchange& x) {
  bool send_body = !x.body->empty() || x.method == "POST" || x.method == "PUT" || x.method == "PATCH";
  plain::Exchange px{.method = x.method,
                     .target = &target,
                     .headers = &x.headers,
                     .body = send_body ? x.body : nullptr,
                     .address_policy = x.req->address_policy ? &x.req->address_policy : nullptr,
                     .on_header = [&x](std::string_view line) { x.HeaderLine(line); },
                     .on_data = [&x](std::string_view data) { return x.Data(data); }};
  x.plain = true;
  auto done = plain::Perform(ctx, px);
  if (!done) return Fail(ctx.Done() ? ctx.Err() : done.error());
  if (x.encoding_error) return Fail(x.encoding_error);
  if (x.redirecting) {
    SetHeader(x.resp_headers, "Location", plain::ResolveReference(x.url, GetHeader(x.resp_headers, "Location")));
  }
  return {};
}

std::atomic<bool> curl_for_plain_http{false};

// The plain http URL a hop can take without libcurl: no proxy applies.
std::optional<plain::Target> PlainTarget(const Exchange& x) {
  if (curl_for_plain_http.load(std::memory_order_relaxed)) return std::nullopt;
  auto target = plain::ParseURL(x.url);
  if (!target) return std::nullopt;
  bool proxied = x.req->address_policy ? !x.proxy.empty() : !ProxyFor(x.url).empty();
  if (proxied) return std::nullopt;
  return target;
}

// Runs one hop. Errors carry the Go-like `Op "url": cause` form.
Result<void> Perform(const Context& ctx, Exchange& x) {
  auto fail = [&](const Error& cause) {
    return Fail(cause.Wrap(OpName(x.method) + " " + text::Quote(x.url)));
  };
  if (ctx.Done()) return fail(ctx.Err());
  auto target = PlainTarget(x);
  auto done = target ? PerformPlain(ctx, *target, x) : PerformCurl(ctx, x);
  if (!done) return fail(done.error());
  return {};
}

// What changes from one hop to the next.
struct Hop {
  std::string url;
  std::string method;
  std::string body;
  Headers headers;
};

std::string HopName(const Hop& hop, const std::string& url) { return OpName(hop.method) + " " + text::Quote(url); }

Result<Exchange> StartHop(const Context& ctx, const Request& req, const Hop& hop, Duration timeout) {
  Exchange x;
  x.req = &req;
  x.url = hop.url;
  x.method = hop.method;
  x.body = &hop.body;
  x.headers = hop.headers;
  x.timeout = timeout;
  x.follow = static_cast<bool>(req.redirect_policy);
  if (req.address_policy) {
    x.proxy = ProxyFor(hop.url);
    if (!x.proxy.empty()) {
      if (auto ok = CheckProxiedTarget(ctx, plain::HostOf(hop.url), req); !ok) {
        return Fail(ok.error().Wrap(HopName(hop, hop.url)));
      }
    }
  }
  return x;
}

// Judges the redirect x answered with and turns hop into the next one: a
// 301, 302 or 303 to anything but GET or HEAD becomes a GET without a body,
// and credentials stay behind on another host.
Result<void> NextHop(const Request& req, const Exchange& x, int redirects, const std::string& original_origin,
                     Hop& hop) {
  std::string next = GetHeader(x.resp_headers, "Location");
  if (redirects + 1 > 10) return Fail(Error("stopped after 10 redirects").Wrap(HopName(hop, next)));
  if (auto ok = req.redirect_policy(next, redirects + 1); !ok) return Fail(ok.error().Wrap(HopName(hop, next)));
  if (req.api_redirects) {
    if (auto ok = CheckAPIRedirect(hop.method, x.status, hop.url, next); !ok) {
      return Fail(ok.error().Wrap(HopName(hop, hop.url)));
    }
  }
  if ((x.status == 301 || x.status == 302 || x.status == 303) && hop.method != "GET" && hop.method != "HEAD") {
    hop.method = "GET";
    hop.body.clear();
    hop.headers.erase("Content-Type");
    hop.headers.erase("Content-Length");
  }
  // Another scheme, host or port is another server: it gets no credentials.
  if (plain::OriginOf(next) != original_origin) {
    for (const char* name : {"Authorization", "Proxy-Authorization", "Cookie", "Api-Key", "X-Api-Key"}) {
      hop.headers.erase(name);
    }
  }
  hop.url = std::move(next);
  return {};
}

Result<Response> Execute(const Context& ctx, const Request& req, Duration default_timeout, const HeadCallback* on_head,
                         const DataCallback* on_data) {
  Hop hop{.url = req.url, .method = req.method.empty() ? "GET" : text::ToUpper(req.method), .body = req.body,
          .headers = {}};
  Duration timeout = req.timeout > Duration::zero() ? req.timeout : default_timeout;
  Context run_ctx = ctx;
  CancelFunc cancel;
  if (timeout > Duration::zero()) {
    // One limit over the whole exchange, redirects included.
    std::tie(run_ctx, cancel) = WithTimeout(ctx, timeout);
  }
  for (const auto& [k, v] : req.headers) SetHeader(hop.headers, k, v);
  const std::string original_origin = plain::OriginOf(hop.url);

  for (int redirects = 0;; ++redirects) {
    auto x = StartHop(run_ctx, req, hop, timeout);
    if (!x) return Fail(x.error());
    x->on_head = on_head;
    x->on_data = on_data;
    if (auto done = Perform(run_ctx, *x); !done) return Fail(done.error());
    if (!x->redirecting) {
      x->DeliverHead();
      return Response{.status = x->status, .headers = std::move(x->resp_headers), .body = std::move(x->body_out),
                      .truncated = x->truncated, .url = hop.url};
    }
    if (auto ok = NextHop(req, *x, redirects, original_origin, hop); !ok) return Fail(ok.error());
  }
}

}  // namespace

std::string CanonicalHeaderKey(std::string_view name) {
  for (char c : name) {
    if (!IsTokenChar(c)) return std::string(name);
  }
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    else if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    upper = c == '-';
  }
  return out;
}

void SetHeader(Headers& h, std::string_view name, std::string value) { h[CanonicalHeaderKey(name)] = std::move(value); }

std::string GetHeader(const Headers& h, std::string_view name) {
  auto it = h.find(CanonicalHeaderKey(name));
  return it == h.end() ? std::string() : it->second;
}

Result<Response> Client::Do(const Context& ctx, const Request& req) const {
  return Execute(ctx, req, timeout_, nullptr, nullptr);
}

Result<Response> Client::Stream(const Context& ctx, const Request& req, const HeadCallback& on_head,
                                const DataCallback& on_data) const {
  DataCallback data = on_data ? on_data : DataCallback([](std::string_view) { return true; });
  return Execute(ctx, req, timeout_, &on_head, &data);
}

Result<bool> LineSplitter::Feed(std::string_view data, const std::function<bool(std::string_view)>& on_line) {
  auto emit = [&](std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return on_line(line);
  };
  auto too_long = [&] { return Fail(Error("token too long")); };
  while (!data.empty()) {
    size_t nl = data.find('\n');
    if (nl == std::string_view::npos) {
      if (pending_.size() + data.size() > max_line_) return too_long();
      pending_.append(data);
      return true;
    }
    if (pending_.size() + nl > max_line_) return too_long();
    bool go_on;
    if (pending_.empty()) {
      go_on = emit(data.substr(0, nl));
    } else {
      pending_.append(data.substr(0, nl));
      go_on = emit(pending_);
      pending_.clear();
    }
    data.remove_prefix(nl + 1);
    if (!go_on) return false;
  }
  return true;
}

Result<bool> LineSplitter::Finish(const std::function<bool(std::string_view)>& on_line) {
  if (pending_.empty()) return true;
  std::string last = std::move(pending_);
  pending_.clear();
  if (!last.empty() && last.back() == '\r') last.pop_back();
  return on_line(last);
}

std::string ProxyFor(std::string_view url) {
  std::string u(url);
  std::string scheme;
  if (auto colon = u.find("://"); colon != std::string::npos) scheme = text::ToLower(u.substr(0, colon));
  std::string host = plain::HostOf(u);
  if (host.ends_with('.')) host.pop_back();  // "example.com." is example.com
  if (host.empty()) return "";
  // curl's reading: http_proxy only in lower case, other schemes in either.
  std::string proxy = Env((scheme + "_proxy").c_str());
  if (proxy.empty() && scheme != "http") proxy = Env((text::ToUpper(scheme) + "_PROXY").c_str());
  if (proxy.empty()) proxy = Env("all_proxy");
  if (proxy.empty()) proxy = Env("ALL_PROXY");
  if (proxy.empty()) return "";
  const std::string no_proxy = NoProxyList();
  for (std::string_view entry : text::Split(no_proxy, ",")) {
    entry = text::TrimSpace(entry);
    if (!entry.empty() && NoProxyEntryMatches(entry, host)) return "";
  }
  return proxy;
}

void FollowAPIRedirects(Request& req) {
  req.redirect_policy = [](const std::string&, int) -> Result<void> { return {}; };
  req.api_redirects = true;
}

Result<void> CheckAPIRedirect(std::string_view method, int status, std::string_view from, std::string_view to) {
  auto scheme_is = [](std::string_view url, std::string_view scheme) {
    return url.size() > scheme.size() && text::EqualFold(url.substr(0, scheme.size()), scheme);
  };
  if (scheme_is(from, "https://") && !scheme_is(to, "https://")) {
    return Fail(Errorf("redirect to {} refused: it leaves https", text::Quote(to)));
  }
  if (status != 307 && status != 308 && method != "GET" && method != "HEAD") {
    return Fail(Errorf("redirect {} to {} not followed: only 307 and 308 keep the request body", status,
                       text::Quote(to)));
  }
  return {};
}

bool IsPrivateAddress(const sockaddr* addr) {
  if (addr == nullptr) return true;
  auto v4_private = [](uint32_t ip) {
    uint8_t a = ip >> 24, b = (ip >> 16) & 0xFF;
    return a == 127 || a == 10 || a == 0 || (a == 172 && (b & 0xF0) == 16) || (a == 192 && b == 168) ||
           (a == 169 && b == 254);
  };
  if (addr->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(addr);
    return v4_private(ntohl(in->sin_addr.s_addr));
  }
  if (addr->sa_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(addr);
    const uint8_t* b = in6->sin6_addr.s6_addr;
    static const uint8_t kZero[16] = {0};
    bool mapped = std::memcmp(b, kZero, 10) == 0 && b[10] == 0xFF && b[11] == 0xFF;
    if (mapped) return v4_private((uint32_t(b[12]) << 24) | (uint32_t(b[13]) << 16) | (uint32_t(b[14]) << 8) | b[15]);
    if (std::memcmp(b, kZero, 16) == 0) return true;                          // ::
    if (std::memcmp(b, kZero, 15) == 0 && b[15] == 1) return true;            // ::1
    if ((b[0] & 0xFE) == 0xFC) return true;                                   // fc00::/7
    if (b[0] == 0xFE && (b[1] & 0xC0) == 0x80) return true;                   // fe80::/10
    return false;
  }
  return true;  // other families are not internet addresses
}

bool NeedsCurl(std::string_view url) {
  if (curl_for_plain_http.load(std::memory_order_relaxed) || !plain::ParseURL(url)) return true;
  return !ProxyFor(url).empty();
}

void SendPlainHttpThroughCurl(bool on) { curl_for_plain_http.store(on, std::memory_order_relaxed); }

const Error& ErrUnreachable() {
  static const Error e("server unreachable");
  return e;
}

}  // namespace navri::http
