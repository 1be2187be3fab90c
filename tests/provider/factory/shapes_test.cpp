// The streams that model servers really send, replayed through both clients
// against the fake model server. Each fixture follows the server's own
// documentation, source or bug reports, named in the row.
#include <gtest/gtest.h>

#include <optional>

#include "provider/factory/factory.h"
#include "support/fake_model_server.h"

namespace navri::provider::factory {
namespace {

using testsupport::FakeModelServer;
using testsupport::JSONReply;
using testsupport::Reply;
using testsupport::SSEReply;
using testsupport::StreamReply;
namespace chunk = testsupport::chunk;

// What a client makes of a reply.
struct Want {
  // Compared with the response's Content and Reasoning; calls must equal ToolCalls in order, with
  // the ids the client gave them.
  std::string content, reasoning;
  std::vector<ToolCall> calls;
  // Built in the test's callback from non-reasoning deltas only, so it can differ from content
  // when text was streamed before the client moved it into reasoning.
  std::string shown;  // the answer text the callback got
  std::string error;  // the request fails: the whole message, or its start when it ends in ": "
  // -1 marks a success or plain-error row; Check reads these first, so an overflow row needs no
  // error text.
  int64_t overflowInput = -1, overflowLimit = -1;  // the request fails with a ContextOverflowError
};

// One replayed reply and what each client must make of it; rows are identified in failure output
// only by name.
struct Shape {
  std::string name;
  Reply reply;
  Want openai;
  // When unset, the raw client is held to the openai expectation too.
  std::optional<Want> raw;  // when the text protocol reads the reply differently
};

// A chunk with a raw delta object, for the shapes the helpers do not write.
std::string Delta(const std::string& delta) {
  // The delta is spliced in as text, so it must already be a complete JSON object; the result puts
  // it at choice index 0.
  return R"({"object":"chat.completion.chunk","choices":[{"index":0,"delta":)" + delta + "}]}";
}

// Frames a payload as one server-sent event: a data line and the blank line that ends the event.
std::string Event(const std::string& payload) { return "data: " + payload + "\n\n"; }

// Builds a single-part body with only a Content-Type header, so a row can send any media type with
// whatever status Reply defaults to.
Reply Typed(std::string content_type, std::string body) {
  Reply r;
  r.Headers = {{"Content-Type", std::move(content_type)}};
  r.Body = {{std::move(body)}};
  return r;
}

// The argument text every recovered or streamed read call is expected to carry, written compactly
// without spaces.
const std::string kReadArgs = R"({"path":"a.txt"})";
// JSON inside tool_call tags with a space after each colon; the raw client keeps that spacing in
// the arguments it recovers.
const std::string kTagged = "<tool_call>\n{\"name\": \"read\", \"arguments\": {\"path\": \"a.txt\"}}\n</tool_call>";
// Parameter values arrive as bare text; the raw client's row expects compact JSON with limit as
// the number 20, which matches the integer type the read tool declares in the test.
const std::string kCoder =
    "<tool_call>\n<function=read>\n<parameter=path>\na.txt\n</parameter>\n<parameter=limit>\n20\n</parameter>\n"
    "</function>\n</tool_call>";
// A marker form the raw client neither turns into a call nor hides: its row expects it both in
// content and in the shown text.
const std::string kMistral = R"([TOOL_CALLS]read[ARGS]{"path":"a.txt"})";
// An analysis channel followed by a commentary channel addressed to the read function; the openai
// client keeps the commentary part as content while the raw client turns it into a call.
const std::string kHarmonyCall =
    "<|channel|>analysis<|message|>Need to read the file.<|end|><|start|>assistant<|channel|>commentary "
    "to=functions.read <|constrain|>json<|message|>" +
    kReadArgs + "<|call|>";

// Reply forms both clients were already expected to handle: plain content, two reasoning field
// names, think tags, fragmented and parallel calls, and lenient event framing.
std::vector<Shape> TodaysShapes() {
  return {
      {"content, finish and a usage chunk (every server)",
       SSEReply({chunk::Content("Hel"), chunk::Content("lo"), chunk::Finish("stop"), chunk::Usage(3, 2, 5)}),
       {.content = "Hello", .shown = "Hello"}},
      {"reasoning_content (llama.cpp, vLLM, SGLang, LM Studio) and reasoning (Ollama)",
       SSEReply({chunk::Reasoning("plan", "reasoning_content"), chunk::Reasoning(" more", "reasoning"),
                 chunk::Content("Answer")}),
       {.content = "Answer", .reasoning = "plan more", .shown = "Answer"},
       Want{.content = "Answer", .shown = "Answer"}},
      {"<think> in content (MLX server, llama.cpp --reasoning-format none)",
       SSEReply({chunk::Content("<think>plan</thi"), chunk::Content("nk>Answer")}),
       {.content = "Answer", .reasoning = "plan", .shown = "Answer"}},
      {"one call in fragments from index 0 (OpenAI, vLLM, llama.cpp)",
       SSEReply({chunk::ToolCall(0, "call_a", "read", ""), chunk::ToolCall(0, "", "", R"({"path":)"),
                 chunk::ToolCall(0, "", "", R"("a.txt"})"), chunk::Finish("tool_calls")}),
       {.calls = {{"call_a", "read", kReadArgs}}},
       Want{}},
      {"parallel calls numbered 0 and 1 (vLLM, llama.cpp)",
       SSEReply({chunk::ToolCall(0, "call_a", "read", kReadArgs), chunk::ToolCall(1, "call_b", "list", "{}")}),
       {.calls = {{"call_a", "read", kReadArgs}, {"call_b", "list", "{}"}}},
       Want{}},
      {"CRLF lines, keep-alive comments and event names (SSE as sglang and LM Studio frame it)",
       StreamReply({{": ping\r\n\r\nevent: message\r\ndata: " + chunk::Content("x") + "\r\n\r\n"},
                    {"data: [DONE]\r\n"}}),
       {.content = "x", .shown = "x"}},
      {"a stream that ends without [DONE] (MLX server)", SSEReply({chunk::Content("end")}, false),
       {.content = "end", .shown = "end"}},
  };
}

// Streams that fail; plain failures share the "read sse stream: server error: " prefix, and
// overflow rows expect 0 for sizes the server did not send.
std::vector<Shape> ErrorShapes() {
  // Nested under an "error" key in its row, so the sizes are read from inside the error object.
  const std::string llama_overflow =
      R"({"code":400,"message":"the request exceeds the available context size, try increasing it",)"
      R"("type":"exceed_context_size_error","n_prompt_tokens":1407,"n_ctx":256})";
  // The failures come as a data payload, an error: line, a bare JSON line, an error event, an
  // error beside choices, and a non-stream body with status 200.
  return {
      {"data: {\"error\": ...} mid-stream (vLLM and SGLang streaming errors, llama.cpp after #16109)",
       SSEReply({chunk::Content("partial"),
                 R"({"error":{"object":"error","message":"CUDA out of memory","type":"InternalServerError","code":500}})"}),
       {.error = "read sse stream: server error: CUDA out of memory"}},
      {"error: line (llama.cpp before #16109)",
       StreamReply({{Event(chunk::Content("partial"))},
                    {"error: {\"code\":500,\"message\":\"slot unavailable\",\"type\":\"server_error\"}\n\n"},
                    {Event("[DONE]")}}),
       {.error = "read sse stream: server error: slot unavailable"}},
      {"a bare JSON error line (Ollama's error line)",
       StreamReply({{Event(chunk::Content("partial"))}, {"{\"error\":\"an error was encountered while running the model\"}\n"}}),
       {.error = "read sse stream: server error: an error was encountered while running the model"}},
      {"event: error with its data",
       StreamReply({{"event: error\ndata: {\"message\":\"overloaded\"}\n\n"}}),
       {.error = "read sse stream: server error: overloaded"}},
      {"an error chunk that still carries choices (OpenRouter mid-stream error)",
       SSEReply({Delta(R"({"content":"half"})"),
                 R"({"object":"chat.completion.chunk","error":{"code":"server_error","message":"Provider disconnected"},"choices":[{"index":0,"delta":{"content":""},"finish_reason":"error"}]})"}),
       {.error = "read sse stream: server error: Provider disconnected"}},
      {"overflow as data: {\"error\"} with n_prompt_tokens and n_ctx (llama.cpp exceed_context_size_error)",
       SSEReply({R"({"error":)" + llama_overflow + "}"}),
       {.overflowInput = 1407, .overflowLimit = 256}},
      {"overflow as an error: line without sizes (llama.cpp 2025 builds)",
       StreamReply({{"error: {\"code\":400,\"message\":\"the request exceeds the available context size. try "
                     "increasing the context size or enable context shift\",\"type\":\"invalid_request_error\"}\n\n"}}),
       {.overflowInput = 0, .overflowLimit = 0}},
      {"overflow as one JSON body with status 200 (llama.cpp streaming before #16486)",
       JSONReply(R"({"error":{"code":400,"message":"the request exceeds the available context size. try increasing the context size or enable context shift","type":"exceed_context_size_error","n_prompt_tokens":14429,"n_ctx":8192}})"),
       {.overflowInput = 14429, .overflowLimit = 8192}},
      {"200 text/html: a proxy's login page",
       Typed("text/html; charset=utf-8", "<!DOCTYPE html>\n<html><head><title>Sign in</title></head></html>"),
       {.error = "unexpected response: status 200, content type \"text/html; charset=utf-8\", body "
                 "\"<!DOCTYPE html>\\n<html><head><title>Sign in</title></head></html>\""}},
  };
}

// Framing variants, irregular call indexing and call formats written into content, where the two
// clients often differ and most rows give raw its own expectation.
std::vector<Shape> NewShapes() {
  return {
      {"data: without the space (allowed by the event-stream format)",
       StreamReply({{"data:" + chunk::Content("x") + "\n\n"}, {"data:" + chunk::Content("y") + "\n\ndata:[DONE]\n\n"}}),
       {.content = "xy", .shown = "xy"}},
      {"the first call at index 1, none at 0 (llama.cpp with content before the call)",
       SSEReply({chunk::Content("Reading."), chunk::ToolCall(1, "c1", "read", kReadArgs)}),
       {.content = "Reading.", .calls = {{"c1", "read", kReadArgs}}, .shown = "Reading."},
       Want{.content = "Reading.", .shown = "Reading."}},
      {"parallel calls without index (Gemini's endpoint, mistral.rs)",
       SSEReply({Delta(R"({"tool_calls":[{"id":"a","type":"function","function":{"name":"read","arguments":"{\"path\":"}}]})"),
                 Delta(R"({"tool_calls":[{"function":{"arguments":"\"a.txt\"}"}}]})"),
                 Delta(R"({"tool_calls":[{"id":"b","type":"function","function":{"name":"list","arguments":"{}"}}]})")}),
       {.calls = {{"a", "read", kReadArgs}, {"b", "list", "{}"}}},
       Want{}},
      {"index 0 for every parallel call, told apart by id (Dynamo serving Qwen3)",
       SSEReply({chunk::ToolCall(0, "a", "read", ""), chunk::ToolCall(0, "", "", kReadArgs),
                 chunk::ToolCall(0, "b", "list", ""), chunk::ToolCall(0, "", "", "{}")}),
       {.calls = {{"a", "read", kReadArgs}, {"b", "list", "{}"}}},
       Want{}},
      {"calls without ids, in one chunk (servers that leave the id out)",
       SSEReply({Delta(R"({"tool_calls":[{"function":{"name":"read","arguments":"{\"path\":\"a.txt\"}"}},{"function":{"name":"list","arguments":{}}}]})")}),
       {.calls = {{"call_0", "read", kReadArgs}, {"call_1", "list", "{}"}}},
       Want{}},
      {"a lone </think>: the template opened the block (Qwen3 thinking, DeepSeek-R1 on llama.cpp)",
       SSEReply({chunk::Content("Let me think.\n"), chunk::Content("Done.</think>\n\nAnswer")}),
       {.content = "\n\nAnswer", .reasoning = "Let me think.\nDone.", .shown = "Let me think.\n\n\nAnswer"},
       // Character by character the text protocol has shown "Done." before the tag.
       Want{.content = "Answer", .reasoning = "Let me think.\nDone.", .shown = "Let me think.\nDone.\n\nAnswer"}},
      {"harmony channels in content (gpt-oss on a server that does not parse harmony)",
       SSEReply({chunk::Content("<|channel|>analysis<|message|>User asks 2+2.<|end|>"),
                 chunk::Content("<|start|>assistant<|channel|>fi"), chunk::Content("nal<|message|>2 + 2 = 4.<|return|>")}),
       {.content = "2 + 2 = 4.", .reasoning = "User asks 2+2.", .shown = "2 + 2 = 4."}},
      {"a harmony call in content: hidden, left for recovery (gpt-oss, harmony cookbook)",
       SSEReply({chunk::Content(kHarmonyCall)}),
       {.content = "<|channel|>commentary to=functions.read <|constrain|>json<|message|>" + kReadArgs,
        .reasoning = "Need to read the file."},
       Want{.reasoning = "Need to read the file.", .calls = {{"raw_read_0", "read", kReadArgs}}}},
      {"<tool_call> JSON in content: hidden, left for recovery (Qwen3 without a tool parser)",
       SSEReply({chunk::Content("Reading it.\n<tool_"), chunk::Content("call>\n{\"name\": \"read\", "),
                 chunk::Content("\"arguments\": {\"path\": \"a.txt\"}}\n</tool_call>")}),
       {.content = "Reading it.\n" + kTagged, .shown = "Reading it.\n"},
       Want{.content = "Reading it.", .calls = {{"raw_read_0", "read", R"({"path": "a.txt"})"}}, .shown = "Reading it.\n"}},
      {"Qwen3-Coder XML call in content (vLLM qwen3_coder format without the parser)",
       SSEReply({chunk::Content(kCoder)}),
       {.content = kCoder},
       Want{.calls = {{"raw_read_0", "read", R"({"path":"a.txt","limit":20})"}}}},
      {"Mistral [TOOL_CALLS] in content (vLLM mistral format without the parser)",
       SSEReply({chunk::Content("[TOOL_"), chunk::Content("CALLS]read[ARGS]{\"path\":"), chunk::Content("\"a.txt\"}")}),
       {.content = kMistral},
       Want{.content = kMistral, .shown = kMistral}},
      {"a call naming a tool that was not offered is shown",
       SSEReply({chunk::Content("<tool_call>{\"name\": \"rm\", \"arguments\": {}}</tool_call> ok")}),
       {.content = "<tool_call>{\"name\": \"rm\", \"arguments\": {}}</tool_call> ok",
        .shown = "<tool_call>{\"name\": \"rm\", \"arguments\": {}}</tool_call> ok"},
       Want{.content = "ok", .calls = {{"raw_rm_0", "rm", "{}"}}, .shown = " ok"}},
      {"one JSON completion sent to a streamed request (servers that ignore stream)",
       JSONReply(testsupport::ChatCompletionBody("<think>t</think>whole")),
       {.content = "whole", .reasoning = "t", .shown = "whole"}},
  };
}

