#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace navri::provider {

using Role = std::string;
inline const Role kRoleUser = "user";
inline const Role kRoleAssistant = "assistant";
inline const Role kRoleTool = "tool";
inline const Role kRoleSystem = "system";

struct ToolCall {
  std::string ID;
  std::string Name;
  std::string Arguments;  // raw JSON text of an object

  bool operator==(const ToolCall&) const = default;
};

struct Message {
  provider::Role Role;
  std::string Content;
  std::string Reasoning;
  std::vector<ToolCall> ToolCalls;
  std::string ToolCallID;

  bool operator==(const Message&) const = default;
};

struct ToolDefinition {
  std::string Name;
  std::string Description;
  std::string Parameters;  // raw JSON text of a JSON Schema object

  bool operator==(const ToolDefinition&) const = default;
};

struct Usage {
  int64_t PromptTokens = 0;
  int64_t CompletionTokens = 0;
  int64_t TotalTokens = 0;
  // Prompt tokens the server took from its cache instead of computing them;
  // CacheKnown says whether the server reported the figure at all.
  int64_t CachedTokens = 0;
  bool CacheKnown = false;

  // Adds another request's figures (a turn of several requests, a conversation).
  void Add(const Usage& u) {
    PromptTokens += u.PromptTokens;
    CompletionTokens += u.CompletionTokens;
    TotalTokens += u.TotalTokens;
    CachedTokens += u.CachedTokens;
    CacheKnown = CacheKnown || u.CacheKnown;
  }

  bool operator==(const Usage&) const = default;
};

struct ChatParams {
  std::string Model;
  std::string System;
  std::vector<Message> Messages;
  std::vector<ToolDefinition> Tools;
  int64_t MaxTokens = 0;
  std::optional<double> Temperature;
  std::optional<double> TopP;
  std::optional<int64_t> TopK;
  std::optional<double> FrequencyPenalty;
  std::optional<double> PresencePenalty;
  std::optional<bool> EnableThinking;
  std::optional<std::string> ReasoningEffort;
};

struct ChatResponse {
  std::string Content;
  std::string Reasoning;
  std::vector<ToolCall> ToolCalls;
  provider::Usage Usage;
  std::string StopReason;
};

struct ChatDelta {
  std::string Content;
  bool IsReasoning = false;
};

using StreamCallback = std::function<void(const ChatDelta&)>;

struct ModelInfo {
  std::string ID;
  bool operator==(const ModelInfo&) const = default;
};

// The server refused a request because the input does not fit its window.
struct ContextOverflowError : ErrorNode {
  ContextOverflowError(int64_t input_tokens, int64_t max_context);
  // When the server did not give both sizes: the message quotes its words.
  ContextOverflowError(int64_t input_tokens, int64_t max_context, std::string_view server_message);
  int64_t InputTokens;
  int64_t MaxContext;
};
Error NewContextOverflowError(int64_t input_tokens, int64_t max_context);
Error NewContextOverflowError(int64_t input_tokens, int64_t max_context, std::string_view server_message);

class Provider {
 public:
  virtual ~Provider() = default;
  virtual Result<ChatResponse> Chat(const Context& ctx, const ChatParams& params) = 0;
  // callback may be empty.
  virtual Result<ChatResponse> ChatStream(const Context& ctx, const ChatParams& params,
                                          const StreamCallback& callback) = 0;
};

// Optional second contract; test with dynamic_cast<ModelLister*>.
class ModelLister {
 public:
  virtual ~ModelLister() = default;
  virtual Result<std::vector<ModelInfo>> ListModels(const Context& ctx) = 0;
};

}  // namespace navri::provider
