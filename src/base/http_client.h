#pragma once

#include <sys/socket.h>

#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"

namespace navri::http {

// Header names in canonical form ("Content-Type"); setting a name again replaces it.
using Headers = std::map<std::string, std::string>;

// "content-type" -> "Content-Type"; names with characters outside a token are left as they are.
std::string CanonicalHeaderKey(std::string_view name);
void SetHeader(Headers& h, std::string_view name, std::string value);
// The value of a header by any spelling of its name, or "".
std::string GetHeader(const Headers& h, std::string_view name);

struct Request {
  std::string method = "GET";
  std::string url;
  Headers headers;
  std::string body;
  // One limit over the whole exchange (connect, send, wait, read the body); 0: none of its own.
  Duration timeout{0};
  // Do(): stop reading the body after this many bytes and mark the response truncated; 0: no limit.
  size_t max_body = 0;
  // Redirects are followed only when set (at most 10); it sees each next URL
  // and may refuse with an error. Without it a 3xx answer is returned as it is.
  std::function<Result<void>(const std::string& next_url, int redirects_so_far)> redirect_policy;
  // Stricter redirects for API calls (see FollowAPIRedirects).
  bool api_redirects = false;
  // Checked for every address about to be connected to (after name resolution,
  // on every redirect); an error refuses that connection. When a hop goes
  // through a proxy from the environment, the proxy's own address is allowed
  // and the target is checked instead, before the hop: an IP literal, or the
  // addresses its name resolves to here (a name that does not resolve here
  // is left to the proxy).
  std::function<Result<void>(const sockaddr* addr)> address_policy;
};

struct Response {
  int status = 0;
  Headers headers;
  std::string body;
  bool truncated = false;  // max_body reached
  std::string url;         // the URL answered last, after redirects
};

// Receives the response head once, before any body data.
using HeadCallback = std::function<void(int status, const Headers& headers)>;
// Receives body data as it arrives; return false to stop reading (not an error).
using DataCallback = std::function<bool(std::string_view chunk)>;

// Errors name the request like `Post "http://host/path": <cause>`. A cancelled
// context ends a transfer within 100 ms and the error Is(ErrCanceled());
// an expired time limit or deadline Is(ErrDeadlineExceeded()); a host that
// could not be found or refused the connection Is(ErrUnreachable()).
class Client {
 public:
  Client() = default;
  // A default limit for requests that set none.
  explicit Client(Duration timeout) : timeout_(timeout) {}

  // The whole exchange; the body is read completely (or up to max_body).
  Result<Response> Do(const Context& ctx, const Request& req) const;
  // Streams the body to on_data; the returned response has no body.
  Result<Response> Stream(const Context& ctx, const Request& req, const HeadCallback& on_head,
                          const DataCallback& on_data) const;

 private:
  Duration timeout_{0};
};

// Whether a request to url goes through libcurl: https, a proxy from the
// environment, or a URL the plain client does not take. Plain http to a
// server reached directly (a local model server) needs no libcurl at all.
bool NeedsCurl(std::string_view url);
// Tests: plain http through libcurl as well, so both paths answer the same cases.
void SendPlainHttpThroughCurl(bool on);

// Nothing answered at the address: no such host, or no connection accepted.
const Error& ErrUnreachable();

// Splits a byte stream into lines: a line ends at "\n", a "\r" before it is
// dropped; the last line without "\n" comes from Finish(). A line longer than
// max_line bytes is an error ("token too long").
class LineSplitter {
 public:
  explicit LineSplitter(size_t max_line = 65536) : max_line_(max_line) {}
  // Calls on_line for each complete line; stops early when it returns false.
  // Returns false when stopped by on_line; an error for an overlong line.
  Result<bool> Feed(std::string_view data, const std::function<bool(std::string_view line)>& on_line);
  // Delivers a final unterminated line, if any.
  Result<bool> Finish(const std::function<bool(std::string_view line)>& on_line);

 private:
  size_t max_line_;
  std::string pending_;
};

// The proxy a request to url goes through, read from the environment as
// curl reads it (http_proxy for http; https_proxy or HTTPS_PROXY for https;
// then all_proxy or ALL_PROXY), or "" when there is none or NO_PROXY (or
// no_proxy) names the host: "*", a domain with its sub-domains, an address
// or a CIDR range. Loopback hosts never go through one.
std::string ProxyFor(std::string_view url);

// Redirects as an API client (model server, embeddings) follows them: 307
// and 308 keep method and body; 301, 302 and 303 are followed for GET and
// HEAD only (a POST would lose its body); never from https to plain http; at
// most 10 hops. On the way to another host the credentials (Authorization,
// Cookie, Api-Key, X-Api-Key) are left out.
void FollowAPIRedirects(Request& req);
// The refusal for one hop under those rules; empty when it may be followed.
Result<void> CheckAPIRedirect(std::string_view method, int status, std::string_view from, std::string_view to);

// Address classes refused when fetching for a model: loopback, private,
// link-local, unique-local, unspecified, and IPv4-mapped IPv6 forms of these.
bool IsPrivateAddress(const sockaddr* addr);

}  // namespace navri::http
