#include "provider/raw/protocol.h"

#include <gtest/gtest.h>

#include "base/json.h"

namespace navri::provider::raw {
namespace {

const std::string kHeading =
    "# Tools\n\nYou may call one or more functions to assist with the user query.\n\n"
    "You are provided with function signatures within XML tags:\n<tools>\n";

TEST(InjectToolsTest, HeadingOneCompactSortedLinePerToolAndClosing) {
  EXPECT_EQ(*InjectTools("sys", {}), "sys");
  std::vector<ToolDefinition> tools = {
      {"read", "Read a file", R"({"type":"object","properties":{"path":{"type":"string"}},"required":["path"]})"},
      {"list", "List a folder", ""},
  };
  auto got = InjectTools("sys", tools);
  ASSERT_TRUE(got);
  ASSERT_EQ(kHeading.size(), 143u);
  const std::string lines =
      R"({"function":{"description":"Read a file","name":"read","parameters":{"properties":{"path":{"type":"string"}},"required":["path"],"type":"object"}},"type":"function"})"
      "\n"
      R"({"function":{"description":"List a folder","name":"list","parameters":{"properties":{},"type":"object"}},"type":"function"})"
      "\n";
  ASSERT_TRUE(got->starts_with("sys\n\n" + kHeading + lines)) << *got;
  std::string closing = got->substr(5 + kHeading.size() + lines.size());
  EXPECT_TRUE(closing.starts_with("</tools>\n\n")) << closing;
  EXPECT_NE(closing.find("<tool_call>\n{\"name\": <function-name>, \"arguments\": <args-json-object>}\n</tool_call>"),
            std::string::npos);
  EXPECT_NE(closing.find("## Reminder (absolute rules)"), std::string::npos);
  EXPECT_NEAR(static_cast<double>(closing.size()), 400, 50);

  auto bad = InjectTools("", {{"x", "", "{oops"}});
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Message().starts_with("tool \"x\" parameters: ")) << bad.error().Message();
}

TEST(ReconstructAssistantTest, CallsAsTaggedBlocks) {
  struct Case {
    Message msg;
    std::string want;
  };
  const Case cases[] = {
      {{.Role = kRoleAssistant, .Content = "Reading.", .ToolCalls = {{"c1", "read", R"({"path": "a", "limit": 5})"}}},
       "Reading.\n\n<tool_call>\n{\"arguments\":{\"limit\":5,\"path\":\"a\"},\"name\":\"read\"}\n</tool_call>"},
      {{.Role = kRoleAssistant, .Content = "", .ToolCalls = {{"c1", "list", ""}, {"c2", "exec", "{broken"}}},
       "\n<tool_call>\n{\"arguments\":{},\"name\":\"list\"}\n</tool_call>\n"
       "\n<tool_call>\n{\"arguments\":{broken,\"name\":\"exec\"}\n</tool_call>"},
      {{.Role = kRoleAssistant, .Content = "plain", .Reasoning = "not sent"}, "plain"},
  };
  for (const auto& c : cases) EXPECT_EQ(ReconstructAssistant(c.msg), c.want);
}

TEST(PreprocessMessagesTest, RolesRewrittenAndMerged) {
  std::vector<Message> conv = {
      {.Role = kRoleSystem, .Content = "old system text"},
      {.Role = kRoleUser, .Content = "q1"},
      {.Role = kRoleAssistant, .Content = "Reading.", .ToolCalls = {{"c1", "read", R"({"path":"a"})"}}},
      {.Role = kRoleTool, .Content = "file text", .ToolCallID = "c1"},
      {.Role = kRoleUser, .Content = "q2"},
      {.Role = "developer", .Content = "dropped"},
      {.Role = kRoleAssistant, .Content = "a1"},
      {.Role = kRoleAssistant, .Content = "a2"},
  };
  auto got = PreprocessMessages("sys", conv, {});
  ASSERT_TRUE(got);
  std::vector<rawMessage> want = {
      {"system", "sys"},
      {"user", "q1"},
      {"assistant", "Reading.\n\n<tool_call>\n{\"arguments\":{\"path\":\"a\"},\"name\":\"read\"}\n</tool_call>"},
      {"user", "<tool_response>\nfile text\n</tool_response>\n\nq2"},
      {"assistant", "a1\n\na2"},
  };
  EXPECT_EQ(*got, want);
  EXPECT_EQ(*PreprocessMessages("", {{.Role = kRoleUser, .Content = "q"}}, {}),
            (std::vector<rawMessage>{{"user", "q"}}));
}

TEST(BuildRequestTest, MembersThinkingSwitchAndNoTools) {
  ChatParams p;
  p.System = "s";
  p.Messages = {{.Role = kRoleUser, .Content = "q"}};
  p.Tools = {{"read", "r", "{}"}};
  p.MaxTokens = 10;
  p.Temperature = 0.6;
  p.TopP = 0.95;
  p.TopK = 20;
  p.FrequencyPenalty = 0;
  p.PresencePenalty = 0.5;
  p.ReasoningEffort = "high";
  p.EnableThinking = false;
  auto body = ParseOrderedJSON(*BuildRequest("m", p, true));
  ASSERT_TRUE(body);
  std::vector<std::string> keys;
  for (const auto& [k, v] : body->items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"model", "messages", "max_tokens", "temperature", "top_p", "top_k",
                                            "frequency_penalty", "presence_penalty", "stream", "stream_options"}));
  std::string system = (*body)["messages"][0]["content"];
  EXPECT_TRUE(system.starts_with("s\n\n/no_think\n\n# Tools")) << system;

  struct Case {
    std::optional<bool> thinking;
    std::string system;
    std::string first;  // the first message, as JSON
  };
  const Case cases[] = {
      {false, "s", R"({"role":"system","content":"s\n\n/no_think"})"},
      {true, "", R"({"role":"system","content":"\n\n/think"})"},
      {std::nullopt, "", R"({"role":"user","content":"q"})"},
  };
  for (const auto& c : cases) {
    ChatParams q;
    q.System = c.system;
    q.EnableThinking = c.thinking;
    q.Messages = {{.Role = kRoleUser, .Content = "q"}};
    auto b = ParseOrderedJSON(*BuildRequest("m", q, false));
    EXPECT_EQ(DumpJSON((*b)["messages"][0]), c.first);
    EXPECT_FALSE(b->contains("stream"));
  }
}

