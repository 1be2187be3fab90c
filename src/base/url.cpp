#include "base/url.h"

namespace navri::url {

namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string PercentDecode(std::string_view s, bool plus_is_space) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    int hi = s[i] == '%' && i + 2 < s.size() ? HexValue(s[i + 1]) : -1;
    int lo = hi >= 0 ? HexValue(s[i + 2]) : -1;
    if (lo >= 0) {
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else if (plus_is_space && s[i] == '+') {
      out += ' ';
    } else {
      out += s[i];
    }
  }
  return out;
}

namespace {

constexpr std::string_view kMask = "***";

// Parameter names whose values are credentials.
constexpr std::string_view kSecretNames[] = {"password", "passwd",     "pwd",          "sslpassword", "secret",
                                             "client_secret", "token", "access_token", "api_key",     "apikey"};

bool EndsValue(char c) {
  return c == '&' || c == ';' || c == '#' || c == '"' || c == '\'' || c == ' ' || c == '\t' || c == '\n' ||
         c == '\r';
}

bool IsNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// The password of each "scheme://user:password@" hidden.
std::string MaskUserInfo(std::string_view s) {
  std::string out;
  size_t from = 0;
  for (size_t at = s.find("://"); at != std::string_view::npos; at = s.find("://", at + 3)) {
    size_t start = at + 3;
    size_t end = start;
    while (end < s.size() && s[end] != '/' && s[end] != '?' && s[end] != '#' && !EndsValue(s[end])) ++end;
    std::string_view authority = s.substr(start, end - start);
    size_t user_end = authority.rfind('@');
    if (user_end == std::string_view::npos) continue;
    size_t colon = authority.substr(0, user_end).find(':');
    if (colon == std::string_view::npos) continue;
    out.append(s.substr(from, start + colon + 1 - from));
    out.append(kMask);
    from = start + user_end;
  }
  out.append(s.substr(from));
  return out;
}

// The value of each "name=value" whose name is a credential's hidden.
std::string MaskParameters(std::string_view s) {
  std::string out;
  size_t i = 0;
  while (i < s.size()) {
    size_t eq = s.find('=', i);
    if (eq == std::string_view::npos) break;
    size_t name_start = eq;
    while (name_start > i && IsNameChar(s[name_start - 1])) --name_start;
    std::string name;
    for (char c : s.substr(name_start, eq - name_start)) name += Lower(c);
    bool secret = false;
    for (std::string_view n : kSecretNames) secret = secret || name == n;
    size_t value_end = eq + 1;
    while (value_end < s.size() && !EndsValue(s[value_end])) ++value_end;
    out.append(s.substr(i, eq + 1 - i));
    if (secret && value_end > eq + 1) {
      out.append(kMask);
      i = value_end;
    } else {
      i = eq + 1;
    }
  }
  out.append(s.substr(std::min(i, s.size())));
  return out;
}

}  // namespace

std::string MaskSecrets(std::string_view text) {
  if (text.find('=') == std::string_view::npos && text.find("://") == std::string_view::npos) {
    return std::string(text);
  }
  return MaskParameters(MaskUserInfo(text));
}

}  // namespace navri::url
