#include "base/json.h"

#include "base/text.h"

namespace navri {

namespace {

std::string EscapeHTML(std::string s) {
  if (s.find_first_of("<>&") == std::string::npos) return s;
  std::string out;
  out.reserve(s.size() + 16);
  bool in_string = false;
  bool escaped = false;
  for (char c : s) {
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      } else if (c == '<') {
        out += "\\u003c";
        continue;
      } else if (c == '>') {
        out += "\\u003e";
        continue;
      } else if (c == '&') {
        out += "\\u0026";
        continue;
      }
    } else if (c == '"') {
      in_string = true;
    }
    out.push_back(c);
  }
  return out;
}

template <class J>
std::string Dump(const J& j, JsonStyle style) {
  try {
    std::string s = j.dump(style.indent, ' ', false, nlohmann::detail::error_handler_t::replace);
    return style.escape_html ? EscapeHTML(std::move(s)) : s;
  } catch (const std::exception&) {
    return "null";
  }
}

std::string CleanParseError(const std::exception& e) {
  std::string_view m = e.what();
  // Drop the library's "[json.exception.parse_error.101] " tag.
  if (!m.empty() && m[0] == '[') {
    auto close = m.find("] ");
    if (close != std::string_view::npos) m.remove_prefix(close + 2);
  }
  return std::string(m);
}

template <class J>
Result<J> Parse(std::string_view text) {
  try {
    return J::parse(text.begin(), text.end());
  } catch (const std::exception& e) {
    return Fail(Error(CleanParseError(e)));
  }
}

}  // namespace

std::string DumpJSON(const Json& j, JsonStyle style) { return Dump(j, style); }
std::string DumpJSON(const OrderedJson& j, JsonStyle style) { return Dump(j, style); }

Result<Json> ParseJSON(std::string_view text) { return Parse<Json>(text); }
Result<OrderedJson> ParseOrderedJSON(std::string_view text) { return Parse<OrderedJson>(text); }

bool IsValidJSON(std::string_view text) { return Json::accept(text.begin(), text.end()); }

std::string CompactJSON(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool in_string = false;
  bool escaped = false;
  for (char c : text) {
    if (in_string) {
      out.push_back(c);
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
    if (c == '"') in_string = true;
    out.push_back(c);
  }
  return out;
}

std::string JSONQuote(std::string_view s) { return Dump(Json(std::string(s)), {}); }

std::string GetString(const Json& j, std::string_view key, std::string_view fallback) {
  if (!j.is_object()) return std::string(fallback);
  auto it = j.find(key);
  if (it == j.end() || !it->is_string()) return std::string(fallback);
  return it->get<std::string>();
}

int64_t GetInt(const Json& j, std::string_view key, int64_t fallback) {
  if (!j.is_object()) return fallback;
  auto it = j.find(key);
  if (it == j.end() || !it->is_number()) return fallback;
  if (it->is_number_float()) return static_cast<int64_t>(it->get<double>());
  return it->get<int64_t>();
}

bool GetBool(const Json& j, std::string_view key, bool fallback) {
  if (!j.is_object()) return fallback;
  auto it = j.find(key);
  if (it == j.end() || !it->is_boolean()) return fallback;
  return it->get<bool>();
}

}  // namespace navri
