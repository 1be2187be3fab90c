#pragma once

#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "embedding/embedding.h"
#include "memory/search/keyword.h"

namespace navri::memory::search {

// 0 for vectors of different length or no length; otherwise the cosine, with
// negative values counted as 0.
double CosineSimilarity(std::span<const float> a, std::span<const float> b);

// Blends embedding similarity with the keyword ranking; falls back to the
// keyword ranking whenever the embeddings are unavailable. Vectors are kept
// per text for the retriever's life (one conversation), so a ranking embeds
// only what it has not seen: older exchanges do not change between requests.
class HybridRetriever : public Retriever, public Describer {
 public:
  HybridRetriever(std::shared_ptr<embedding::Provider> embedder, float vec_weight, float kw_weight);

  Result<std::vector<ScoredCandidate>> Rank(const Context& ctx, std::string_view query,
                                            std::span<const Candidate> candidates, int n) override;
  std::string Describe() const override;

  // Vectors kept; the cache is emptied when it passes kMaxCachedTexts.
  size_t CachedTexts() const { return cache_.size(); }
  static constexpr size_t kMaxCachedTexts = 4096;

 private:
  // One vector per text, from the cache or one Embed call for the rest;
  // empty when that call fails or brings no vector for the first text.
  std::vector<const embedding::Vector*> Vectors(const Context& ctx, const std::vector<std::string>& texts);

  KeywordRetriever keyword_;
  std::unordered_map<std::string, embedding::Vector> cache_;
  std::shared_ptr<embedding::Provider> embedder_;
  float vec_weight_;
  float kw_weight_;
};

// Weights whose sum is below 0.01 become 0.7 and 0.3.
std::unique_ptr<HybridRetriever> NewHybrid(std::shared_ptr<embedding::Provider> embedder, float vec_weight,
                                           float kw_weight);

}  // namespace navri::memory::search
