#include "memory/search/hybrid.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <exception>
#include <unordered_set>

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

HybridRetriever::HybridRetriever(std::shared_ptr<embedding::Provider> embedder, float vec_weight, float kw_weight)
    : embedder_(std::move(embedder)), vec_weight_(vec_weight), kw_weight_(kw_weight) {}

std::unique_ptr<HybridRetriever> NewHybrid(std::shared_ptr<embedding::Provider> embedder, float vec_weight,
                                           float kw_weight) {
  if (vec_weight + kw_weight < 0.01f) {
    vec_weight = 0.7f;
    kw_weight = 0.3f;
  }
  return std::make_unique<HybridRetriever>(std::move(embedder), vec_weight, kw_weight);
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
  std::vector<const embedding::Vector*> vectors;
  if (embedder_) {
    std::vector<std::string> texts;
    texts.reserve(candidates.size() + 1);
    texts.emplace_back(query);
    for (const auto& c : candidates) texts.push_back(c.Compared());
    vectors = Vectors(ctx, texts);
  }
  size_t known = 0;
  for (size_t i = 1; i < vectors.size(); ++i) known += vectors[i] != nullptr ? 1 : 0;
  if (vectors.empty() || known == 0) return finish(keyword);

  const embedding::Vector& qv = *vectors.front();
  const size_t with_vector = candidates.size();
  std::vector<double> sim(with_vector, 0.0);
  std::vector<bool> has_vector(with_vector, false);
  for (size_t i = 0; i < with_vector; ++i) {
    if (const embedding::Vector* v = vectors[i + 1]) {
      sim[i] = CosineSimilarity(qv, *v);
      has_vector[i] = true;
    }
  }

  float divisor = 1;
  if (!keyword.empty() && keyword.front().second >= 0.000001) divisor = static_cast<float>(keyword.front().second);

  std::vector<std::pair<size_t, double>> scored;
  std::vector<bool> in_keyword(candidates.size(), false);
  for (const auto& [i, kw] : keyword) {
    in_keyword[i] = true;
    float v = has_vector[i] ? static_cast<float>(sim[i]) : 0.0f;
    float s = vec_weight_ * v + (static_cast<float>(kw) / divisor) * kw_weight_;
    scored.emplace_back(i, s);
  }
  for (size_t i = 0; i < with_vector; ++i) {
    if (in_keyword[i] || !has_vector[i]) continue;
    scored.emplace_back(i, vec_weight_ * static_cast<float>(sim[i]));
  }
  OrderByScore(scored);
  return finish(scored);
}

std::vector<const embedding::Vector*> HybridRetriever::Vectors(const Context& ctx,
                                                               const std::vector<std::string>& texts) {
  std::vector<std::string> missing;
  std::unordered_set<std::string_view> asked;
  for (const auto& t : texts) {
    if (!cache_.contains(t) && asked.insert(t).second) missing.push_back(t);
  }
  if (!missing.empty()) {
    if (cache_.size() + missing.size() > kMaxCachedTexts) cache_.clear();
    Result<std::vector<embedding::Vector>> embedded = Fail("embedding failed");
    try {
      embedded = embedder_->Embed(ctx, missing);
    } catch (const std::exception& e) {
      embedded = Fail(e.what());
    }
    if (!embedded) return {};
    for (size_t i = 0; i < missing.size() && i < embedded->size(); ++i) {
      if (!(*embedded)[i].empty()) cache_.emplace(missing[i], std::move((*embedded)[i]));
    }
  }
  std::vector<const embedding::Vector*> out;
  out.reserve(texts.size());
  for (const auto& t : texts) {
    auto it = cache_.find(t);
    out.push_back(it == cache_.end() ? nullptr : &it->second);
  }
  if (out.front() == nullptr) return {};
  return out;
}

std::string HybridRetriever::Describe() const {
  int dim = embedder_ ? embedder_->Dimensions() : 0;
  std::string name = embedder_ ? embedder_->Name() : "none";
  if (dim != 0) {
    return fmt::format("HybridRetriever (embedding={} dim={}, vec_w={:.2f}, kw_w={:.2f})", name, dim, vec_weight_,
                       kw_weight_);
  }
  return fmt::format("HybridRetriever (keyword-only: embedding={} dim=0, vec_w={:.2f}, kw_w={:.2f})", name,
                     vec_weight_, kw_weight_);
}

}  // namespace navri::memory::search
