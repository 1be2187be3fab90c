#pragma once

#include <cstddef>
#include <string_view>

#include "base/error.h"
#include "provider/provider.h"

// Bounds on what a model server can make us hold: a runaway answer or a
// huge error page must not grow without end, nor be logged or answered whole.
namespace navri::provider::httpapi {

// Content and reasoning of one answer, each.
inline constexpr size_t kMaxAnswerBytes = 8 << 20;
// The body of a blocking answer (content and reasoning, escaped, and the rest).
inline constexpr size_t kMaxAnswerBody = 4 * kMaxAnswerBytes;
// The start of an error body that is read, kept and reported.
inline constexpr size_t kMaxErrorBody = 4096;

// Tool calls in one reply that run; the rest are answered with an error.
inline constexpr size_t kMaxToolCalls = 64;

// What a stream reader holds of one answer so far.
struct AnswerSize {
  size_t text = 0;       // content, with text held back as a possible tool call
  size_t reasoning = 0;
  size_t calls = 0;      // tool call names and arguments
};

// Counts the content and reasoning a streamed answer delivers and stops the
// stream once either passes kMaxAnswerBytes. What was delivered until then has
// reached the callback; the call then fails with a clear error.
class AnswerMeter {
 public:
  explicit AnswerMeter(StreamCallback forward) : forward_(std::move(forward)) {}
  AnswerMeter(const AnswerMeter&) = delete;
  AnswerMeter& operator=(const AnswerMeter&) = delete;

  // Counts, then hands the delta on; give it to the stream parser.
  StreamCallback Callback();
  // The parser's result for one piece of the body, or the cap's error once
  // the answer (as delivered, or as the reader holds it) has passed it.
  Result<bool> Check(Result<bool> fed, AnswerSize held = {}) const;

 private:
  StreamCallback forward_;
  size_t content_ = 0;
  size_t reasoning_ = 0;
};

}  // namespace navri::provider::httpapi
