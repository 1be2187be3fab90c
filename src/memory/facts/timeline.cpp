/*
 * Keeps a conversation's facts in arrival order, renders them as one text block, and caches that
 * text with its token count until Add, Clear or Trim changes the facts.
 */
#include "memory/facts/timeline.h"

#include <fmt/format.h>

#include <ctime>

namespace navri::memory::facts {

Timeline::Timeline(tokenizer::Tokenizer tok, int64_t max_tokens) : tok_(tok), max_tokens_(max_tokens) {}

void Timeline::Add(std::span<const Fact> facts) {
  if (facts.empty()) return;
  facts_.insert(facts_.end(), facts.begin(), facts.end());
  Invalidate();
  Trim();
}

void Timeline::Clear() {
  facts_.clear();
  Invalidate();
}

void Timeline::Trim() {
  // Drops the oldest non-sticky fact, or the oldest fact when all are sticky, re-rendering after
  // each removal; at least one fact always stays, even when it alone is over the limit.
  while (TotalTokens() > max_tokens_ && facts_.size() >= 2) {
    auto victim = facts_.begin();
    for (auto it = facts_.begin(); it != facts_.end(); ++it) {
      if (!it->IsSticky()) {
        victim = it;
        break;
      }
    }
    facts_.erase(victim);
    Invalidate();
  }
}

void Timeline::Refresh() const {
  if (cached_) return;
  rendered_.clear();
  if (!facts_.empty()) {
    rendered_ = "[FACT TIMELINE]\n";
    for (const auto& f : facts_) {
      std::time_t t = std::chrono::system_clock::to_time_t(f.Timestamp);
      std::tm tm{};
      // Times are shown in the local time zone, hours and minutes only.
      localtime_r(&t, &tm);
      rendered_ += fmt::format("[{:02d}:{:02d}] {}: {}\n", tm.tm_hour, tm.tm_min, f.Type, f.Content);
    }
  }
  // An empty timeline costs 0 without asking the tokenizer.
  tokens_ = rendered_.empty() ? 0 : tok_.CountTokens(rendered_);
  cached_ = true;
}

std::string Timeline::Render() const {
  Refresh();
  return rendered_;
}

int64_t Timeline::TotalTokens() const {
  Refresh();
  return tokens_;
}

}  // namespace navri::memory::facts
