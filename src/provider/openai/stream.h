#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "provider/httpapi/chat_client.h"
#include "provider/httpapi/httpapi.h"
#include "provider/httpapi/sse.h"
#include "provider/provider.h"

namespace navri::provider::openai {

// Sorts the content of a reply, one character at a time with its state kept
// across the pieces of one stream:
//  - text between <think> and </think> is thinking; a </think> with no
//    <think> before it closes a block that the chat template opened in the
//    prompt, so the text before it was thinking too;
//  - harmony messages (<|channel|>analysis<|message|>...<|end|>) go by their
//    channel whatever the model: analysis is thinking, final and commentary
//    are the answer, and a message addressed to a tool (to=functions.NAME)
//    is call text, kept in the content for recovery but never shown.
class thinkFilter {
 public:
  struct Parts {
    std::string Visible;
    std::string Thought;
    std::string Call;
    // A lone </think> came: Visible so far was moved to Thought, and the
    // caller moves the content of earlier pieces the same way.
    bool LoneClose = false;
  };
  // Appends what piece releases to out.
  void Process(std::string_view piece, Parts& out);
  // Releases a tag still open at the end of the stream as text.
  void Flush(Parts& out);

 private:
  enum class Harmony { kNone, kHeader, kBody };
  enum class Dest { kVisible, kThought, kCall };
  void emit(std::string_view s, Parts& out);
  void FlushTagTo(Parts& out);
  void CloseTag(Parts& out);
  bool HarmonyMarker(Parts& out);
  void BeginBody(Parts& out);

  bool think_ = false;
  bool saw_think_ = false;  // a think tag, opening or closing, came already
  bool in_tag_ = false;
  std::string tag_;
  httpapi::UTF8Carry carry_;
  Harmony harmony_ = Harmony::kNone;
  std::string header_;  // the harmony header being read, markers included
  Dest body_ = Dest::kVisible;
};

// True when the last lines of text repeat a few lines over and over.
bool IsRepeating(std::string_view text);

// isRepeating for a text that only grows between calls, without splitting
// the whole text each time.
class repetitionDetector {
 public:
  bool Check(std::string_view text);

 private:
  struct Span {
    size_t pos, len;
  };
  size_t scanned_ = 0;
  size_t line_start_ = 0;
  std::vector<Span> kept_;  // the last kept complete lines, oldest first
};

// Keeps a tool call that the model wrote into its answer out of what streams
// to the user: from the opener of a known call form on, the text waits until
// the form is complete; a call naming an offered tool stays hidden (it stays
// in the content, where the agent recovers it), anything else is let through.
// Without offered tools everything passes at once.
class CallHold {
 public:
  explicit CallHold(std::vector<ToolDefinition> tools = {}) : tools_(std::move(tools)) {}
  // Appends to shown what of visible may be shown now.
  void Process(std::string_view visible, std::string& shown);
  // The end of the reply: held text that is not a call is let through.
  void Finish(std::string& shown);
  void Drop() { held_.clear(); }

 private:
  void scan(std::string_view text, bool ended, std::string& shown);

  std::vector<ToolDefinition> tools_;
  std::string held_;
  size_t judged_ = 0;  // the size of held_ when it was last judged
};

// One tool-call fragment of a stream chunk.
struct ToolDelta {
  bool HasIndex = false;
  int64_t Index = 0;
  std::string ID, Type, Name, Arguments;
};

// Tool-call fragments assembled into calls. Servers number parallel calls
// with "index", or send no index, or index 0 for every call: a fragment is
// added to the call of its index (the latest call without one), unless it
// carries a new id, or a name while that call's arguments are already
// complete; then it starts a new call. Calls keep the order they began in,
// and a call without an id gets "call_<n>".
class ToolCallTable {
 public:
  void Add(ToolDelta d);
  std::vector<ToolCall> Calls() const;
  // The bytes the calls hold (ids, names, arguments, and a little per call).
  size_t Bytes() const { return bytes_; }

 private:
  struct partialCall {
    std::string ID, Name, Arguments;
  };
  bool StartsNew(const partialCall& c, const ToolDelta& d) const;

  std::vector<partialCall> calls_;
  std::map<int64_t, size_t> by_index_;
  size_t last_ = SIZE_MAX;
  size_t bytes_ = 0;
};

// Gives every call without an id "call_<n>", n its position, unless taken.
void FillCallIDs(std::vector<ToolCall>& calls);

// Content that arrived whole: thinking and harmony thinking moved out as the
// stream would, and a lone </think> honoured.
void SplitContent(std::string& content, std::string& reasoning);

// The state of one streamed answer: reads the server-sent events as they
// arrive and assembles the response. tools are the ones the request offered.
class sseParser : public httpapi::StreamReader {
 public:
  explicit sseParser(StreamCallback callback = {}, std::vector<ToolDefinition> tools = {})
      : cb_(std::move(callback)), hold_(std::move(tools)) {}

  Result<bool> Feed(std::string_view data) override;
  Result<ChatResponse> Finish() override;
  httpapi::AnswerSize Size() const override { return {content_.size(), reasoning_.size(), calls_.Bytes()}; }
  bool Complete() const override { return reader_.SawDone() || !stop_reason_.empty(); }

 private:
  Result<bool> payload(std::string_view p);
  bool content(const std::string& piece);
  void send(const std::string& text, bool reasoning) const {
    if (cb_ && !text.empty()) cb_(ChatDelta{text, reasoning});
  }

  StreamCallback cb_;
  httpapi::SSEReader reader_;
  std::string content_, reasoning_;
  ToolCallTable calls_;
  std::string stop_reason_;
  httpapi::Usage usage_;
  size_t last_check_ = 0;
  thinkFilter filter_;
  repetitionDetector detector_;
  CallHold hold_;
  thinkFilter::Parts parts_;
  std::string shown_;
};

}  // namespace navri::provider::openai