// Checks run in a fixed order: overflow, then plain error, then success, so each row needs only
// the fields of its own case.
void Check(const std::string& name, const Want& want, const Result<ChatResponse>& resp, const std::string& shown) {
  if (want.overflowInput >= 0) {
    ASSERT_FALSE(resp) << name;
    // Wrapping first shows the overflow can still be found through an outer error layer, as a
    // caller would add.
    const auto* o = resp.error().Wrap("provider chat").As<ContextOverflowError>();
    ASSERT_NE(o, nullptr) << name << ": " << resp.error().Message();
    EXPECT_EQ(o->InputTokens, want.overflowInput) << name;
    EXPECT_EQ(o->MaxContext, want.overflowLimit) << name;
    return;
  }
  if (!want.error.empty()) {
    ASSERT_FALSE(resp) << name;
    const std::string& msg = resp.error().Message();
    // A trailing ": " makes the expectation a prefix, for messages whose tail varies.
    if (want.error.ends_with(": ")) {
      EXPECT_TRUE(msg.starts_with(want.error)) << name << ": " << msg;
    } else {
      EXPECT_EQ(msg, want.error) << name;
    }
    // A plain failure must not also be reported as an overflow.
    EXPECT_EQ(resp.error().As<ContextOverflowError>(), nullptr) << name;
    return;
  }
  // The error message is printed when a success row unexpectedly fails.
  ASSERT_TRUE(resp) << name << ": " << resp.error().Message();
  EXPECT_EQ(resp->Content, want.content) << name;
  EXPECT_EQ(resp->Reasoning, want.reasoning) << name;
  EXPECT_EQ(resp->ToolCalls, want.calls) << name;
  EXPECT_EQ(shown, want.shown) << name;
}

