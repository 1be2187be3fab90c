#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "memory/facts/texts.h"
#include "memory/summarize/exchange.h"

namespace navri::memory::facts {

using FactType = std::string_view;
inline constexpr FactType kRequirement = "requirement";  // the first request of a conversation
inline constexpr FactType kContext = "context";          // every later request
inline constexpr FactType kAction = "action";
inline constexpr FactType kFinding = "finding";
inline constexpr FactType kError = "error";
inline constexpr FactType kFix = "fix";
inline constexpr FactType kDecision = "decision";

struct Fact {
  std::string Type;
  std::string Content;  // one line, at most 30 words
  std::chrono::system_clock::time_point Timestamp;
  int64_t ExchangeID = 0;

  // Sticky facts outlive the others when the timeline is trimmed.
  bool IsSticky() const { return Type == kRequirement || Type == kDecision; }
};

class FactExtractor {
 public:
  virtual ~FactExtractor() = default;
  virtual std::vector<Fact> Extract(const summarize::Exchange& ex, int64_t exchange_id) const = 0;
};

// How a tool call ended, read from the result the agent stored for it.
enum class Outcome {
  kDone,
  kDeclined,  // the user said no
  kFailed,    // the tool refused or failed, or could not be run
};
// result may be null (no result stored): the call counts as done.
Outcome OutcomeOf(const summarize::ToolResult* result);

// Turns an exchange into short facts by fixed rules, without the model.
class RuleExtractor : public FactExtractor {
 public:
  explicit RuleExtractor(const Texts& texts = kRussianTexts) : texts_(&texts) {}
  std::vector<Fact> Extract(const summarize::Exchange& ex, int64_t exchange_id) const override;

 private:
  const Texts* texts_;
};

}  // namespace navri::memory::facts
