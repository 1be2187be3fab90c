#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "provider/provider.h"

// Tool calls that a model wrote into its answer in one of the forms its chat
// template uses, when the server did not turn them into structured calls:
//   <tool_call>{"name": ..., "arguments": ...}</tool_call>       Qwen, Hermes
//   <tool_call><function=NAME><parameter=KEY>V</parameter></function></tool_call>
//                                                          Qwen3-Coder (wrapper optional)
//   [TOOL_CALLS]NAME[ARGS]{...}, [TOOL_CALLS]NAME{...},
//   [TOOL_CALLS][{"name": ..., "arguments": ...}]                   Mistral
//   <|channel|>commentary to=functions.NAME <|constrain|>json<|message|>{...}
//   <|start|>assistant to=functions.NAME<|channel|>commentary json<|message|>{...}
//   commentary to=functions.NAME json{...}     harmony with its special tokens stripped
// Only calls naming one of the offered tools count; names are normalised.
namespace navri::model::recovery {

// A tool name as the model decorated it, undecorated: "functions.read" and
// "read<|channel|>commentary" are "read".
std::string NormalizeToolName(std::string_view name);
void NormalizeToolNames(std::vector<provider::ToolCall>& calls);

// One written call form, judged from its opener on.
struct CallForm {
  enum Status {
    kPartial,  // the form is not complete yet: more text may finish it
    kCall,     // complete, and every call in it names an offered tool
    kText,     // not a call of an offered tool: ordinary text up to End
  };
  Status State = kText;
  size_t Start = 0;  // where the span to cut begins (a wrapper before the opener included)
  size_t End = 0;    // just after the form
  std::vector<provider::ToolCall> Calls;  // kCall: names and arguments, no identifiers
};

// The position of the next opener of a call form at or after pos, or of a
// prefix of one cut by the end of text; npos when there is none.
size_t FindCallForm(std::string_view text, size_t pos);

// The form whose opener is at pos. With ended set the text is the whole
// reply: a form still missing its closing tag is judged on what it holds
// instead of waiting.
CallForm MatchCallForm(std::string_view text, size_t pos, const std::vector<provider::ToolDefinition>& tools,
                       bool ended);

// The body of a <tool_call> block written in Qwen3-Coder's XML form as a call:
// parameter values typed by the tool's schema. False when body is not that form.
bool DecodeFunctionCall(std::string_view body, const std::vector<provider::ToolDefinition>& tools,
                        provider::ToolCall& call);

}  // namespace navri::model::recovery
