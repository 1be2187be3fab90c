#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace navri::memory::search {

struct Candidate {
  std::string ID;  // unique within one ranking
  std::string Content;
  std::string Summary;  // compared instead of Content when not empty

  const std::string& Compared() const { return Summary.empty() ? Content : Summary; }
};

struct ScoredCandidate {
  search::Candidate Candidate;
  double Score = 0;
};

// Orders candidates by relevance to a query: best first, at most n.
class Retriever {
 public:
  virtual ~Retriever() = default;
  virtual Result<std::vector<ScoredCandidate>> Rank(const Context& ctx, std::string_view query,
                                                    std::span<const Candidate> candidates, int n) = 0;
};

// One line naming a retriever and its settings.
class Describer {
 public:
  virtual ~Describer() = default;
  virtual std::string Describe() const = 0;
};

}  // namespace navri::memory::search
