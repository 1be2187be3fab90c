#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "provider/httpapi/chat_client.h"
#include "provider/httpapi/httpapi.h"
#include "provider/httpapi/sse.h"
#include "provider/provider.h"
#include "provider/raw/protocol.h"

namespace navri::provider::raw {

// Reads a streamed reply one character at a time, sorting it into content,
// reasoning and tool calls; the callback gets every content and reasoning
// character as it is written, one call each. Besides its own tags it knows
// two things models write whatever the protocol asked: a </think> with no
// <think> before it (the template opened the block in the prompt: the
// content so far was reasoning), and harmony messages (analysis is
// reasoning, a message to a tool is a call, the rest is content). tools are
// the offered ones, for typing the parameters of calls in Qwen3-Coder's form.
class streamParser {
 public:
  explicit streamParser(StreamCallback callback = {}, std::vector<ToolDefinition> tools = {})
      : cb_(std::move(callback)), tools_(std::move(tools)) {}

  // A piece of content; a character cut by the end of a piece waits for the next.
  void Feed(std::string_view piece);
  void FeedRune(std::string_view ch);
  // Ends the reply: a pending tag becomes content, an open tool call is dropped.
  parsedReply Finalize();
  httpapi::AnswerSize Size() const;

 private:
  enum State { kText = 0, kTag = 1, kThink = 2, kToolCall = 3, kHeader = 4 };
  void HandleTag();
  bool HarmonyMarker();
  void BeginHarmonyBody();
  void WriteTagAsText();
  void FlushTagBuf();
  void FinishToolCall();
  void WriteContent(std::string_view s);
  void WriteReasoning(std::string_view s);
  void OpenTag() {
    tag_.clear();
    state_ = kTag;
  }

  StreamCallback cb_;
  std::vector<ToolDefinition> tools_;
  State state_ = kText;
  std::string tag_, reasoning_, tool_call_, content_;
  httpapi::UTF8Carry carry_;
  std::vector<ToolCall> calls_;
  size_t calls_bytes_ = 0;
  bool saw_think_ = false;
  bool in_header_ = false;   // a harmony header is being read
  std::string header_;
  std::string recipient_;   // the tool a harmony message is addressed to
};

// The state of one streamed call: the server-sent events of the body as they
// arrive, fed to a streamParser, and the assembled response.
class sseParser : public httpapi::StreamReader {
 public:
  explicit sseParser(StreamCallback callback = {}, std::vector<ToolDefinition> tools = {})
      : parser_(std::move(callback), std::move(tools)) {}

  Result<bool> Feed(std::string_view data) override;
  Result<ChatResponse> Finish() override;
  httpapi::AnswerSize Size() const override { return parser_.Size(); }
  bool Complete() const override { return reader_.SawDone() || !stop_reason_.empty(); }

 private:
  Result<bool> payload(std::string_view p);

  httpapi::SSEReader reader_;
  streamParser parser_;
  std::string stop_reason_;
  httpapi::Usage usage_;
};

}  // namespace navri::provider::raw
