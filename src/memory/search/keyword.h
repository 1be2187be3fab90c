#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "memory/search/retriever.h"

namespace navri::memory::search {

// The stop words every keyword ranking uses.
std::span<const std::string_view> StopWords();

// Sorted, duplicate-free sets of the words a text is compared by.
std::vector<std::string> KeywordTokens(std::string_view text);
std::vector<std::string> FileNames(std::string_view text);
std::vector<std::string> Identifiers(std::string_view text);

// Word-set overlap (Jaccard) plus bonuses for shared file names and identifiers.
// The word sets of candidate texts are remembered between rankings (the same
// older exchanges are ranked before every request); the scores are exactly
// those computed from scratch. Safe to share between tasks.
class KeywordRetriever : public Retriever, public Describer {
 public:
  KeywordRetriever();
  ~KeywordRetriever() override;

  Result<std::vector<ScoredCandidate>> Rank(const Context& ctx, std::string_view query,
                                            std::span<const Candidate> candidates, int n) override;
  std::string Describe() const override;

  // (candidate position, score) of every candidate that scores above 0, best
  // first, at most n (10 when n <= 0).
  std::vector<std::pair<size_t, double>> Score(std::string_view query, std::span<const Candidate> candidates,
                                               int n) const;

 private:
  struct Index;
  std::unique_ptr<Index> index_;
};

// The ranking order: each position takes, in turn, any later entry with a
// strictly greater score.
void OrderByScore(std::vector<std::pair<size_t, double>>& entries);

}  // namespace navri::memory::search
