/*
 * Tests how the OpenAI-compatible client turns ChatParams into a request body, sends it, and reads
 * an answer that is not streamed. BuildRequest is compared byte for byte, so member order and
 * which members are left out both matter. Chat is checked against a FakeModelServer for its
 * target, headers and body. FromAPIResponse is checked on a table of answer shapes, including some
 * that must fail.
 */
#include <gtest/gtest.h>

#include "provider/openai/client.h"
#include "provider/openai/client_internal.h"
#include "support/fake_model_server.h"

namespace navri::provider::openai {
namespace {

using testsupport::FakeModelServer;
using testsupport::JSONReply;

// Parameters that reach every member of the request body. The tool-call arguments cover padded
// JSON, an empty string, "null" and text that is not JSON.
ChatParams FullParams() {
  ChatParams p;
  p.System = "sys";
  p.Messages = {
      {.Role = kRoleUser, .Content = "q"},
      {.Role = kRoleAssistant,
       .Content = "",
       .Reasoning = "thought",
       .ToolCalls = {{"c1", "read", " {\"path\": \"a\"}\n"}, {"c2", "list", ""}, {"c3", "exec", "null"},
                     {"c4", "edit", "{broken"}}},
      {.Role = kRoleTool, .Content = "r", .ToolCallID = "c1"},
  };
  p.Tools = {{"read", "Read a file", R"({"type":"object", "properties":{"path":{"type":"string"}}})"}};
  // MaxTokens 0 is left out of the body, but Temperature 0 is sent as 0.0. TopK and EnableThinking
  // do not appear in the expected body at all.
  p.MaxTokens = 0;
  p.Temperature = 0;
  p.TopP = 0.95;
  p.TopK = 20;
  p.PresencePenalty = 0.1;
  p.EnableThinking = true;
  p.ReasoningEffort = "medium";
  return p;
}

TEST(RequestTest, BodyMembersInOrderAndOnlyWhenSet) {
  // The system prompt becomes the first message. Padded arguments are sent compacted, and empty,
  // "null" or unparseable arguments are sent as "{}".
  const std::string messages =
      R"("messages":[{"role":"system","content":"sys"},{"role":"user","content":"q"},)"
      R"({"role":"assistant","content":"","reasoning_content":"thought","tool_calls":[)"
      R"({"id":"c1","type":"function","function":{"name":"read","arguments":"{\"path\": \"a\"}"}},)"
      R"({"id":"c2","type":"function","function":{"name":"list","arguments":"{}"}},)"
      R"({"id":"c3","type":"function","function":{"name":"exec","arguments":"{}"}},)"
      R"({"id":"c4","type":"function","function":{"name":"edit","arguments":"{}"}}]},)"
      R"({"role":"tool","content":"r","tool_call_id":"c1"}])";
  const std::string tools =
      R"("tools":[{"type":"function","function":{"name":"read","description":"Read a file",)"
      R"("parameters":{"type":"object","properties":{"path":{"type":"string"}}}}}])";
  // The params leave Model empty, so the model passed to BuildRequest, "gpt-oss", is used.
  auto blocking = BuildRequest("gpt-oss", FullParams(), false);
  ASSERT_TRUE(blocking);
  EXPECT_EQ(*blocking, R"({"model":"gpt-oss",)" + messages + "," + tools +
                           R"(,"temperature":0.0,"top_p":0.95,"presence_penalty":0.1,"reasoning_effort":"medium"})");

  ChatParams bare;
  bare.Model = "other";
  bare.MaxTokens = 128;
  bare.FrequencyPenalty = 0.3;
  // Here the params name "other", which wins over the passed model. An empty message list is still
  // sent as [], and a streamed request ends with stream and stream_options asking for usage.
  auto streamed = BuildRequest("gpt-oss", bare, true);
  ASSERT_TRUE(streamed);
  EXPECT_EQ(*streamed, R"({"model":"other","messages":[],"max_tokens":128,"frequency_penalty":0.3,)"
                       R"("stream":true,"stream_options":{"include_usage":true}})");

  ChatParams bad;
  // Tool parameters must parse as JSON; when they do not, the error names the tool.
  bad.Tools = {{"broken", "", "{not json"}};
  auto err = BuildRequest("m", bad, false);
  ASSERT_FALSE(err);
  EXPECT_TRUE(err.error().Message().starts_with("marshal request: tool \"broken\" parameters: ")) << err.error().Message();
}

