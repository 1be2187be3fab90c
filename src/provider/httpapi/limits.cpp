/*
 * Meters a streamed answer: each delta's bytes are counted as content or reasoning before it is
 * forwarded, and Check swaps the parser's result for a cap error once a count passes
 * kMaxAnswerBytes.
 */
#include "provider/httpapi/limits.h"

#include <algorithm>

namespace navri::provider::httpapi {

StreamCallback AnswerMeter::Callback() {
  return [this](const ChatDelta& d) {
    (d.IsReasoning ? reasoning_ : content_) += d.Content.size();
    if (forward_) forward_(d);
  };
}

Result<bool> AnswerMeter::Check(Result<bool> fed, AnswerSize held) const {
  std::string_view what;
  if (std::max(content_, held.text) > kMaxAnswerBytes) {
    what = "text";
  } else if (std::max(reasoning_, held.reasoning) > kMaxAnswerBytes) {
    what = "reasoning";
  } else if (held.calls > kMaxAnswerBytes) {
    what = "tool call arguments";
  } else {
    return fed;
  }
  // kMaxAnswerBytes is 8 << 20, so the message reads "8 MiB".
  return Fail(Errorf("model answer stopped at {} MiB of {}; the rest was not read", kMaxAnswerBytes >> 20, what));
}

}  // namespace navri::provider::httpapi
