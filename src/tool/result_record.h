#pragma once

#include <string>
#include <string_view>

namespace navri::tool {

// A tool result as it travels to the model and is stored in the
// conversation: {"content":"…"} with "is_error":true for a failure. Every
// tool message the agent writes is one, its own refusals included.
struct ResultRecord {
  std::string Content;
  bool IsError = false;
  // The message was such a record; false for a text written otherwise (a
  // conversation saved by an older version), whose Content is the message.
  bool Record = false;
};

std::string EncodeResult(std::string_view content, bool is_error);

// The record in message; any other text comes back whole as Content.
ResultRecord DecodeResult(std::string_view message);

// message with its content replaced; a record stays a record, with its other members.
std::string ReplaceResultContent(std::string_view message, const ResultRecord& decoded, std::string content);

}  // namespace navri::tool
