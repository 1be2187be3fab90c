#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace navri {

using Json = nlohmann::json;                // members sorted by key
using OrderedJson = nlohmann::ordered_json;  // members in insertion order

struct JsonStyle {
  int indent = -1;           // -1: compact
  bool escape_html = false;  // write <, > and & as \u003c, \u003e, \u0026
};

// Serialises without ever failing: invalid UTF-8 inside strings becomes U+FFFD.
std::string DumpJSON(const Json& j, JsonStyle style = {});
std::string DumpJSON(const OrderedJson& j, JsonStyle style = {});

// Parses a whole text; the error says what was wrong, never throws.
Result<Json> ParseJSON(std::string_view text);
Result<OrderedJson> ParseOrderedJSON(std::string_view text);
// For files people write (settings): also // and /* */ comments; the error
// names the line and column ("parse error at line 3, column 5: ...").
Result<Json> ParseCommentedJSON(std::string_view text);
bool IsValidJSON(std::string_view text);

// Removes insignificant white space from valid JSON text, leaving every
// token (numbers, escapes, member order) exactly as written.
std::string CompactJSON(std::string_view text);

// A JSON string literal for s (quotes included), invalid UTF-8 replaced.
std::string JSONQuote(std::string_view s);

// Reads a member of an object without throwing: the fallback when the member
// is missing or has another type.
std::string GetString(const Json& j, std::string_view key, std::string_view fallback = "");
int64_t GetInt(const Json& j, std::string_view key, int64_t fallback = 0);
bool GetBool(const Json& j, std::string_view key, bool fallback = false);

// For the text of a valid JSON object: the value of its last top-level member
// named key, exactly as written (model-written arguments travel untouched);
// nullopt when there is no such member or the text is not an object.
std::optional<std::string_view> RawMember(std::string_view object_text, std::string_view key);

}  // namespace navri
