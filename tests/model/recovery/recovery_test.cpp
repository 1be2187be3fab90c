/*
 * Checks three helpers. FindMatchingBrace finds where a JSON object ends while skipping strings
 * and escapes. EmbeddedToolCalls lifts name-and-arguments objects out of prose. ChannelToolCalls
 * reads calls addressed with to=name in channel-marker text. Both extractors return the calls in
 * order, with ids built from the name and the call's index, together with the text once the
 * recognised spans are cut out. When nothing qualifies, they return the text unchanged.
 */
#include "model/recovery/recovery.h"

#include <gtest/gtest.h>

namespace navri::model::recovery {
namespace {

using provider::ToolCall;

// The expected result is the index one past the closing brace, or -1 when the object never closes.
// For x{"a":{"b":1}}y, scanning from 1 ends at 14, just past the brace at 13. Braces inside a
// string are ignored. An escaped quote keeps the string open, while an escaped backslash lets the
// next quote close it.
TEST(FindMatchingBraceTest, StringsAndEscapes) {
  const std::tuple<std::string, size_t, long> cases[] = {
      {"{}", 0, 2},
      {"x{\"a\":{\"b\":1}}y", 1, 14},
      {R"({"s":"}{"})", 0, 10},
      {R"({"s":"\"}"})", 0, 11},
      {R"({"s":"\\"})", 0, 10},
      {"{\"a\":1", 0, -1},
      {"{\"a\":\"}", 0, -1},
  };
  for (const auto& [text, pos, want] : cases) EXPECT_EQ(FindMatchingBrace(text, pos), want) << text;
}

// The case layout shared by both extractor tests. rest is the text expected after the recovered
// calls are cut out.
struct Case {
  std::string name, text;
  std::vector<ToolCall> calls;
  std::string rest;
};

TEST(EmbeddedToolCallsTest, Cases) {
  // The command string holds an escaped quote and both kinds of brace, so a scan that ignored
  // strings would end the object too early.
  const std::string cmd = R"({"name":"exec","arguments":{"command":"echo \"}\" {x}"}})";
  // Only an object whose name is a non-empty string and comes before arguments counts. A missing
  // arguments field gives {}, while a null one stays null. A call nested inside another object is
  // cut from inside it, leaving {"call": }. When a call is recovered, the remaining text is
  // trimmed at its edges and a preceding CallCheck goes with the call, but wrapper tags stay.
  // Without a call, even trailing spaces are kept.
  const Case cases[] = {
      {"sentence and call", R"(I will read it. {"name": "read", "arguments": {"path": "a.txt"}})",
       {{"recovered_read_0", "read", R"({"path": "a.txt"})"}}, "I will read it."},
      {"two calls in order", R"({"name":"read","arguments":{}} then {"name":"write","arguments":{"p":1}})",
       {{"recovered_read_0", "read", "{}"}, {"recovered_write_1", "write", R"({"p":1})"}}, "then"},
      {"no arguments", R"({"name":"list"})", {{"recovered_list_0", "list", "{}"}}, ""},
      {"null arguments", R"({"name":"list","arguments":null})", {{"recovered_list_0", "list", "null"}}, ""},
      {"nested form", R"({"call": {"name":"read","arguments":{"path":"x"}}})",
       {{"recovered_read_0", "read", R"({"path":"x"})"}}, R"({"call": })"},
      {"arguments before name", R"({"arguments":{"path":"x"},"name":"read"})", {}, R"({"arguments":{"path":"x"},"name":"read"})"},
      {"braces and quotes in strings", cmd, {{"recovered_exec_0", "exec", R"({"command":"echo \"}\" {x}"})"}}, ""},
      {"CallCheck before a call", R"(CallCheck{"name":"read","arguments":{}})", {{"recovered_read_0", "read", "{}"}}, ""},
      {"CallCheck without a call", "CallCheck nothing here ", {}, "CallCheck nothing here "},
      {"wrappers stay", "<tool_call>\n{\"name\":\"read\",\"arguments\":{}}\n</tool_call>",
       {{"recovered_read_0", "read", "{}"}}, "<tool_call>\n\n</tool_call>"},
      {"empty or non-string name", R"({"name":""} {"name":5} )", {}, R"({"name":""} {"name":5} )"},
      {"unclosed object", R"(  {"name":"read","arguments":{)", {}, R"(  {"name":"read","arguments":{)"},
      {"empty text", "", {}, ""},
  };
  for (const auto& c : cases) {
    auto got = EmbeddedToolCalls(c.text);
    EXPECT_EQ(got.Calls, c.calls) << c.name;
    EXPECT_EQ(got.Text, c.rest) << c.name;
  }
}

// After to=, the name runs up to <|message|>, and a JSON object must follow that marker to become
// the call's arguments. Unlike the known-form recovery, this extractor keeps the name as written,
// functions. prefix included. Text after the object, such as a trailing <|call|>, stays in the
// remaining text. Every failing case returns its input unchanged.
TEST(ChannelToolCallsTest, Cases) {
  const Case cases[] = {
      {"dotted name and trailing marker",
       "Let me run it.<|channel|>commentary to=functions.exec <|constrain|>json<|message|>{\"command\":\"ls\"}<|call|>",
       {{"recovered_functions.exec_0", "functions.exec", R"({"command":"ls"})"}}, "Let me run it.<|call|>"},
      {"two calls",
       "<|channel|>commentary to=read<|message|>  {\"path\":\"a\"}\n<|channel|>commentary to=list\n<|message|>{}",
       {{"recovered_read_0", "read", R"({"path":"a"})"}, {"recovered_list_1", "list", "{}"}}, ""},
      {"not an object", "<|channel|>commentary to=read <|message|>just text", {},
       "<|channel|>commentary to=read <|message|>just text"},
      {"invalid JSON", "<|channel|>commentary to=read<|message|>{path: a}", {},
       "<|channel|>commentary to=read<|message|>{path: a}"},
      {"empty name", "<|channel|>commentary to= <|message|>{}", {}, "<|channel|>commentary to= <|message|>{}"},
      {"no message marker", "<|channel|>commentary to=read {}", {}, "<|channel|>commentary to=read {}"},
      {"no channel marker", R"({"name":"read"})", {}, R"({"name":"read"})"},
  };
  for (const auto& c : cases) {
    auto got = ChannelToolCalls(c.text);
    EXPECT_EQ(got.Calls, c.calls) << c.name;
    EXPECT_EQ(got.Text, c.rest) << c.name;
  }
}

}  // namespace
}  // namespace navri::model::recovery
