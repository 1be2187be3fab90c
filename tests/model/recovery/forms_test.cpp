/*
 * Checks that tool calls a model wrote as plain text in one of several chat-template forms are
 * recovered. NormalizeToolName strips the decorations around a called name. KnownToolCalls turns
 * each complete form that names a tool in kTools into a ToolCall and returns the text left after
 * those forms are cut out. MatchCallForm and FindCallForm judge a form that may still be arriving
 * in a stream. A recovered call's id joins the tool name and the call's index in the reply, such
 * as recovered_list_1 for a second call. Tools that were not offered, forms that hold no call, and
 * broken arguments all leave the text as it was.
 */
#include "model/recovery/forms.h"

#include <gtest/gtest.h>

#include "model/recovery/recovery.h"

namespace navri::model::recovery {
namespace {

using provider::ToolCall;
using provider::ToolDefinition;

// Two offered tools. The schema of read types path and tag as strings, limit as an integer, raw as
// a boolean and opts as an object, and the XML case relies on these types. The schema of list is
// empty.
const std::vector<ToolDefinition> kTools = {
    {"read", "", R"({"type":"object","properties":{"path":{"type":"string"},"limit":{"type":"integer"},"raw":{"type":"boolean"},"opts":{"type":"object"},"tag":{"type":"string"}}})"},
    {"list", "", ""},
};

// A leading functions. prefix goes, and so does everything from <|channel|> on; the spaces around
// the name are trimmed. mcp.functions.x does not begin with functions., so it is kept as it is. A
// name that is only a marker becomes empty.
TEST(NormalizeToolNameTest, DecorationsGo) {
  const std::pair<std::string, std::string> cases[] = {
      {"read", "read"},
      {"functions.read", "read"},
      {"read<|channel|>commentary", "read"},
      {"functions.read<|channel|>commentary json", "read"},
      {" read ", "read"},
      {"mcp.functions.x", "mcp.functions.x"},
      {"<|channel|>", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(NormalizeToolName(in), want) << in;
}

// Calls written in each known form, as the chat templates write them.
TEST(KnownToolCallsTest, EveryFormNamingAnOfferedTool) {
  // name labels a failure. calls holds the expected id, tool name and argument JSON of each call.
  // rest is the text left once the recognised forms are cut out.
  struct Case {
    std::string name, text;
    std::vector<ToolCall> calls;
    std::string rest;
  };
  // In the tagged and [TOOL_CALLS] name forms, the argument JSON is kept as written, spaces and
  // all. The XML and array forms re-serialise it compactly. In the XML form each parameter is
  // typed from the schema: 12 stays the string "12" because path is a string, while limit 20
  // becomes a number and opts is parsed as an object.
  const Case cases[] = {
      {"Qwen JSON in tags, wrappers cut too",
       "I'll read it.\n<tool_call>\n{\"name\": \"read\", \"arguments\": {\"path\": \"a\"}}\n</tool_call>",
       {{"recovered_read_0", "read", R"({"path": "a"})"}}, "I'll read it."},
      {"two tagged calls",
       "<tool_call>{\"name\":\"read\",\"arguments\":{}}</tool_call>\n<tool_call>{\"name\":\"list\"}</tool_call>",
       {{"recovered_read_0", "read", "{}"}, {"recovered_list_1", "list", "{}"}}, ""},
      {"the closing tag never came (a stop string ate it)", "<tool_call>{\"name\":\"list\",\"arguments\":{}}",
       {{"recovered_list_0", "list", "{}"}}, ""},
      {"Qwen3-Coder XML, typed by the schema",
       "<tool_call>\n<function=read>\n<parameter=path>\n12\n</parameter>\n<parameter=limit>\n20\n</parameter>\n"
       "<parameter=raw>\ntrue\n</parameter>\n<parameter=opts>\n{\"a\": 1}\n</parameter>\n</function>\n</tool_call>",
       {{"recovered_read_0", "read", R"({"path":"12","limit":20,"raw":true,"opts":{"a":1}})"}}, ""},
      {"Qwen3-Coder XML without the wrapper", "ok <function=list>\n</function>", {{"recovered_list_0", "list", "{}"}},
       "ok"},
      {"Mistral v11", R"(Sure.[TOOL_CALLS]read[ARGS]{"path":"a"}[TOOL_CALLS]list[ARGS]{})",
       {{"recovered_read_0", "read", R"({"path":"a"})"}, {"recovered_list_1", "list", "{}"}}, "Sure."},
      {"Mistral without [ARGS], with a call id", R"([TOOL_CALLS]read{"path":"a"} [TOOL_CALLS]list[CALL_ID]ab12[ARGS]{})",
       {{"recovered_read_0", "read", R"({"path":"a"})"}, {"recovered_list_1", "list", "{}"}}, ""},
      {"Mistral v3 array", R"([TOOL_CALLS] [{"name": "read", "arguments": {"path": "a"}}])",
       {{"recovered_read_0", "read", R"({"path":"a"})"}}, ""},
      {"harmony with its markers",
       "<|channel|>analysis<|message|>Need a file.<|end|><|start|>assistant<|channel|>commentary "
       "to=functions.read <|constrain|>json<|message|>{\"path\":\"a\"}<|call|>",
       {{"recovered_read_0", "read", R"({"path":"a"})"}}, "<|channel|>analysis<|message|>Need a file.<|end|>"},
      {"harmony with the special tokens stripped",
       "analysisNeed a file.assistantcommentary to=functions.read json{\"path\":\"a\"}",
       {{"recovered_read_0", "read", R"({"path":"a"})"}}, "analysisNeed a file."},
      {"a tool that was not offered stays text", "<tool_call>{\"name\":\"rm\",\"arguments\":{}}</tool_call>", {},
       "<tool_call>{\"name\":\"rm\",\"arguments\":{}}</tool_call>"},
      {"a form that holds no call stays text", "<tool_call>maybe later</tool_call> [TOOL_CALLS] nothing", {},
       "<tool_call>maybe later</tool_call> [TOOL_CALLS] nothing"},
      {"broken arguments stay text", "[TOOL_CALLS]read[ARGS]{\"path\": }", {}, "[TOOL_CALLS]read[ARGS]{\"path\": }"},
      {"a bare object is not a known form", R"({"name":"read","arguments":{}})", {},
       R"({"name":"read","arguments":{}})"},
  };
  for (const auto& c : cases) {
    auto got = KnownToolCalls(c.text, kTools);
    EXPECT_EQ(got.Calls, c.calls) << c.name;
    EXPECT_EQ(got.Text, c.rest) << c.name;
  }
  // With no offered tools nothing is recovered, even from a well-formed tagged call.
  EXPECT_TRUE(KnownToolCalls("<tool_call>{\"name\":\"read\"}</tool_call>", {}).Calls.empty());
}

// What a stream may show while a form is still arriving.
TEST(MatchCallFormTest, PartialUntilCompleteThenJudged) {
  struct Case {
    std::string text;
    CallForm::Status open, ended;  // while the reply goes on, and at its end
  };
  // Each prefix is judged twice. While the reply goes on, an unfinished form is kPartial. At the
  // end it becomes kCall only if what arrived already holds a whole call: a tagged object whose
  // closing tag never came is kCall, but a half-written object falls back to kText. A name that
  // was not offered, such as rm, is kText at once.
  const Case cases[] = {
      {"<tool_c", CallForm::kPartial, CallForm::kText},
      {"<tool_call>{\"name\":\"read\",", CallForm::kPartial, CallForm::kText},
      {"<tool_call>{\"name\":\"read\"}", CallForm::kPartial, CallForm::kCall},
      {"<tool_call>{\"name\":\"read\"}</tool_call>", CallForm::kCall, CallForm::kCall},
      {"<function=read>\n<parameter=path>\na", CallForm::kPartial, CallForm::kCall},
      {"[TOOL_CALLS]read[AR", CallForm::kPartial, CallForm::kText},
      {"[TOOL_CALLS]read[ARGS]{\"path\":", CallForm::kPartial, CallForm::kText},
      {"[TOOL_CALLS]read[ARGS]{}", CallForm::kCall, CallForm::kCall},
      {"[TOOL_CALLS]rm[ARGS]{}", CallForm::kText, CallForm::kText},
      {"to=functions.read json{\"path\"", CallForm::kPartial, CallForm::kText},
      {"<|start|>assistant", CallForm::kPartial, CallForm::kText},
  };
  for (const auto& c : cases) {
    // The fourth argument is false while the reply goes on and true at its end, matching the open
    // and ended columns.
    EXPECT_EQ(MatchCallForm(c.text, 0, kTools, false).State, c.open) << c.text;
    EXPECT_EQ(MatchCallForm(c.text, 0, kTools, true).State, c.ended) << c.text;
  }
  // FindCallForm gives the offset where a form begins, or where text that could still become one
  // begins. That is 4 for the marker after "see ", and 8 for a trailing "<tool" that may yet grow
  // into an opening tag.
  EXPECT_EQ(FindCallForm("plain words", 0), std::string::npos);
  EXPECT_EQ(FindCallForm("see [TOOL_CALLS]", 0), 4u);
  EXPECT_EQ(FindCallForm("ends in <tool", 0), 8u);
}

}  // namespace
}  // namespace navri::model::recovery
