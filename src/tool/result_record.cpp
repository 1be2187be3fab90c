/*
 * Encodes tool results as a small JSON record and reads them back. DecodeResult treats the message
 * as a record only if it starts with the content key and holds a string content; anything else
 * comes back whole with Record false. ReplaceResultContent relies on that flag.
 */
#include "tool/result_record.h"

#include "base/json.h"
#include "base/text.h"

namespace navri::tool {

std::string EncodeResult(std::string_view content, bool is_error) {
  OrderedJson record{{"content", content}};
  // is_error is written only for failures, so a success encodes as the content member alone.
  // DecodeResult reads a missing or non-boolean is_error as false.
  if (is_error) record["is_error"] = true;
  return DumpJSON(record);
}

ResultRecord DecodeResult(std::string_view message) {
  ResultRecord plain{std::string(message), false, false};
  // Only what looks like a record is parsed: most results are, and parsing
  // anything else would only fail.
  if (!text::TrimSpace(message).starts_with("{\"content\"")) return plain;
  auto j = ParseJSON(message);
  if (!j || !j->is_object()) return plain;
  auto it = j->find("content");
  if (it == j->end() || !it->is_string()) return plain;
  auto err = j->find("is_error");
  return {it->get<std::string>(), err != j->end() && err->is_boolean() && err->get<bool>(), true};
}

std::string ReplaceResultContent(std::string_view message, const ResultRecord& decoded, std::string content) {
  if (!decoded.Record) return content;
  auto j = ParseOrderedJSON(message);
  if (!j || !j->is_object()) return content;
  (*j)["content"] = std::move(content);
  return DumpJSON(*j);
}

}  // namespace navri::tool