TEST(ParseResponseTest, ThinkingCallsAndRest) {
  struct Case {
    std::string name, text;
    std::string content, reasoning;
    std::vector<ToolCall> calls;
  };
  const Case cases[] = {
      {"call after thinking",
       "<think>plan</think>\nI'll read.\n<tool_call>\n{\"name\": \"read\", \"arguments\": {\"path\": \"a\"}}\n</tool_call>\n",
       "I'll read.", "plan", {{"raw_read_0", "read", R"({"path": "a"})"}}},
      {"numbered per reply",
       "<tool_call>{\"name\":\"read\"}</tool_call> and <tool_call>{\"name\":\"write\",\"arguments\":null}</tool_call>",
       "and", "", {{"raw_read_0", "read", "{}"}, {"raw_write_1", "write", "null"}}},
      {"a call inside thinking stays thinking",
       "<think>maybe <tool_call>{\"name\":\"x\"}</tool_call></think>no",
       "no", "maybe <tool_call>{\"name\":\"x\"}</tool_call>"},
      {"bad bodies are dropped and cut",
       "a<tool_call>{bad}</tool_call>b<tool_call>{\"arguments\":{}}</tool_call>c<tool_call>[1]</tool_call>",
       "abc", ""},
      {"unclosed block stays", "x <tool_call>{\"name\":\"a\"} ", "x <tool_call>{\"name\":\"a\"}", ""},
      {"a cut joins a tag", "<tool_<tool_call>{}</tool_call>call>{\"name\":\"r\"}</tool_call>", "", "",
       {{"raw_r_0", "r", "{}"}}},
      {"a lone close ends thinking the prompt opened", "plan\n</think>\n\nanswer", "answer", "plan"},
      {"Qwen3-Coder XML in the block, typed by the schema",
       "<tool_call>\n<function=read>\n<parameter=path>\n7\n</parameter>\n<parameter=limit>\n5\n</parameter>\n"
       "</function>\n</tool_call>",
       "", "", {{"raw_read_0", "read", R"({"path":"7","limit":5})"}}},
      {"harmony channels and a harmony call",
       "<|channel|>analysis<|message|>need it<|end|><|start|>assistant<|channel|>commentary to=functions.read "
       "<|constrain|>json<|message|>{\"path\":\"a\"}",
       "", "need it", {{"raw_read_0", "read", R"({"path":"a"})"}}},
  };
  const std::vector<ToolDefinition> tools = {
      {"read", "", R"({"type":"object","properties":{"path":{"type":"string"},"limit":{"type":"integer"}}})"}};
  for (const auto& c : cases) {
    auto got = ParseResponse(c.text, tools);
    EXPECT_EQ(got.Content, c.content) << c.name;
    EXPECT_EQ(got.Reasoning, c.reasoning) << c.name;
    EXPECT_EQ(got.ToolCalls, c.calls) << c.name;
  }
  EXPECT_EQ(StopReason("stop", {{"raw_a_0", "a", "{}"}}), "tool_calls");
  EXPECT_EQ(StopReason("stop", {}), "stop");
  EXPECT_EQ(StopReason("length", {{"raw_a_0", "a", "{}"}}), "length");
}

}  // namespace
}  // namespace navri::provider::raw
