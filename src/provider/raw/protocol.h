#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "provider/provider.h"

// The text protocol: tools described in the system text, calls and results
// as tagged text inside ordinary user and assistant messages.
namespace navri::provider::raw {

struct rawMessage {
  std::string Role;
  std::string Content;
  bool operator==(const rawMessage&) const = default;
};

// The call's system text with the thinking switch appended when it is set.
std::string SystemText(const ChatParams& params);
// Appends the tool list and the calling convention; an error only for tool
// parameters that are not JSON.
Result<std::string> InjectTools(std::string system, const std::vector<ToolDefinition>& tools);
// The conversation as the server sees it: tool results as user messages,
// calls as tagged text, runs of one role merged, the system text in front.
Result<std::vector<rawMessage>> PreprocessMessages(const std::string& system, const std::vector<Message>& messages,
                                                   const std::vector<ToolDefinition>& tools);
std::string ReconstructAssistant(const Message& m);
Result<std::string> BuildRequest(const std::string& default_model, const ChatParams& params, bool stream);

// A tool call written as {"name": ..., "arguments": ...}; false when the text
// is not such an object or has no name.
bool DecodeToolCall(std::string_view text, std::string& name, std::string& arguments);
// "raw_<name>_<n>".
std::string CallID(std::string_view name, size_t n);

// Cuts every complete <tool_call> block out of text and returns the calls
// that decoded: JSON, or Qwen3-Coder's XML form typed by the tools' schemas.
std::vector<ToolCall> ExtractToolCalls(std::string& text, const std::vector<ToolDefinition>& tools = {});

struct parsedReply {
  std::string Content;
  std::string Reasoning;
  std::vector<ToolCall> ToolCalls;
};
// A whole reply text: thinking, calls and the trimmed rest. A lone </think>
// ends thinking that the prompt opened; harmony text is read as the stream
// reads it.
parsedReply ParseResponse(std::string_view text, const std::vector<ToolDefinition>& tools = {});

// "stop" becomes "tool_calls" when the reply called tools.
std::string StopReason(std::string reason, const std::vector<ToolCall>& calls);

}  // namespace navri::provider::raw
