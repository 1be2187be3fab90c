#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "provider/httpapi/httpapi.h"
#include "provider/httpapi/sse.h"
#include "provider/provider.h"

namespace navri::provider::openai {

// Moves text between <think> and </think> out of the visible content, one
// character at a time, with its state kept across the pieces of one stream.
class thinkFilter {
 public:
  struct Parts {
    std::string Visible;
    std::string Thought;
  };
  // Appends what piece releases to out.
  void Process(std::string_view piece, Parts& out);
  // Releases a tag still open at the end of the stream as text.
  void Flush(Parts& out);

 private:
  void emit(std::string_view s, Parts& out) const { (think_ ? out.Thought : out.Visible).append(s); }
  void flushTagTo(Parts& out);

  bool think_ = false;
  bool inTag_ = false;
  std::string tag_;
  std::string pending_;  // an incomplete character cut by the end of a piece
};

// True when the last lines of text repeat a few lines over and over.
bool isRepeating(std::string_view text);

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
  size_t lineStart_ = 0;
  std::vector<Span> kept_;  // the last kept complete lines, oldest first
};

// The state of one streamed answer: reads the server-sent events as they
// arrive and assembles the response.
class sseParser {
 public:
  explicit sseParser(StreamCallback callback = {}) : cb_(std::move(callback)) {}

  // Body bytes as they arrive; false once reading should stop.
  Result<bool> Feed(std::string_view data);
  // The end of the body: the assembled response.
  Result<ChatResponse> Finish();

 private:
  struct partialCall {
    std::string ID, Type, Name, Arguments;
  };
  bool payload(std::string_view p);
  void send(const std::string& text, bool reasoning) const {
    if (cb_ && !text.empty()) cb_(ChatDelta{text, reasoning});
  }

  StreamCallback cb_;
  httpapi::SSEReader reader_;
  std::string content_, reasoning_;
  std::map<int64_t, partialCall> calls_;
  std::string stopReason_;
  httpapi::Usage usage_;
  size_t lastCheck_ = 0;
  thinkFilter filter_;
  repetitionDetector detector_;
  thinkFilter::Parts parts_;
};

}  // namespace navri::provider::openai