// The parameter names the client kind handed to New.
class ShapesTest : public ::testing::TestWithParam<std::string> {};

TEST_P(ShapesTest, EveryShapeThroughTheClient) {
  FakeModelServer server;
  // One client for the whole run, pointed at the fake server with model "m".
  auto client = New(GetParam(), server.BaseURL(), "m", "", nullptr);
  ChatParams params;
  params.Messages = {{.Role = kRoleUser, .Content = "go"}};
  // Only read and list are offered, which the row whose call names an unoffered tool relies on;
  // read's schema gives limit an integer type.
  params.Tools = {{"read", "Read a file", R"({"type":"object","properties":{"path":{"type":"string"},"limit":{"type":"integer"}}})"},
                  {"list", "List a folder", "{}"}};
  // Rows run in sequence against one server and one client, so each reply must be fully consumed
  // before the next is queued.
  std::vector<Shape> shapes = TodaysShapes();
  for (auto group : {ErrorShapes(), NewShapes()}) shapes.insert(shapes.end(), group.begin(), group.end());
  for (const auto& s : shapes) {
    // Queued before the request so the server has exactly one reply ready for this call.
    server.QueueChat(s.reply);
    std::string shown;
    auto resp = client->ChatStream(Context::Background(), params, [&](const ChatDelta& d) {
      // Reasoning deltas are left out, so shown holds only answer text as the user would see it.
      if (!d.IsReasoning) shown += d.Content;
    });
    // Raw uses its own expectation only when the row gives one; otherwise it must match openai.
    const Want& want = GetParam() == "raw" && s.raw ? *s.raw : s.openai;
    Check(s.name, want, resp, shown);
  }
}

// Each shape runs once per client kind.
INSTANTIATE_TEST_SUITE_P(BothClients, ShapesTest, ::testing::Values("openai", "raw"));

}  // namespace
}  // namespace navri::provider::factory
