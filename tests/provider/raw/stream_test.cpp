#include <gtest/gtest.h>

#include "base/text.h"
#include "provider/raw/client.h"
#include "provider/raw/stream_parser.h"
#include "support/fake_model_server.h"

namespace navri::provider::raw {
namespace {

using namespace std::chrono_literals;
using testsupport::FakeModelServer;
using testsupport::JSONReply;
using testsupport::SSEReply;
namespace chunk = testsupport::chunk;

// What the callback saw: the text and the reasoning, and how many calls.
struct Seen {
  std::string text, reasoning;
  size_t calls = 0;
  StreamCallback Callback() {
    return [this](const ChatDelta& d) {
      ++calls;
      ASSERT_EQ(navri::text::RuneCount(d.Content), 1u) << d.Content;
      (d.IsReasoning ? reasoning : text) += d.Content;
    };
  }
};

// A content chunk written byte for byte, for pieces that cut a character.
std::string RawContent(const std::string& bytes) {
  return "{\"choices\":[{\"delta\":{\"content\":\"" + bytes + "\"}}]}";
}

TEST(StreamParserTest, OneCallbackPerCharacter) {
  struct Case {
    std::string name, in;
    std::string text, reasoning;  // what the callback saw
    std::string content;          // the final content, before trimming
    std::vector<ToolCall> calls;
  };
  const Case cases[] = {
      {"think then text", "<think>plan</think>Hello", "Hello", "plan", "Hello"},
      {"unknown tag is text", "a <b>bold</b>", "a <b>bold</b>", "", "a <b>bold</b>"},
      {"tag inside reasoning stays there", "<think>x<b>y</think>z", "z", "x<b>y", "z"},
      {"tag right after the think tag is content", "<think><b>y", "<b>y", "", "<b>y"},
      {"long tag in reasoning moves to content", "<think>ab<cdefghijklmnopqrstuvwxyz", "<cdefghijklmnopqrstuvwxyz", "ab",
       "<cdefghijklmnopqrstuvwxyz"},
      {"unterminated call leaves no trace", "Hi<tool_call>{\"name\":\"read\"", "Hi", "", "Hi"},
      {"call then text", "<tool_call>\n{\"name\":\"read\",\"arguments\":{\"path\":\"a\"}}\n</tool_call>Done", "Done", "",
       "Done", {{"raw_read_0", "read", R"({"path":"a"})"}}},
      {"call ends the think state", "<think>a<tool_call>{\"name\":\"x\"}</tool_call>b", "b", "a", "b",
       {{"raw_x_0", "x", "{}"}}},
      {"bad call body dropped", "<tool_call>{bad}</tool_call>ok<tool_call>{\"name\":\"r\"}</tool_call>", "ok", "", "ok",
       {{"raw_r_0", "r", "{}"}}},
      {"characters, not bytes", "<think>мысль</think>ответ", "ответ", "мысль", "ответ"},
      {"open tag at the end", "x <y", "x <y", "", "x <y"},
  };
  for (const auto& c : cases) {
    Seen seen;
    streamParser p(seen.Callback());
    p.Feed(c.in);
    auto got = p.Finalize();
    EXPECT_EQ(seen.text, c.text) << c.name;
    EXPECT_EQ(seen.reasoning, c.reasoning) << c.name;
    EXPECT_EQ(seen.calls, navri::text::RuneCount(c.text) + navri::text::RuneCount(c.reasoning)) << c.name;
    EXPECT_EQ(got.Content, c.content) << c.name;
    EXPECT_EQ(got.Reasoning, c.reasoning) << c.name;
    EXPECT_EQ(got.ToolCalls, c.calls) << c.name;
  }
}

TEST(RawClientTest, StreamedReplyWithTagsSplitAcrossChunks) {
  FakeModelServer server;
  auto client = New(server.BaseURL(), {httpapi::WithModel("qwen3")});
  server.QueueChat(SSEReply({chunk::Reasoning("server reasoning is ignored"), chunk::Content("<thi"),
                             chunk::Content("nk>plan</th"), chunk::Content("ink>\nHel"), RawContent("lo \xD0"), RawContent("\x9F<tool_"),
                             chunk::Content("call>\n{\"name\":\"read\",\"arguments\":{\"path\":\"a\"}}\n</tool_call>\n"),
                             chunk::Finish("stop"), chunk::Usage(3, 4, 7)}));
  Seen seen;
  ChatParams p;
  p.Tools = {{"read", "Read", "{}"}};
  p.Messages = {{.Role = kRoleUser, .Content = "go"}};
  auto resp = client->ChatStream(Context::Background(), p, seen.Callback());
  ASSERT_TRUE(resp) << resp.error().Message();
  EXPECT_EQ(seen.reasoning, "plan");
  EXPECT_EQ(seen.text, "\nHello П\n");
  EXPECT_EQ(resp->Content, "Hello П");
  EXPECT_EQ(resp->Reasoning, "plan");
  EXPECT_EQ(resp->ToolCalls, (std::vector<ToolCall>{{"raw_read_0", "read", R"({"path":"a"})"}}));
  EXPECT_EQ(resp->StopReason, "tool_calls");
  EXPECT_EQ(resp->Usage, (Usage{3, 4, 7}));

  auto body = server.LastRequest().JSON();
  EXPECT_EQ(body["model"], "qwen3");
  EXPECT_FALSE(body.contains("tools"));
  EXPECT_EQ(body["messages"][0]["role"], "system");
  EXPECT_EQ(body["messages"][1], Json({{"role", "user"}, {"content", "go"}}));
}

TEST(RawClientTest, BlockingReply) {
  FakeModelServer server;
  auto client = New(server.BaseURL());
  server.QueueChat(JSONReply(
      R"({"choices":[{"message":{"role":"assistant","content":"<think> t </think> Sure. <tool_call>{\"name\":\"list\",\"arguments\":{}}</tool_call> ","reasoning_content":"ignored","tool_calls":[{"id":"x","function":{"name":"y","arguments":"{}"}}]},"finish_reason":"stop"}],"usage":{"prompt_tokens":1,"completion_tokens":2,"total_tokens":3}})"));
  server.QueueChat(JSONReply(R"({"choices":[]})"));
  server.QueueChat(JSONReply(R"({"choices":[{"message":{"content":"done"},"finish_reason":"stop"}]})"));
  auto resp = client->Chat(Context::Background(), {});
  ASSERT_TRUE(resp) << resp.error().Message();
  EXPECT_EQ(resp->Content, "Sure.");
  EXPECT_EQ(resp->Reasoning, "t");
  EXPECT_EQ(resp->ToolCalls, (std::vector<ToolCall>{{"raw_list_0", "list", "{}"}}));
  EXPECT_EQ(resp->StopReason, "tool_calls");
  EXPECT_EQ(resp->Usage, (Usage{1, 2, 3}));
  EXPECT_FALSE(server.LastRequest().JSON().contains("stream"));

  auto empty = client->Chat(Context::Background(), {});
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().Message(), "empty choices in response");
  auto plain = client->Chat(Context::Background(), {});
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->StopReason, "stop");
}

}  // namespace
}  // namespace navri::provider::raw
