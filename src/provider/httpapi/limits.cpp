#include "provider/httpapi/limits.h"

namespace navri::provider::httpapi {

StreamCallback AnswerMeter::Callback() {
  return [this](const ChatDelta& d) {
    (d.IsReasoning ? reasoning_ : content_) += d.Content.size();
    if (forward_) forward_(d);
  };
}

Result<bool> AnswerMeter::Check(Result<bool> fed) const {
  if (content_ <= kMaxAnswerBytes && reasoning_ <= kMaxAnswerBytes) return fed;
  std::string_view what = content_ > kMaxAnswerBytes ? "text" : "reasoning";
  return Fail(Errorf("model answer stopped at {} MiB of {}; the rest was not read", kMaxAnswerBytes >> 20, what));
}

}  // namespace navri::provider::httpapi
