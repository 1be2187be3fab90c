/*
 * Translates chat calls into the text protocol and reads replies back out of it. A request is
 * built from two things. One is the system text, with the thinking switch and a tool catalogue
 * with its calling convention appended. The other is the conversation, flattened into user and
 * assistant messages, with calls rewritten as tool_call blocks and results as tool_response
 * blocks. Replies go the other way: harmony text goes through the stream parser. Anything else has
 * its think blocks and tool-call blocks cut out, and the rest is trimmed.
 */
#include "provider/raw/protocol.h"

#include <fmt/format.h>

#include "base/json.h"
#include "base/text.h"
#include "model/recovery/forms.h"
#include "provider/httpapi/httpapi.h"
#include "provider/raw/stream_parser.h"

namespace navri::provider::raw {

namespace {

constexpr std::string_view kToolsHeading =
    "# Tools\n\nYou may call one or more functions to assist with the user query.\n\n"
    "You are provided with function signatures within XML tags:\n<tools>\n";

constexpr std::string_view kToolsClosing =
    "</tools>\n\n"
    "Return each function call as a JSON object with the function name and arguments "
    "within <tool_call></tool_call> XML tags:\n"
    "<tool_call>\n"
    "{\"name\": <function-name>, \"arguments\": <args-json-object>}\n"
    "</tool_call>\n\n"
    "## Reminder (absolute rules)\n"
    "1. Never use emoji: plain text and standard Markdown only.\n"
    "2. Never write, edit or execute without permission: wait for the user's confirmation.\n"
    "3. Respond in the same language as the user.\n";

constexpr std::string_view kCallOpen = "<tool_call>";
constexpr std::string_view kCallClose = "</tool_call>";

Result<Json> ToolParameters(const ToolDefinition& t) {
  // A tool with blank parameters is described as taking an empty object, so each catalogue entry
  // carries a schema.
  if (text::TrimSpace(t.Parameters).empty()) {
    return Json{{"type", "object"}, {"properties", Json::object()}};
  }
  auto p = ParseJSON(t.Parameters);
  if (!p) return Fail(p.error().Wrap(fmt::format("tool {} parameters", text::Quote(t.Name))));
  return p;
}

}  // namespace

std::string SystemText(const ChatParams& params) {
  std::string s = params.System;
  // Only a set switch adds text. When it is unset, an empty system text stays empty.
  if (params.EnableThinking) s += *params.EnableThinking ? "\n\n/think" : "\n\n/no_think";
  return s;
}

Result<std::string> InjectTools(std::string system, const std::vector<ToolDefinition>& tools) {
  if (tools.empty()) return system;
  system += "\n\n";
  system += kToolsHeading;
  for (const auto& t : tools) {
    auto params = ToolParameters(t);
    if (!params) return Fail(params.error());
    Json fn = {{"name", t.Name}, {"description", t.Description}, {"parameters", std::move(*params)}};
    system += DumpJSON(Json{{"type", "function"}, {"function", std::move(fn)}});
    system += '\n';
  }
  system += kToolsClosing;
  return system;
}

std::string ReconstructAssistant(const Message& m) {
  std::string out = m.Content;
  for (const auto& c : m.ToolCalls) {
    std::string args;
    // Blank arguments become {}, valid JSON is dumped again, and anything else is copied as
    // written.
    if (text::TrimSpace(c.Arguments).empty()) {
      args = "{}";
    } else if (auto j = ParseJSON(c.Arguments)) {
      args = DumpJSON(*j);
    } else {
      args = c.Arguments;
    }
    // A blank line separates each call from the text or call before it. A message without content
    // starts with a newline before its first tag.
    if (!out.empty()) out += '\n';
    out += "\n<tool_call>\n{\"arguments\":";
    out += args;
    out += ",\"name\":";
    out += JSONQuote(c.Name);
    out += "}\n</tool_call>";
  }
  return out;
}

Result<std::vector<rawMessage>> PreprocessMessages(const std::string& system, const std::vector<Message>& messages,
                                                   const std::vector<ToolDefinition>& tools) {
  auto sys = InjectTools(system, tools);
  if (!sys) return Fail(sys.error());
  std::vector<rawMessage> out;
  auto add = [&](std::string role, std::string content) {
    // Consecutive messages of one role are merged with a blank line between them, so a tool result
    // right after a user message joins it. Messages of other roles, system included, are skipped.
    if (!out.empty() && out.back().Role == role) {
      out.back().Content += "\n\n";
      out.back().Content += content;
    } else {
      out.push_back({std::move(role), std::move(content)});
    }
  };
  for (const auto& m : messages) {
    if (m.Role == kRoleUser) {
      add("user", m.Content);
    } else if (m.Role == kRoleTool) {
      add("user", "<tool_response>\n" + m.Content + "\n</tool_response>");
    } else if (m.Role == kRoleAssistant) {
      add("assistant", ReconstructAssistant(m));
    }
  }
  // The system message goes in front only after merging, so it never merges with a user turn. It
  // is left out when the text is empty.
  if (!sys->empty()) out.insert(out.begin(), rawMessage{"system", std::move(*sys)});
  return out;
}

Result<std::string> BuildRequest(const std::string& default_model, const ChatParams& p, bool stream) {
  auto messages = PreprocessMessages(SystemText(p), p.Messages, p.Tools);
  if (!messages) return Fail(messages.error().Wrap("marshal request"));
  OrderedJson req;
  req["model"] = p.Model.empty() ? default_model : p.Model;
  OrderedJson ms = OrderedJson::array();
  for (auto& m : *messages) ms.push_back(OrderedJson{{"role", std::move(m.Role)}, {"content", std::move(m.Content)}});
  req["messages"] = std::move(ms);
  // A MaxTokens of zero or less leaves the limit to the server, and each sampling option is sent
  // only when set.
  if (p.MaxTokens > 0) req["max_tokens"] = p.MaxTokens;
  if (p.Temperature) req["temperature"] = *p.Temperature;
  if (p.TopP) req["top_p"] = *p.TopP;
  if (p.TopK) req["top_k"] = *p.TopK;
  if (p.FrequencyPenalty) req["frequency_penalty"] = *p.FrequencyPenalty;
  if (p.PresencePenalty) req["presence_penalty"] = *p.PresencePenalty;
  if (stream) {
    req["stream"] = true;
    req["stream_options"] = httpapi::StreamOptions();
  }
  return DumpJSON(req);
}

bool DecodeToolCall(std::string_view body, std::string& name, std::string& arguments) {
  // Parsing does not throw: invalid JSON gives a discarded value and false. The arguments are
  // taken from the body's raw text rather than serialised again, and missing arguments become {}.
  Json j = Json::parse(body.begin(), body.end(), nullptr, false);
  if (j.is_discarded() || !j.is_object()) return false;
  auto n = j.find("name");
  if (n == j.end() || !n->is_string() || n->get_ref<const std::string&>().empty()) return false;
  name = n->get<std::string>();
  auto args = RawMember(body, "arguments");
  arguments = args ? std::string(*args) : "{}";
  return true;
}

std::string CallID(std::string_view name, size_t n) { return fmt::format("raw_{}_{}", name, n); }

std::vector<ToolCall> ExtractToolCalls(std::string& text, const std::vector<ToolDefinition>& tools) {
  std::vector<ToolCall> calls;
  for (;;) {
    // From the start again: a cut may join two halves of a tag.
    size_t open = text.find(kCallOpen);
    if (open == std::string::npos) break;
    size_t close = text.find(kCallClose, open + kCallOpen.size());
    if (close == std::string::npos) break;
    size_t body = open + kCallOpen.size();
    std::string_view inner = text::TrimSpace(std::string_view(text).substr(body, close - body));
    std::string name, args;
    ToolCall xml;
    if (DecodeToolCall(inner, name, args)) {
      // Ids count the calls that decoded, so a read and then a write give raw_read_0 and
      // raw_write_1, whatever blocks failed in between.
      calls.push_back({CallID(name, calls.size()), std::move(name), std::move(args)});
    } else if (model::recovery::DecodeFunctionCall(inner, tools, xml)) {
      calls.push_back({CallID(xml.Name, calls.size()), std::move(xml.Name), std::move(xml.Arguments)});
    }
    // The block is cut whether or not it decoded, which also ends the loop. An opener with no
    // closer after it stops the search and stays in the text.
    text.erase(open, close + kCallClose.size() - open);
  }
  return calls;
}

parsedReply ParseResponse(std::string_view text, const std::vector<ToolDefinition>& tools) {
  // Harmony markers send the text through the stream parser, which sorts channels and calls as a
  // stream would. Its content and reasoning are trimmed like the plain path's.
  if (text.find("<|channel|>") != std::string_view::npos || text.find("<|start|>") != std::string_view::npos) {
    streamParser p({}, tools);
    p.Feed(text);
    parsedReply r = p.Finalize();
    r.Content = std::string(text::TrimSpace(r.Content));
    r.Reasoning = std::string(text::TrimSpace(r.Reasoning));
    return r;
  }
  auto blocks = httpapi::ExtractThinkBlocks(text);
  parsedReply r;
  r.Reasoning = std::move(blocks.Thinking);
  // A lone </think> in the remaining text moves what precedes it into the reasoning before calls
  // are cut out.
  httpapi::SplitLoneClose(blocks.Text, r.Reasoning);
  r.ToolCalls = ExtractToolCalls(blocks.Text, tools);
  r.Content = std::string(text::TrimSpace(blocks.Text));
  return r;
}

std::string StopReason(std::string reason, const std::vector<ToolCall>& calls) {
  // Only "stop" is rewritten: "length" with calls stays as it is, and an empty reason stays empty.
  if (!calls.empty() && reason == "stop") return "tool_calls";
  return reason;
}

}  // namespace navri::provider::raw
