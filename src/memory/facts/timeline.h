#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "memory/facts/fact.h"
#include "tokenizer/tokenizer.h"

namespace navri::memory::facts {

// Facts of one conversation, oldest first, kept under a token limit.
class Timeline {
 public:
  Timeline(tokenizer::Tokenizer tok, int64_t max_tokens);

  // Appends in order, then trims to the limit.
  void Add(std::span<const Fact> facts);
  std::vector<Fact> Facts() const { return facts_; }
  size_t Len() const { return facts_.size(); }
  // "[FACT TIMELINE]" and one "[HH:MM] type: content" line per fact; "" when empty.
  std::string Render() const;
  // Tokens of Render(); 0 when empty.
  int64_t TotalTokens() const;

  int64_t MaxTokens() const { return max_tokens_; }
  void SetMaxTokens(int64_t n) { max_tokens_ = n; }
  void Clear();

 private:
  void Trim();
  void Invalidate() { cached_ = false; }
  void Refresh() const;

  tokenizer::Tokenizer tok_;
  int64_t max_tokens_;
  std::vector<Fact> facts_;
  // Render and count are asked for on every request; facts only change on Add.
  mutable bool cached_ = false;
  mutable std::string rendered_;
  mutable int64_t tokens_ = 0;
};

}  // namespace navri::memory::facts
