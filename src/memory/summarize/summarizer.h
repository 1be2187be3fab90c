#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "provider/provider.h"
#include "tokenizer/tokenizer.h"

namespace navri::memory::summarize {

// Shortens conversation text by asking the model. Limits are in tokens: the
// input limit bounds the whole request input (instruction and text), the
// output limit the reply.
class Summarizer {
 public:
  virtual ~Summarizer() = default;
  virtual Result<std::string> CondenseHistory(const Context& ctx, std::string_view text, int64_t max_in,
                                              int64_t max_out) = 0;
  virtual Result<std::string> EmergencyOverview(const Context& ctx, std::string_view text, int64_t max_in,
                                                int64_t max_out) = 0;
  virtual Result<std::string> SummarizeExchange(const Context& ctx, std::string_view text) = 0;
  virtual Result<std::string> SummarizeHistory(const Context& ctx, std::string_view text, int64_t max_in,
                                               int64_t max_out) = 0;
};

// Instructions sent as the system text of each request.
extern const std::string_view kCondenseInstruction;
extern const std::string_view kOverviewInstruction;
extern const std::string_view kExchangeInstruction;
extern const std::string_view kHistoryInstruction;

// One blocking chat request per call, temperature 0, thinking off, no tools.
// An empty text is answered with an empty text without a request. With a
// tokenizer, a text longer than the input limit allows is cut in the middle
// (its opening and its latest part are kept).
class LLMSummarizer : public Summarizer {
 public:
  LLMSummarizer(std::shared_ptr<provider::Provider> provider, std::string model,
                std::optional<tokenizer::Tokenizer> tok = std::nullopt);

  Result<std::string> CondenseHistory(const Context& ctx, std::string_view text, int64_t max_in,
                                      int64_t max_out) override;
  Result<std::string> EmergencyOverview(const Context& ctx, std::string_view text, int64_t max_in,
                                        int64_t max_out) override;
  Result<std::string> SummarizeExchange(const Context& ctx, std::string_view text) override;
  Result<std::string> SummarizeHistory(const Context& ctx, std::string_view text, int64_t max_in,
                                       int64_t max_out) override;

 private:
  Result<std::string> Ask(const Context& ctx, std::string_view instruction, std::string_view text, int64_t max_in,
                          int64_t max_tokens);

  std::shared_ptr<provider::Provider> provider_;
  std::string model_;
  std::optional<tokenizer::Tokenizer> tok_;
};

// text when it has at most maxTokens tokens; otherwise its first third and
// its last two thirds of maxTokens, joined by a line saying that the middle
// was left out. Cuts fall between characters.
std::string KeepEnds(const tokenizer::Tokenizer& tok, std::string_view text, int64_t max_tokens);

}  // namespace navri::memory::summarize
