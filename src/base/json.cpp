/*
 * Wraps nlohmann::json so that serialising and parsing never throw, and adds helpers that work on
 * JSON source text directly. Dump and Parse are templates shared by the sorted and the
 * insertion-ordered document types. Dump turns any throw into "null", and Parse turns one into a
 * Fail carrying the library message without its bracketed tag. EscapeHTML, CompactJSON and
 * RawMember scan raw text while tracking string literals and backslash escapes, so bytes inside
 * literals are never taken for structure. RawMember walks an object's top level with SkipSpace,
 * StringEnd and ValueEnd and returns a value's bytes exactly as written.
 */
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
      // The byte after a backslash is copied unchanged, so an escaped quote does not end the
      // literal.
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
    // error_handler_t::replace puts U+FFFD in place of invalid UTF-8 instead of throwing.
    // ensure_ascii false keeps other non-ASCII text as raw UTF-8, and indent -1 gives the compact
    // form.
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
    // Only text up to a "] " after a leading '[' is cut, so "[json.exception.parse_error.101]
    // parse error ..." keeps "parse error ...". A message of any other shape is returned whole.
    auto close = m.find("] ");
    if (close != std::string_view::npos) m.remove_prefix(close + 2);
  }
  return std::string(m);
}

template <class J>
Result<J> Parse(std::string_view text, bool comments = false) {
  try {
    return J::parse(text.begin(), text.end(), nullptr, true, comments);
  } catch (const std::exception& e) {
    return Fail(Error(CleanParseError(e)));
  }
}

}  // namespace

std::string DumpJSON(const Json& j, JsonStyle style) { return Dump(j, style); }
std::string DumpJSON(const OrderedJson& j, JsonStyle style) { return Dump(j, style); }

Result<Json> ParseJSON(std::string_view text) { return Parse<Json>(text); }
Result<OrderedJson> ParseOrderedJSON(std::string_view text) { return Parse<OrderedJson>(text); }
Result<Json> ParseCommentedJSON(std::string_view text) { return Parse<Json>(text, true); }

bool IsValidJSON(std::string_view text) { return Json::accept(text.begin(), text.end()); }

// Bytes inside a literal are copied as written, spaces and escapes included. Only the four JSON
// white-space bytes outside literals are dropped. Example: { "a b" : 1 } becomes {"a b":1}.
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

// Dumping a Json string value with the default style gives the quoted, escaped literal.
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
  // The cast truncates toward zero, so 2.9 yields 2.
  if (it->is_number_float()) return static_cast<int64_t>(it->get<double>());
  return it->get<int64_t>();
}

bool GetBool(const Json& j, std::string_view key, bool fallback) {
  if (!j.is_object()) return fallback;
  auto it = j.find(key);
  if (it == j.end() || !it->is_boolean()) return fallback;
  return it->get<bool>();
}

namespace {

constexpr size_t kNpos = std::string_view::npos;

size_t SkipSpace(std::string_view s, size_t i) {
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r')) ++i;
  return i;
}

// The position after the string literal that starts at s[i] == '"'.
size_t StringEnd(std::string_view s, size_t i) {
  for (++i; i < s.size(); ++i) {
    if (s[i] == '\\') {
      // Skips the escaped byte so \" does not end the literal; an unterminated literal gives
      // kNpos.
      ++i;
    } else if (s[i] == '"') {
      return i + 1;
    }
  }
  return kNpos;
}

// The position after the value that starts at s[i].
size_t ValueEnd(std::string_view s, size_t i) {
  // Braces and brackets share one depth counter, and strings are skipped whole so brackets inside
  // them do not count. Example: in [1,{"x":"]"}] the quoted ']' is skipped and depth reaches 0 at
  // the final ']'. A scalar ends at the first comma, closing bracket or white space.
  if (i >= s.size()) return kNpos;
  if (s[i] == '"') return StringEnd(s, i);
  if (s[i] == '{' || s[i] == '[') {
    int depth = 0;
    while (i < s.size()) {
      char c = s[i];
      if (c == '"') {
        i = StringEnd(s, i);
        if (i == kNpos) return kNpos;
        continue;
      }
      if (c == '{' || c == '[') {
        ++depth;
      } else if ((c == '}' || c == ']') && --depth == 0) {
        return i + 1;
      }
      ++i;
    }
    return kNpos;
  }
  while (i < s.size() && s[i] != ',' && s[i] != '}' && s[i] != ']' && s[i] != ' ' && s[i] != '\t' &&
         s[i] != '\n' && s[i] != '\r') {
    ++i;
  }
  return i;
}

}  // namespace

std::optional<std::string_view> RawMember(std::string_view s, std::string_view key) {
  size_t i = SkipSpace(s, 0);
  if (i >= s.size() || s[i] != '{') return std::nullopt;
  i = SkipSpace(s, i + 1);
  std::optional<std::string_view> found;
  if (i < s.size() && s[i] == '}') return found;
  while (i < s.size() && s[i] == '"') {
    size_t key_end = StringEnd(s, i);
    if (key_end == kNpos) return std::nullopt;
    std::string_view raw_key = s.substr(i + 1, key_end - i - 2);
    bool match = raw_key == key;
    if (!match && raw_key.find('\\') != std::string_view::npos) {
      auto decoded = ParseJSON(s.substr(i, key_end - i));
      match = decoded && decoded->is_string() && decoded->get<std::string>() == key;
    }
    i = SkipSpace(s, key_end);
    if (i >= s.size() || s[i] != ':') return std::nullopt;
    i = SkipSpace(s, i + 1);
    size_t value_end = ValueEnd(s, i);
    // value_end == i means there are no value bytes at all, as when a colon is followed directly
    // by a comma.
    if (value_end == kNpos || value_end == i) return std::nullopt;
    if (match) found = s.substr(i, value_end - i);
    i = SkipSpace(s, value_end);
    if (i < s.size() && s[i] == '}') return found;
    if (i >= s.size() || s[i] != ',') return std::nullopt;
    i = SkipSpace(s, i + 1);
  }
  return std::nullopt;
}

}  // namespace navri
