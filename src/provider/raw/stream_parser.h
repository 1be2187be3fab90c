#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "provider/httpapi/httpapi.h"
#include "provider/httpapi/sse.h"
#include "provider/provider.h"
#include "provider/raw/protocol.h"

namespace navri::provider::raw {

// Reads a streamed reply one character at a time, sorting it into content,
// reasoning and tool calls; the callback gets every content and reasoning
// character as it is written, one call each.
class streamParser {
 public:
  explicit streamParser(StreamCallback callback = {}) : cb_(std::move(callback)) {}

  // A piece of content; a character cut by the end of a piece waits for the next.
  void Feed(std::string_view piece);
  void feedRune(std::string_view ch);
  // Ends the reply: a pending tag becomes content, an open tool call is dropped.
  parsedReply Finalize();

 private:
  enum State { kText = 0, kTag = 1, kThink = 2, kToolCall = 3 };
  void handleTag();
  void writeTagAsText();
  void flushTagBuf();
  void finishToolCall();
  void writeContent(std::string_view s);
  void writeReasoning(std::string_view s);
  void openTag() {
    tag_.clear();
    state_ = kTag;
  }

  StreamCallback cb_;
  State state_ = kText;
  std::string tag_, reasoning_, toolCall_, content_, pending_;
  std::vector<ToolCall> calls_;
};

// The state of one streamed call: the server-sent events of the body as they
// arrive, fed to a streamParser, and the assembled response.
class sseParser {
 public:
  explicit sseParser(StreamCallback callback = {}) : parser_(std::move(callback)) {}

  // Body bytes as they arrive; false once reading should stop.
  Result<bool> Feed(std::string_view data);
  // The end of the body: the assembled response.
  Result<ChatResponse> Finish();

 private:
  bool payload(std::string_view p);

  httpapi::SSEReader reader_;
  streamParser parser_;
  std::string stopReason_;
  httpapi::Usage usage_;
};

}  // namespace navri::provider::raw
