#include "memory/search/hybrid.h"

#include <fmt/format.h>

#include <cmath>
#include <exception>

namespace navri::memory::search {

double CosineSimilarity(std::span<const float> a, std::span<const float> b) {
  if (a.size() != b.size() || a.empty()) return 0;
  double dot = 0, na = 0, nb = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    dot += static_cast<double>(a[i]) * b[i];
    na += static_cast<double>(a[i]) * a[i];
    nb += static_cast<double>(b[i]) * b[i];
  }
  if (na * nb < 1e-20) return 0;
  double sim = dot / (std::sqrt(na) * std::sqrt(nb));
  return std::clamp(sim, 0.0, 1.0);
}

HybridRetriever::HybridRetriever(std::shared_ptr<embedding::Provider> embedder, float vecWeight, float kwWeight)
    : embedder_(std::move(embedder)), vecWeight_(vecWeight), kwWeight_(kwWeight) {}

std::unique_ptr<HybridRetriever> NewHybrid(std::shared_ptr<embedding::Provider> embedder, float vecWeight,
                                           float kwWeight) {
  if (vecWeight + kwWeight < 0.01f) {
    vecWeight = 0.7f;
    kwWeight = 0.3f;
  }
  return std::make_unique<HybridRetriever>(std::move(embedder), vecWeight, kwWeight);
}

Result<std::vector<ScoredCandidate>> HybridRetriever::Rank(const Context& ctx, std::string_view query,
                                                           std::span<const Candidate> candidates, int n) {
  size_t limit = n <= 0 ? 10 : static_cast<size_t>(n);
  auto keyword = keyword_.Score(query, candidates, n <= 0 ? 0 : 2 * n);
  auto finish = [&](std::vector<std::pair<size_t, double>>& entries) {
    if (entries.size() > limit) entries.resize(limit);
    std::vector<ScoredCandidate> out;
    out.reserve(entries.size());
    for (const auto& [i, score] : entries) out.push_back({candidates[i], score});
    return out;
  };

  // Embedding failures of any kind leave the keyword ranking.
  std::vector<embedding::Vector> vectors;
  if (embedder_) {
    std::vector<std::string> texts;
    texts.reserve(candidates.size() + 1);
    texts.emplace_back(query);
    for (const auto& c : candidates) texts.push_back(c.Compared());
    try {
      auto embedded = embedder_->Embed(ctx, texts);
      if (embedded) vectors = std::move(*embedded);
    } catch (const std::exception&) {
      vectors.clear();
    }
  }
  if (vectors.size() < 2 || vectors.front().empty()) return finish(keyword);

  const embedding::Vector& qv = vectors.front();
  size_t with_vector = std::min(candidates.size(), vectors.size() - 1);
  std::vector<double> sim(with_vector);
  for (size_t i = 0; i < with_vector; ++i) sim[i] = CosineSimilarity(qv, vectors[i + 1]);

  float divisor = 1;
  if (!keyword.empty() && keyword.front().second >= 0.000001) divisor = static_cast<float>(keyword.front().second);

  std::vector<std::pair<size_t, double>> scored;
  std::vector<bool> in_keyword(candidates.size(), false);
  for (const auto& [i, kw] : keyword) {
    in_keyword[i] = true;
    float v = i < with_vector ? static_cast<float>(sim[i]) : 0.0f;
    float s = vecWeight_ * v + (static_cast<float>(kw) / divisor) * kwWeight_;
    scored.emplace_back(i, s);
  }
  for (size_t i = 0; i < with_vector; ++i) {
    if (in_keyword[i]) continue;
    scored.emplace_back(i, vecWeight_ * static_cast<float>(sim[i]));
  }
  OrderByScore(scored);
  return finish(scored);
}

std::string HybridRetriever::Describe() const {
  int dim = embedder_ ? embedder_->Dimensions() : 0;
  std::string name = embedder_ ? embedder_->Name() : "none";
  if (dim != 0) {
    return fmt::format("HybridRetriever (embedding={} dim={}, vec_w={:.2f}, kw_w={:.2f})", name, dim, vecWeight_,
                       kwWeight_);
  }
  return fmt::format("HybridRetriever (keyword-only: embedding={} dim=0, vec_w={:.2f}, kw_w={:.2f})", name,
                     vecWeight_, kwWeight_);
}

}  // namespace navri::memory::search
