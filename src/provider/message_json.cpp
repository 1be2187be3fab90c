/*
 * Converts conversation messages and their tool calls to JSON and back. Writing a list writes each
 * Message, which writes each ToolCall; reading a list reads each item with MessageFromJSON and
 * fails on the first item that is not an object.
 */
#include "provider/message_json.h"

#include <utility>

namespace navri::provider {

OrderedJson ToJSON(const ToolCall& c) {
  OrderedJson j;
  j["id"] = c.ID;
  j["name"] = c.Name;
  // Arguments are raw JSON; text that does not parse is kept as a string so
  // that writing never fails and nothing is lost.
  auto args = ParseOrderedJSON(c.Arguments);
  if (args) {
    j["arguments"] = std::move(*args);
  } else {
    j["arguments"] = c.Arguments;
  }
  return j;
}

OrderedJson ToJSON(const Message& m) {
  // Role and content are always written, even when empty; the other members only when set.
  OrderedJson j;
  j["role"] = m.Role;
  j["content"] = m.Content;
  if (!m.Reasoning.empty()) j["reasoning"] = m.Reasoning;
  if (!m.ToolCalls.empty()) {
    OrderedJson calls = OrderedJson::array();
    for (const auto& c : m.ToolCalls) calls.push_back(ToJSON(c));
    j["tool_calls"] = std::move(calls);
  }
  if (!m.ToolCallID.empty()) j["tool_call_id"] = m.ToolCallID;
  return j;
}

OrderedJson ToJSON(const std::vector<Message>& ms) {
  OrderedJson arr = OrderedJson::array();
  for (const auto& m : ms) arr.push_back(ToJSON(m));
  return arr;
}

Result<Message> MessageFromJSON(const Json& j) {
  if (!j.is_object()) return Fail(Error("message is not an object"));
  Message m;
  m.Role = GetString(j, "role");
  m.Content = GetString(j, "content");
  m.Reasoning = GetString(j, "reasoning");
  m.ToolCallID = GetString(j, "tool_call_id");
  // A tool_calls member that is not an array is ignored rather than refused.
  if (auto it = j.find("tool_calls"); it != j.end() && it->is_array()) {
    for (const auto& c : *it) {
      if (!c.is_object()) return Fail(Error("tool call is not an object"));
      ToolCall call;
      call.ID = GetString(c, "id");
      call.Name = GetString(c, "name");
      if (auto a = c.find("arguments"); a != c.end()) {
        // Arguments written as a JSON value come back as DumpJSON's text of it, not as first
        // stored; arguments kept as a string come back unchanged.
        call.Arguments = a->is_string() ? a->get<std::string>() : DumpJSON(*a);
      }
      m.ToolCalls.push_back(std::move(call));
    }
  }
  return m;
}

Result<std::vector<Message>> MessagesFromJSON(const Json& j) {
  if (!j.is_array()) return Fail(Error("messages are not an array"));
  std::vector<Message> out;
  out.reserve(j.size());
  for (const auto& item : j) {
    auto m = MessageFromJSON(item);
    // One bad message fails the whole list; no partial list is returned.
    if (!m) return Fail(m.error());
    out.push_back(std::move(*m));
  }
  return out;
}

}  // namespace navri::provider
