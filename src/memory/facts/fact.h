#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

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
  virtual std::vector<Fact> Extract(const summarize::Exchange& ex, int64_t exchangeID) const = 0;
};

// Turns an exchange into short facts by fixed rules, without the model.
class RuleExtractor : public FactExtractor {
 public:
  std::vector<Fact> Extract(const summarize::Exchange& ex, int64_t exchangeID) const override;
};

// Helpers of the rules, exposed for tests.
// The first n words joined by single spaces, with "..." when there were more.
std::string CutWords(std::string_view s, size_t n);
// The last element of a slash-separated path; "." for an empty path.
std::string BaseName(std::string_view path);
bool IsErrorResult(const summarize::ToolResult& r);
std::string ErrorSummary(const summarize::ToolResult& r);

}  // namespace navri::memory::facts
