#pragma once

// Short builders for conversation records and the views tests compare;
// `using namespace testing::messages;` brings them in.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "provider/provider.h"

namespace navri::testing::messages {

inline provider::Message U(std::string content) {
  return {.Role = provider::kRoleUser, .Content = std::move(content)};
}
inline provider::Message A(std::string content, std::vector<provider::ToolCall> calls = {}) {
  return {.Role = provider::kRoleAssistant, .Content = std::move(content), .ToolCalls = std::move(calls)};
}
inline provider::Message T(std::string call_id, std::string content) {
  return {.Role = provider::kRoleTool, .Content = std::move(content), .ToolCallID = std::move(call_id)};
}
inline provider::ToolCall Call(std::string id, std::string name = "read", std::string arguments = "{}") {
  return {.ID = std::move(id), .Name = std::move(name), .Arguments = std::move(arguments)};
}

// n copies of word joined by single spaces: one token each.
inline std::string Words(int n, std::string_view word = "w") {
  std::string s;
  for (int i = 0; i < n; ++i) s += fmt::format("{}{}", i == 0 ? "" : " ", word);
  return s;
}

inline std::vector<std::string> Contents(const std::vector<provider::Message>& messages) {
  std::vector<std::string> out;
  for (const auto& m : messages) out.push_back(m.Content);
  return out;
}

}  // namespace navri::testing::messages
