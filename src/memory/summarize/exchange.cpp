#include "memory/summarize/exchange.h"

#include "base/json.h"
#include "base/text.h"

namespace navri::memory::summarize {

using provider::Message;

std::vector<ExchangeRef> GroupExchanges(std::span<const Message* const> messages) {
  std::vector<ExchangeRef> out;
  ExchangeRef* cur = nullptr;
  // True while the previous message was an assistant message or one of its results,
  // so that a tool message still belongs to the open turn.
  bool in_turn = false;
  for (size_t i = 0; i < messages.size(); ++i) {
    const Message& m = *messages[i];
    if (m.Role == provider::kRoleUser) {
      out.push_back(ExchangeRef{.user = i, .turns = {}});
      cur = &out.back();
      in_turn = false;
      continue;
    }
    if (cur == nullptr) continue;
    if (m.Role == provider::kRoleAssistant) {
      cur->turns.push_back(TurnRef{.assistant = i, .results = {}});
      in_turn = true;
    } else if (m.Role == provider::kRoleTool && in_turn) {
      cur->turns.back().results.push_back(i);
    } else {
      in_turn = false;
    }
  }
  return out;
}

std::string_view ToolNameFor(std::span<const provider::ToolCall> calls, std::string_view id) {
  for (const auto& c : calls) {
    if (c.ID == id) return c.Name;
  }
  return {};
}

std::vector<Exchange> MessagesToExchanges(std::span<const Message> messages) {
  std::vector<const Message*> refs;
  refs.reserve(messages.size());
  for (const auto& m : messages) refs.push_back(&m);
  std::vector<Exchange> out;
  for (const auto& ref : GroupExchanges(refs)) out.push_back(ToExchange(refs, ref));
  return out;
}

Exchange ToExchange(std::span<const Message* const> refs, const ExchangeRef& ref) {
  Exchange ex;
  ex.UserMessage = refs[ref.user]->Content;
  for (const auto& t : ref.turns) {
    const Message& a = *refs[t.assistant];
    Turn turn{.AssistantContent = a.Content, .Reasoning = a.Reasoning, .ToolCalls = a.ToolCalls, .ToolResults = {}};
    for (size_t r : t.results) {
      const Message& tm = *refs[r];
      ToolOutput out = DecodeToolResult(tm.Content);
      turn.ToolResults.push_back(ToolResult{.ToolCallID = tm.ToolCallID,
                                            .ToolName = std::string(ToolNameFor(a.ToolCalls, tm.ToolCallID)),
                                            .Content = std::move(out.Content),
                                            .IsError = out.IsError});
    }
    ex.Turns.push_back(std::move(turn));
  }
  return ex;
}

namespace {

// s cut to at most n bytes at a character boundary, "..." marking a cut.
std::string Excerpt(std::string_view s, size_t n) {
  if (s.size() <= n) return std::string(s);
  size_t end = n;
  while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) --end;
  return std::string(s.substr(0, end)) + "...";
}

void AppendTurn(std::string& out, std::string_view content, std::span<const provider::ToolCall> calls) {
  if (!content.empty()) {
    out += "Navri: ";
    out += content;
    out += '\n';
  }
  for (const auto& c : calls) {
    out += "Navri called tool: ";
    out += c.Name;
    out += '\n';
  }
}

}  // namespace

std::string Transcript(const Exchange& ex) {
  std::string out = "User: " + ex.UserMessage + "\n";
  for (const auto& t : ex.Turns) AppendTurn(out, t.AssistantContent, t.ToolCalls);
  return out;
}

void AppendTranscript(std::string& out, std::span<const Message* const> messages, const ExchangeRef& ex,
                      size_t result_bytes) {
  out += "User: ";
  out += messages[ex.user]->Content;
  out += '\n';
  for (const auto& t : ex.turns) {
    const Message& a = *messages[t.assistant];
    AppendTurn(out, a.Content, a.ToolCalls);
    if (result_bytes == 0) continue;
    for (size_t r : t.results) {
      const Message& m = *messages[r];
      std::string_view name = ToolNameFor(a.ToolCalls, m.ToolCallID);
      ToolOutput result = DecodeToolResult(m.Content);
      out += "Tool result (";
      out += name.empty() ? "tool" : name;
      out += result.IsError ? ", error): " : "): ";
      out += Excerpt(text::TrimSpace(result.Content), result_bytes);
      out += '\n';
    }
  }
}

}  // namespace navri::memory::summarize