TEST(RequestTest, ChatSendsHeadersAndBodyToTheServer) {
  FakeModelServer server;
  server.QueueChat(JSONReply(testsupport::ChatCompletionBody("hello")));
  server.QueueChat(JSONReply(testsupport::ChatCompletionBody("again")));
  // The header name is sent in lower case and looked up below as X-Trace-Id.
  auto headers = std::make_shared<httpapi::ExtraHeaders>(httpapi::ExtraHeaders{{"x-trace-id", "t1"}});
  auto client = New(server.BaseURL(), {httpapi::WithAPIKey("sk-1"), httpapi::WithModel("gpt-oss"),
                                       httpapi::WithExtraHeaders(headers)});
  auto resp = client->Chat(Context::Background(), FullParams());
  ASSERT_TRUE(resp) << resp.error().Message();
  EXPECT_EQ(resp->Content, "hello");
  EXPECT_EQ(resp->StopReason, "stop");
  auto req = server.LastRequest();
  EXPECT_EQ(req.Method, "POST");
  EXPECT_EQ(req.Target, "/v1/chat/completions");
  EXPECT_EQ(req.Header("Content-Type"), "application/json");
  EXPECT_EQ(req.Header("Authorization"), "Bearer sk-1");
  EXPECT_EQ(req.Header("X-Trace-Id"), "t1");
  // Chat sends exactly the body that BuildRequest makes with the client's model.
  EXPECT_EQ(req.Body, *BuildRequest("gpt-oss", FullParams(), false));

  // An extra header may replace the bearer header.
  auto own = std::make_shared<httpapi::ExtraHeaders>(httpapi::ExtraHeaders{{"AUTHORIZATION", "Basic xyz"}});
  // The extra header name in upper case still replaces the bearer header made from the key, so
  // header names are matched without regard to case here.
  auto other = New(server.BaseURL(), {httpapi::WithAPIKey("sk-1"), httpapi::WithExtraHeaders(own)});
  ASSERT_TRUE(other->Chat(Context::Background(), {}));
  EXPECT_EQ(server.LastRequest().Header("Authorization"), "Basic xyz");
  // With no WithModel and empty params, the body still carries a "model" member, as an empty
  // string.
  EXPECT_EQ(server.LastRequest().JSON()["model"], "");
}

TEST(ResponseTest, FromAPIResponse) {
  struct Case {
    std::string name, body;
    std::string content, reasoning, stop;
    std::vector<ToolCall> calls;
    Usage usage;
    std::string error;  // prefix of the error, when one is expected
  };
  // The rows show the rules: a reasoning field takes precedence over reasoning_content and leaves
  // the content untouched; only without one is a think block moved out of the content; a null
  // finish_reason gives an empty stop reason; tool-call arguments come back exactly as sent; only
  // the first choice is read; an error object fails the call even with status 200.
  const Case cases[] = {
      {"think block moved out",
       R"({"choices":[{"message":{"role":"assistant","content":"<think>x</think>Answer"},"finish_reason":"stop"}]})",
       "Answer", "x", "stop"},
      {"reasoning field wins, content untouched",
       R"({"choices":[{"message":{"content":"<think>x</think>Answer","reasoning":"r","reasoning_content":"rc"}}]})",
       "<think>x</think>Answer", "r", ""},
      {"reasoning_content as fallback",
       R"({"choices":[{"message":{"content":" a ","reasoning":"","reasoning_content":"rc"},"finish_reason":null}]})",
       " a ", "rc", ""},
      {"tool calls kept as sent",
       R"({"choices":[{"message":{"content":null,"tool_calls":[{"id":"call_1","type":"function","function":{"name":"read","arguments":" {\"path\":\"a\"} "}},{"id":"call_2","function":{"name":"list","arguments":"not json"}}]},"finish_reason":"tool_calls"}],"usage":{"prompt_tokens":5,"completion_tokens":3,"total_tokens":8}})",
       "", "", "tool_calls",
       {{"call_1", "read", " {\"path\":\"a\"} "}, {"call_2", "list", "not json"}},
       {5, 3, 8}},
      {"only the first choice",
       R"({"choices":[{"message":{"content":"one"}},{"message":{"content":"two"}}]})", "one"},
      {"a lone close ends thinking the prompt opened",
       R"({"choices":[{"message":{"content":"plan\n</think>\n\nAnswer"}}]})", "\n\nAnswer", "plan"},
      {"harmony channels",
       R"({"choices":[{"message":{"content":"<|channel|>analysis<|message|>hm<|end|><|start|>assistant<|channel|>final<|message|>Hi"}}]})",
       "Hi", "hm"},
      {"calls without ids get one each",
       R"({"choices":[{"message":{"tool_calls":[{"function":{"name":"a","arguments":"{}"}},{"id":"call_0","function":{"name":"b","arguments":"{}"}}]}}]})",
       "", "", "", {{"call_1", "a", "{}"}, {"call_0", "b", "{}"}}},
      {"an error body with status 200", R"({"error":{"message":"model is loading","code":503}})", "", "", "", {}, {},
       "server error: model is loading"},
      {"no choices", R"({"choices":[]})", "", "", "", {}, {}, "empty choices in response"},
      {"choices missing", R"({"id":"x"})", "", "", "", {}, {}, "empty choices in response"},
      {"not JSON", "<html>oops</html>", "", "", "", {}, {}, "unmarshal response: "},
      {"wrong shape", R"({"choices":[{"message":{"content":7}}]})", "", "", "", {}, {}, "unmarshal response: "},
  };
  for (const auto& c : cases) {
    auto got = FromAPIResponse(c.body);
    // Error rows are matched by prefix only, since the rest of the message comes from the JSON
    // parser.
    if (!c.error.empty()) {
      ASSERT_FALSE(got) << c.name;
      EXPECT_TRUE(got.error().Message().starts_with(c.error)) << c.name << ": " << got.error().Message();
      continue;
    }
    ASSERT_TRUE(got) << c.name << ": " << got.error().Message();
    EXPECT_EQ(got->Content, c.content) << c.name;
    EXPECT_EQ(got->Reasoning, c.reasoning) << c.name;
    EXPECT_EQ(got->StopReason, c.stop) << c.name;
    EXPECT_EQ(got->ToolCalls, c.calls) << c.name;
    EXPECT_EQ(got->Usage, c.usage) << c.name;
  }
}

}  // namespace
}  // namespace navri::provider::openai
