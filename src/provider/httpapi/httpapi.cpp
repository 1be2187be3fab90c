#include "provider/httpapi/httpapi.h"

#include <re2/re2.h>

#include <charconv>

#include "base/text.h"

namespace navri::provider::httpapi {

namespace {

int64_t ToInt(std::string_view digits) {
  int64_t v = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  if (ec != std::errc() || end != digits.data() + digits.size()) return 0;
  return v;
}

}  // namespace

Usage Usage::FromJSON(const Json& j) {
  return {GetInt(j, "prompt_tokens"), GetInt(j, "completion_tokens"), GetInt(j, "total_tokens")};
}

OrderedJson StreamOptions() { return OrderedJson{{"include_usage", true}}; }

Error ParseAPIError(int status, std::string_view body) {
  if (status == 400) {
    // llama.cpp's server names both numbers in its error record.
    if (auto j = ParseJSON(body); j && j->is_object() && j->contains("error") && (*j)["error"].is_object()) {
      const Json& e = (*j)["error"];
      int64_t in = GetInt(e, "n_prompt_tokens"), max = GetInt(e, "n_ctx");
      if (in > 0 && max > 0) return NewContextOverflowError(in, max);
    }
    static const RE2 input_re(R"(has (\d+) input tokens)");
    static const RE2 limit_re(R"(maximum context length is (\d+))");
    re2::StringPiece text(body.data(), body.size());
    re2::StringPiece input, limit;
    if (RE2::PartialMatch(text, input_re, &input) && RE2::PartialMatch(text, limit_re, &limit)) {
      int64_t in = ToInt({input.data(), input.size()});
      int64_t max = ToInt({limit.data(), limit.size()});
      if (in > 0 && max > 0) return NewContextOverflowError(in, max);
    }
  }
  return Errorf("api error {}: {}", status, body);
}

ThinkBlocks ExtractThinkBlocks(std::string_view text) {
  constexpr std::string_view kOpen = "<think>";
  constexpr std::string_view kClose = "</think>";
  std::string current(text);
  std::vector<std::string> blocks;
  for (;;) {
    size_t open = current.find(kOpen);
    if (open == std::string::npos) break;
    size_t body = open + kOpen.size();
    size_t close = current.find(kClose, body);
    if (close == std::string::npos) {
      blocks.emplace_back(text::TrimSpace(std::string_view(current).substr(body)));
      current.resize(open);
      break;
    }
    blocks.emplace_back(text::TrimSpace(std::string_view(current).substr(body, close - body)));
    current.erase(open, close + kClose.size() - open);
  }
  return {text::Join(blocks, "\n"), std::move(current)};
}

}  // namespace navri::provider::httpapi
