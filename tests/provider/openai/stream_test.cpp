/*
 * Tests ChatStream end to end against a FakeModelServer sending server-sent events: which deltas
 * reach the callback, in what order and of what kind, and what the final response holds. Each
 * StreamCase pairs a reply, given as whole events or as timed raw pieces of the wire, with the
 * expected deltas and response fields. One client serves all cases; each case queues its reply
 * just before its own call, so replies are used in case order. Other tests check that tool calls
 * written into the answer are held back from the callback at any split, and that a null callback
 * gives the same response.
 */
#include <gtest/gtest.h>

#include "base/loop_marker.h"
#include "provider/openai/client.h"
#include "support/fake_model_server.h"

namespace navri::provider::openai {
namespace {

using namespace std::chrono_literals;
using testsupport::FakeModelServer;
using testsupport::Piece;
using testsupport::SSEReply;
using testsupport::StreamReply;
namespace chunk = testsupport::chunk;

using Delta = std::pair<std::string, bool>;  // text, is reasoning
// Names for the second member of Delta, so the case tables read as text or thought.
constexpr bool kText = false;
constexpr bool kThought = true;

// Frames one payload as a single SSE data event, ended by a blank line.
std::string Event(const std::string& payload) { return "data: " + payload + "\n\n"; }

// One streamed scenario: the reply to send, the deltas the callback must see in order, and the
// expected fields of the final response.
struct StreamCase {
  std::string name;
  testsupport::Reply reply;
  std::vector<Delta> deltas;
  std::string content, reasoning, stop;
  std::vector<ToolCall> calls;
  Usage usage;
};

std::vector<StreamCase> Cases() {
  const std::string hello = "Привет";
  std::vector<StreamCase> cases = {
      {"think tag split across chunks",
       SSEReply({chunk::Content("Hi <thi"), chunk::Content("nk>plan</think> there"), chunk::Finish("stop")}),
       {{"Hi ", kText}, {" there", kText}, {"plan", kThought}},
       "Hi  there", "plan", "stop"},
      {"character split on the wire",
       [&] {
         std::string ev = Event(chunk::Content(hello));
         // Each Cyrillic letter takes two bytes in UTF-8, so find + 3 lands one byte into the
         // second letter. The rest arrives 20 ms later, and the reader must join the bytes before
         // parsing, so the callback still sees one whole word.
         size_t cut = ev.find(hello) + 3;  // inside the second letter
         return StreamReply({{ev.substr(0, cut)}, {ev.substr(cut), 20ms}, {Event("[DONE]")}});
       }(),
       {{hello, kText}},
       hello},
      {"character split between events",
       [&] {
         // The first event carries "П" and the first byte of the next letter; the stray byte is
         // held back and joined to the second event, so the deltas are "П" and then "ривет".
         std::string a = "data: {\"choices\":[{\"delta\":{\"content\":\"" + hello.substr(0, 3) + "\"}}]}\n\n";
         std::string b = "data: {\"choices\":[{\"delta\":{\"content\":\"" + hello.substr(3) + "\"}}]}\n\n";
         return StreamReply({{a}, {b, 10ms}});
       }(),
       {{"П", kText}, {"ривет", kText}},
       hello},
      {"tool-call arguments in fragments",
       SSEReply({chunk::ToolCall(0, "call_1", "read", ""), chunk::ToolCall(0, "", "", "{\"path\":"),
                 chunk::ToolCall(0, "", "", "\"a.txt\"}"), chunk::Finish("tool_calls")}),
       {},
       "", "", "tool_calls",
       {{"call_1", "read", "{\"path\":\"a.txt\"}"}}},
      {"only indexes 1 and 2",
       SSEReply({chunk::ToolCall(1, "c1", "read", "{}"), chunk::ToolCall(2, "c2", "list", "{}")}),
       {},
       "", "", "",
       {{"c1", "read", "{}"}, {"c2", "list", "{}"}}},
      {"interleaved fragments meet by index",
       SSEReply({chunk::ToolCall(0, "a", "read", "{"), chunk::ToolCall(1, "b", "list", "{}"),
                 chunk::ToolCall(0, "", "", "}")}),
       {},
       "", "", "",
       {{"a", "read", "{}"}, {"b", "list", "{}"}}},
      {"an id that comes later fills the call, a different one starts the next",
       SSEReply({chunk::ToolCall(0, "", "read", "{"), chunk::ToolCall(0, "x", "", "}"),
                 chunk::ToolCall(0, "y", "list", "{}")}),
       {},
       "", "", "",
       {{"x", "read", "{}"}, {"y", "list", "{}"}}},
      {"a name after complete arguments starts the next call when there are no ids",
       SSEReply({chunk::ToolCall(0, "", "read", R"({"path":)"), chunk::ToolCall(0, "", "read", R"("a"})"),
                 chunk::ToolCall(0, "", "read", R"({"path":"b"})")}),
       {},
       "", "", "",
       {{"call_0", "read", R"({"path":"a"})"}, {"call_1", "read", R"({"path":"b"})"}}},
      {"usage-only chunk",
       SSEReply({chunk::Content("a"), chunk::Usage(10, 2, 12), chunk::Content("b"), chunk::Finish("length")}),
       {{"a", kText}, {"b", kText}},
       "ab", "", "length", {}, {10, 2, 12}},
      // How much of the prompt the server took from its cache, where it says so.
      {"cached tokens in the usage details",
       SSEReply({chunk::Content("a"),
                 R"({"choices":[],"usage":{"prompt_tokens":100,"completion_tokens":5,"total_tokens":105,)"
                 R"("prompt_tokens_details":{"cached_tokens":80}}})"}),
       {{"a", kText}},
       "a", "", "", {}, {100, 5, 105, 80, true}},
      {"llama.cpp timings alone: the prompt is what was computed and what came from the cache",
       SSEReply({chunk::Content("a"),
                 R"({"choices":[{"delta":{},"finish_reason":"stop"}],"timings":{"cache_n":90,"prompt_n":10,)"
                 R"("predicted_n":4,"prompt_ms":12.5}})"}),
       {{"a", kText}},
       "a", "", "stop", {}, {100, 4, 104, 90, true}},
      {"llama.cpp timings, then a usage chunk without details",
       SSEReply({R"({"choices":[{"delta":{"content":"a"}}],"timings":{"cache_n":7,"prompt_n":3,"predicted_n":1}})",
                 chunk::Usage(10, 2, 12)}),
       {{"a", kText}},
       "a", "", "", {}, {10, 2, 12, 7, true}},
      {"a zero cache is a figure too",
       SSEReply({R"({"choices":[],"usage":{"prompt_tokens":4,"completion_tokens":1,"total_tokens":5,)"
                 R"("prompt_tokens_details":{"cached_tokens":0}}})"}),
       {},
       "", "", "", {}, {4, 1, 5, 0, true}},
      {"data: without the space counts",
       StreamReply({{"data:" + chunk::Content("x") + "\n\n"}, {Event(chunk::Content("y"))}}),
       {{"x", kText}, {"y", kText}},
       "xy"},
      {"no [DONE]", SSEReply({chunk::Content("end")}, false), {{"end", kText}}, "end"},
      {"nothing after [DONE] is read",
       StreamReply({{Event(chunk::Content("a"))}, {Event("[DONE]")}, {Event(chunk::Content("b"))}}),
       {{"a", kText}},
       "a"},
      {"reasoning fields",
       SSEReply({chunk::Reasoning("r1", "reasoning"), chunk::Reasoning("r2", "reasoning_content"),
                 R"({"choices":[{"delta":{"reasoning":"pick","reasoning_content":"not this","content":"c"}}]})"}),
       {{"r1", kThought}, {"r2", kThought}, {"pick", kThought}, {"c", kText}},
       "c", "r1r2pick"},
      {"open tag at the end goes to content only",
       SSEReply({chunk::Content("a < b")}),
       {{"a ", kText}},
       "a < b"},
      {"CRLF lines, comments and events",
       StreamReply({{": keep-alive\r\n\r\nevent: message\r\ndata: " + chunk::Content("x") + "\r\n\r\n"},
                    {"data: " + chunk::Finish("stop") + "\r\n\r\ndata: [DONE]\r\n"}}),
       {{"x", kText}},
       "x", "", "stop"},
      {"garbage lines, truncated JSON and binary bytes are skipped",
       StreamReply({{"data: not json\n\n"},
                    {"data: {\"choices\":[{\"delta\":{\"content\":\"lost\"\n\n"},
                    {std::string("data: \x00\xff\xfe\x01{}\n\n", 14)},
                    {"data: {\"choices\":\"oops\"}\n\n"},
                    {"data: {\"choices\":[{\"delta\":{\"content\":5}}]}\n\n"},
                    {"data: [1,2,3]\n\n"},
                    {"\xff\xfe garbage without prefix\n"},
                    {Event(chunk::Content("ok"))}}),
       {{"ok", kText}},
       "ok"},
  };

  // 100 identical 20-byte lines, one per chunk: checked at 220 and 440 bytes,
  // stopped at 660, and nothing after the stop is taken.
  std::vector<std::string> lines(100, chunk::Content("0123456789abcdefghi\n"));
  // This usage chunk comes after the stop, so the expected usage stays empty.
  lines.push_back(chunk::Usage(1, 2, 3));
  // Thirty-three 20-byte lines make the 660 bytes at which the loop is stopped; the stop reason is
  // then repetition_loop.
  std::vector<Delta> deltas(33, {"0123456789abcdefghi\n", kText});
  std::string content;
  for (int i = 0; i < 33; ++i) content += "0123456789abcdefghi\n";
  cases.push_back({"repetition loop", SSEReply(lines), deltas, content, "", "repetition_loop"});
  return cases;
}

TEST(ChatStreamTest, WhatReachesTheCallbackAndTheResponse) {
  FakeModelServer server;
  auto client = New(server.BaseURL(), {httpapi::WithModel("m")});
  // Each case queues its reply just before its call, so replies are used in case order on the one
  // client.
  for (auto& c : Cases()) {
    server.QueueChat(c.reply);
    std::vector<Delta> got;
    auto resp = client->ChatStream(Context::Background(), {},
                                   [&](const ChatDelta& d) { got.emplace_back(d.Content, d.IsReasoning); });
    ASSERT_TRUE(resp) << c.name << ": " << resp.error().Message();
    EXPECT_EQ(got, c.deltas) << c.name;
    EXPECT_EQ(resp->Content, c.content) << c.name;
    EXPECT_EQ(resp->Reasoning, c.reasoning) << c.name;
    EXPECT_EQ(resp->StopReason, c.stop) << c.name;
    EXPECT_EQ(resp->ToolCalls, c.calls) << c.name;
    EXPECT_EQ(resp->Usage, c.usage) << c.name;
  }
  // Only the last request is inspected; every call goes through ChatStream, so each asks for
  // streaming and usage.
  auto body = server.LastRequest().JSON();
  EXPECT_EQ(body["stream"], true);
  EXPECT_EQ(body["stream_options"], Json({{"include_usage", true}}));
  // Every model request says which navri sent it, so a service can refuse its own.
  EXPECT_EQ(server.LastRequest().Header(kLoopHeader), LoopMarker());
}

// With tools offered, a call written into the answer is held back while it
// streams: split anywhere, it never reaches the callback; text around it does.
TEST(ChatStreamTest, WrittenCallsHeldBackFromTheCallback) {
  FakeModelServer server;
  auto client = New(server.BaseURL());
  ChatParams p;
  p.Tools = {{"read", "Read", R"({"type":"object","properties":{"path":{"type":"string"}}})"}};
  // The read call in tool_call tags and the [TOOL_CALLS] form are held back; the tag block naming
  // "nope" goes to the callback as plain text. The newlines and spaces around each held call are
  // still shown, and the response content keeps the whole answer.
  const std::string answer =
      "Reading.\n<tool_call>\n{\"name\": \"read\", \"arguments\": {\"path\": \"a\"}}\n</tool_call>\nthen "
      "<tool_call>{\"name\": \"nope\"}</tool_call> [TOOL_CALLS]read[ARGS]{\"path\":\"b\"} done";
  // Cuts run from 1 in steps of 3, so the split falls inside each tag and marker at more than one
  // byte offset.
  for (size_t cut = 1; cut < answer.size(); cut += 3) {
    server.QueueChat(SSEReply({chunk::Content(answer.substr(0, cut)), chunk::Content(answer.substr(cut))}));
    std::string shown;
    auto resp = client->ChatStream(Context::Background(), p, [&](const ChatDelta& d) { shown += d.Content; });
    ASSERT_TRUE(resp) << resp.error().Message();
    EXPECT_EQ(resp->Content, answer) << "cut at " << cut;
    EXPECT_EQ(shown, "Reading.\n\nthen <tool_call>{\"name\": \"nope\"}</tool_call>  done") << "cut at " << cut;
  }
}

TEST(ChatStreamTest, WithoutCallbackSameResponse) {
  FakeModelServer server;
  auto client = New(server.BaseURL());
  server.QueueChat(SSEReply({chunk::Content("<think>a</think>b"), chunk::Finish("stop")}));
  // With a null callback, the think block is still split off into Reasoning.
  auto resp = client->ChatStream(Context::Background(), {}, nullptr);
  ASSERT_TRUE(resp) << resp.error().Message();
  EXPECT_EQ(resp->Content, "b");
  EXPECT_EQ(resp->Reasoning, "a");
}

}  // namespace
}  // namespace navri::provider::openai
