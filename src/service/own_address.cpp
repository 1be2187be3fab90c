/*
 * Parses listen addresses and http(s) URLs into a lower-case host and a port, to validate the
 * listen address and to tell whether a model URL points back at this service. Split takes
 * host:port with an optional bracketed IPv6 host. URLHostPort strips scheme, path and user info,
 * then either applies the scheme's default port or hands the rest to Split.
 */
#include "service/own_address.h"

#include <charconv>
#include <optional>

#include "base/text.h"

namespace navri::service {

namespace {

struct HostPort {
  std::string host;  // lower case, without brackets
  int port = -1;
};

std::optional<int> ParsePort(std::string_view s) {
  int port = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), port);
  // end must reach the string's end, so "80x" is refused; "-1" parses but fails the range check.
  if (s.empty() || ec != std::errc() || end != s.data() + s.size() || port < 0 || port > 65535) return std::nullopt;
  return port;
}

std::optional<HostPort> Split(std::string_view addr) {
  // The last colon starts the port: "[::1]:8080" gives "[::1]" and "8080", while "::1:8080" is
  // refused because its host has a colon without brackets.
  size_t colon = addr.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host = addr.substr(0, colon);
  if (host.find(':') != std::string_view::npos && !(host.starts_with('[') && host.ends_with(']'))) return std::nullopt;
  if (host.starts_with('[') && host.ends_with(']')) host = host.substr(1, host.size() - 2);
  auto port = ParsePort(addr.substr(colon + 1));
  if (!port) return std::nullopt;
  return HostPort{text::ToLower(host), *port};
}

// Names that reach this machine from itself.
bool IsThisMachine(std::string_view host) {
  return host.empty() || host == "localhost" || host.starts_with("127.") || host == "::1" || host == "0.0.0.0" ||
         host == "::" || host.ends_with(".localhost");
}

// The host and port of an http(s) URL; the scheme's port when none is written.
std::optional<HostPort> URLHostPort(std::string_view url) {
  size_t scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return std::nullopt;
  std::string scheme = text::ToLower(url.substr(0, scheme_end));
  std::string_view rest = url.substr(scheme_end + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (size_t at = rest.rfind('@'); at != std::string_view::npos) rest = rest.substr(at + 1);
  const bool bracketed_only = rest.starts_with('[') && rest.ends_with(']');
  if (rest.find(':') == std::string_view::npos || bracketed_only) {
    std::string host(bracketed_only ? rest.substr(1, rest.size() - 2) : rest);
    return HostPort{text::ToLower(host), scheme == "https" ? 443 : 80};
  }
  return Split(rest);
}

}  // namespace

Result<void> CheckListenAddr(std::string_view addr) {
  if (!Split(addr)) {
    return Fail(Errorf("--http-addr: invalid address {}: want host:port, such as 127.0.0.1:8080", text::Quote(addr)));
  }
  return {};
}

bool IsOwnAddress(std::string_view listen_addr, std::string_view base_url) {
  auto listen = Split(listen_addr);
  auto target = URLHostPort(base_url);
  // Port 0 lets the system choose the port, so it is unknown here and never matches.
  if (!listen || !target || listen->port == 0 || listen->port != target->port) return false;
  if (listen->host == target->host) return true;
  // A wildcard listener answers on every address of the machine.
  const bool wildcard = listen->host.empty() || listen->host == "0.0.0.0" || listen->host == "::";
  return IsThisMachine(target->host) && (wildcard || IsThisMachine(listen->host));
}

}  // namespace navri::service
