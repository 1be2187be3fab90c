#pragma once

#include <memory>

#include "embedding/embedding.h"
#include "memory/search/keyword.h"

namespace navri::memory::search {

// 0 for vectors of different length or no length; otherwise the cosine, with
// negative values counted as 0.
double CosineSimilarity(std::span<const float> a, std::span<const float> b);

// Blends embedding similarity with the keyword ranking; falls back to the
// keyword ranking whenever the embeddings are unavailable.
class HybridRetriever : public Retriever, public Describer {
 public:
  HybridRetriever(std::shared_ptr<embedding::Provider> embedder, float vecWeight, float kwWeight);

  Result<std::vector<ScoredCandidate>> Rank(const Context& ctx, std::string_view query,
                                            std::span<const Candidate> candidates, int n) override;
  std::string Describe() const override;

 private:
  KeywordRetriever keyword_;
  std::shared_ptr<embedding::Provider> embedder_;
  float vecWeight_;
  float kwWeight_;
};

// Weights whose sum is below 0.01 become 0.7 and 0.3.
std::unique_ptr<HybridRetriever> NewHybrid(std::shared_ptr<embedding::Provider> embedder, float vecWeight,
                                           float kwWeight);

}  // namespace navri::memory::search
