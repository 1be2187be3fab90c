#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/http_client.h"

namespace navri::provider::httpapi {

// The longest line a stream may send.
inline constexpr size_t kMaxSSELine = 65536;

// Picks the payloads out of a server-sent-event body. A line "name:value" is
// a field (one space after the colon is optional); "data" values are the
// payloads and "[DONE]" ends the stream. Servers report failures inside the
// stream too: an "error" field (llama.cpp) or the data of an "event: error"
// become the reader's error; a bare JSON line without a field name is handed
// on as a payload, so that an error object written that way is seen.
class SSEReader {
 public:
  // Gets one payload; false stops reading, an error ends the stream with it.
  using PayloadFn = std::function<Result<bool>(std::string_view payload)>;

  // False once the stream has ended ("[DONE]" or on_payload said so); an
  // error for a line longer than kMaxSSELine or an error the server sent.
  Result<bool> Feed(std::string_view data, const PayloadFn& on_payload);
  // The end of the body: a last line without a line feed still counts.
  Result<bool> Finish(const PayloadFn& on_payload);
  bool Stopped() const { return stopped_; }
  // True once the server ended the stream itself with "[DONE]".
  bool SawDone() const { return saw_done_; }

 private:
  bool Line(std::string_view line, const PayloadFn& on_payload);
  bool Deliver(std::string_view payload, const PayloadFn& on_payload);
  bool Stop(Error err = {});

  http::LineSplitter lines_{kMaxSSELine};
  std::string event_;  // the "event:" name of the event being read
  Error err_;
  bool stopped_ = false;
  bool saw_done_ = false;
};

// Some servers cut a character between two events, so an event's strings may
// hold bytes that are not UTF-8, which the JSON parser refuses. MapRawBytes
// turns each such byte into a private-use character (nullopt when the text
// is valid UTF-8) and RestoreRawBytes turns them back after decoding, so the
// halves of the character meet again in the assembled text.
std::optional<std::string> MapRawBytes(std::string_view text);
void RestoreRawBytes(std::string& s);

// The length of s without an incomplete character at its end.
size_t CompleteUTF8Prefix(std::string_view s);

// Holds back a character cut by the end of one piece of text until the next
// piece completes it, for parsers that work a character at a time.
class UTF8Carry {
 public:
  // The complete characters of what was held back followed by piece; scratch
  // keeps the joined text when one is needed.
  std::string_view Take(std::string_view piece, std::string& scratch);
  // The bytes still held back at the end of the text; the carry is then empty.
  std::string Rest();

 private:
  std::string pending_;
};

}  // namespace navri::provider::httpapi
