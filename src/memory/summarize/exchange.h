#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "provider/provider.h"
#include "tool/result_record.h"

namespace navri::memory::summarize {

struct ToolResult {
  std::string ToolCallID;
  std::string ToolName;
  std::string Content;
  bool IsError = false;
};

// One assistant message and the results of its tool calls.
struct Turn {
  std::string AssistantContent;
  std::string Reasoning;
  std::vector<provider::ToolCall> ToolCalls;
  std::vector<ToolResult> ToolResults;
};

// A user request with every assistant turn and tool result that answered it.
struct Exchange {
  std::string UserMessage;
  std::vector<Turn> Turns;
  std::string Summary;
  int64_t SummaryTokens = 0;
  int64_t FullTokens = 0;
  std::chrono::system_clock::time_point Timestamp{};  // zero when unknown
};

// Groups messages into exchanges. Whatever precedes the first user message
// belongs to no exchange; stray messages inside an exchange are skipped.
std::vector<Exchange> MessagesToExchanges(std::span<const provider::Message> messages);

// The same grouping as positions into a list of messages, so that callers
// working on long conversations need not copy message texts.
struct TurnRef {
  size_t assistant = 0;
  std::vector<size_t> results;  // the tool messages answering it
};
struct ExchangeRef {
  size_t user = 0;
  std::vector<TurnRef> turns;
};
std::vector<ExchangeRef> GroupExchanges(std::span<const provider::Message* const> messages);
// The exchange that ref describes, with its texts copied out of messages.
Exchange ToExchange(std::span<const provider::Message* const> messages, const ExchangeRef& ref);

// The name of the first call in calls with this identifier, or "".
std::string_view ToolNameFor(std::span<const provider::ToolCall> calls, std::string_view id);

// A tool message as the tool wrote it. The agent stores each result as the
// record {"content": ..., "is_error": true}; Content is that content (the
// message itself when it is no such record), so that lines and words are
// counted in the text, not in its JSON escapes.
using ToolOutput = tool::ResultRecord;
inline ToolOutput DecodeToolResult(std::string_view message) { return tool::DecodeResult(message); }
// The message with its content replaced; a record stays a record.
inline std::string ReplaceToolResult(std::string_view message, const ToolOutput& decoded, std::string content) {
  return tool::ReplaceResultContent(message, decoded, std::move(content));
}

// The plain-text form of an exchange: the user message, the assistant's words
// and the names of the tools it called. With resultBytes above 0 every tool
// result follows its turn as "Tool result (<name>): <excerpt>", cut to that
// many bytes, so that a summary written from it has the findings to work from.
std::string Transcript(const Exchange& ex);
void AppendTranscript(std::string& out, std::span<const provider::Message* const> messages, const ExchangeRef& ex,
                      size_t result_bytes = 0);

}  // namespace navri::memory::summarize
