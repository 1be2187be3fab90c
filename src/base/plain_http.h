#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/http_client.h"

// HTTP/1.1 over a plain TCP connection, without libcurl: a request to a model
// server on this machine or the local network then maps neither a TLS stack
// nor the thirty-odd libraries libcurl depends on. https, proxies and URLs
// this client does not take stay with libcurl (see http_client.cpp).
namespace navri::http::plain {

// The parts of an http:// URL that a request sends.
struct Target {
  std::string host;       // lower case; an IPv6 literal without brackets
  uint16_t port = 80;
  std::string authority;  // the Host header: the host ([v6] bracketed) and ":port" unless 80
  std::string path;       // path and query ("/" at least), without the fragment
};
// nullopt for anything but a plain http URL of printable ASCII without
// credentials: those are left to libcurl.
std::optional<Target> ParseURL(std::string_view url);

// The host of a scheme://authority URL, lower case, an IPv6 literal without
// brackets; "" when there is none.
std::string HostOf(std::string_view url);

// "scheme://host:port" of a URL, the scheme in lower case and its default
// port filled in: two URLs with the same origin reach the same server.
// "" when the URL has no scheme://authority.
std::string OriginOf(std::string_view url);

// ref (a Location header) resolved against the absolute http(s) URL base.
std::string ResolveReference(std::string_view base, std::string_view ref);

// The addresses host resolves to, looked up on a thread of its own since a
// lookup cannot be interrupted: the wait ends with the context, the lookup on
// its own time. nullopt when the name does not resolve here.
Result<std::optional<std::vector<sockaddr_storage>>> Resolve(const Context& ctx, const std::string& host);

// One request and its answer on a connection of its own.
struct Exchange {
  std::string_view method;
  const Target* target = nullptr;
  const Headers* headers = nullptr;   // sent as given; an empty value is sent as "Name:"
  const std::string* body = nullptr;  // null: no body and no Content-Length
  // Checked for each address before connecting to it.
  const std::function<Result<void>(const sockaddr*)>* address_policy = nullptr;
  // Each line of each response head, status line first and "" last; interim
  // (1xx) heads come through too.
  std::function<void(std::string_view line)> on_header;
  // Body data as it arrives; false stops reading, which is not an error.
  std::function<bool(std::string_view data)> on_data;
};

// Errors are the cause alone (the caller names the request). A done context
// ends the exchange at once with ctx.Err(); a name that does not resolve or
// an address that accepts no connection Is(ErrUnreachable()).
Result<void> Perform(const Context& ctx, const Exchange& x);

// Response heads larger than this are refused.
inline constexpr size_t kMaxHead = 300 * 1024;

}  // namespace navri::http::plain
