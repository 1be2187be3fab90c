#include "memory/search/keyword.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <mutex>
#include <unordered_map>

#include "base/text.h"

namespace navri::memory::search {

namespace {

constexpr std::array<std::string_view, 36> kStopWords = {
    "и",   "в",  "на",  "с",   "по",   "для", "от",  "до",     "к",      "из",     "за",     "при",
    "о",   "об", "the", "a",   "an",   "and", "or",  "but",    "in",     "on",     "at",     "to",
    "for", "of", "with", "by", "сделай", "покажи", "открой", "проверь", "исправь", "добавь", "удали", "создай"};

std::string Lower(std::string_view s) {
  bool ascii = std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  if (!ascii) return text::ToLower(s);
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return out;
}

bool IsStopWord(std::string_view w) { return std::find(kStopWords.begin(), kStopWords.end(), w) != kStopWords.end(); }

bool IsWordChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}
bool IsPathChar(char c) { return IsWordChar(c) || c == '-' || c == '.' || c == '/'; }

bool IsKnownExtension(std::string_view ext) {
  static constexpr std::array<std::string_view, 12> kExts = {"go", "ts", "tsx", "js",  "jsx",  "py",
                                                              "rs", "md", "json", "yaml", "yml", "toml"};
  return std::find(kExts.begin(), kExts.end(), ext) != kExts.end();
}

void SortUnique(std::vector<std::string>& v) {
  std::sort(v.begin(), v.end());
  v.erase(std::unique(v.begin(), v.end()), v.end());
}

template <class T>
size_t IntersectionSize(const std::vector<T>& a, const std::vector<T>& b) {
  size_t n = 0;
  auto i = a.begin();
  auto j = b.begin();
  while (i != a.end() && j != b.end()) {
    if (*i < *j) {
      ++i;
    } else if (*j < *i) {
      ++j;
    } else {
      ++n;
      ++i;
      ++j;
    }
  }
  return n;
}

struct StringHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

}  // namespace

std::span<const std::string_view> StopWords() { return kStopWords; }

std::vector<std::string> KeywordTokens(std::string_view text) {
  std::vector<std::string> out;
  auto is_sep = [](char c) {
    return c == '\t' || c == '\n' || c == ' ' || c == '(' || c == ')' || c == ',' || c == '[' || c == ']' || c == '.';
  };
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && is_sep(text[i])) ++i;
    size_t start = i;
    while (i < text.size() && !is_sep(text[i])) ++i;
    std::string_view field = text.substr(start, i - start);
    while (!field.empty() && (field.front() == '-' || field.front() == '_')) field.remove_prefix(1);
    while (!field.empty() && (field.back() == '-' || field.back() == '_')) field.remove_suffix(1);
    if (field.size() <= 1) continue;
    std::string w = Lower(field);
    if (!IsStopWord(w)) out.push_back(std::move(w));
  }
  SortUnique(out);
  return out;
}

// Matches of [\w\-./]+\.(go|ts|...)\b, leftmost first, the path part greedy.
std::vector<std::string> FileNames(std::string_view text) {
  std::vector<std::string> out;
  size_t pos = 0;
  while (pos < text.size()) {
    if (!IsPathChar(text[pos])) {
      ++pos;
      continue;
    }
    size_t end = pos;
    while (end < text.size() && IsPathChar(text[end])) ++end;
    // The greedy path part prefers the last dot whose extension ends at a word boundary.
    size_t match_end = 0;
    for (size_t d = end; d-- > pos + 1;) {
      if (text[d] != '.') continue;
      size_t e = d + 1;
      while (e < end && IsWordChar(text[e])) ++e;
      if (IsKnownExtension(text.substr(d + 1, e - d - 1))) {
        match_end = e;
        break;
      }
    }
    if (match_end == 0) {
      pos = end;
      continue;
    }
    out.push_back(Lower(text.substr(pos, match_end - pos)));
    pos = match_end;
  }
  SortUnique(out);
  return out;
}

std::vector<std::string> Identifiers(std::string_view text) {
  std::vector<std::string> out;
  for (std::string_view f : text::Fields(text)) {
    if (f.size() <= 2) continue;
    bool ident = !(f[0] >= '0' && f[0] <= '9') && std::all_of(f.begin(), f.end(), IsWordChar);
    if (ident || f.find('.') != std::string_view::npos) out.push_back(Lower(f));
  }
  SortUnique(out);
  return out;
}

void OrderByScore(std::vector<std::pair<size_t, double>>& entries) {
  for (size_t i = 0; i < entries.size(); ++i) {
    for (size_t j = i + 1; j < entries.size(); ++j) {
      if (entries[j].second > entries[i].second) std::swap(entries[i], entries[j]);
    }
  }
}

// Word sets as sorted numbers: a word gets its number the first time it is seen.
struct KeywordRetriever::Index {
  struct Sets {
    std::vector<uint32_t> tokens, files, idents;
  };
  static constexpr size_t kMaxBytes = 8u << 20;

  std::mutex mu;
  std::unordered_map<std::string, uint32_t, StringHash, std::equal_to<>> words;
  std::unordered_map<std::string, Sets, StringHash, std::equal_to<>> texts;
  size_t bytes = 0;

  std::vector<uint32_t> Number(const std::vector<std::string>& set) {
    std::vector<uint32_t> out;
    out.reserve(set.size());
    for (const auto& w : set) {
      auto it = words.find(w);
      if (it == words.end()) it = words.emplace(w, static_cast<uint32_t>(words.size())).first;
      out.push_back(it->second);
    }
    std::sort(out.begin(), out.end());
    return out;
  }
  Sets Make(std::string_view text) {
    return Sets{Number(KeywordTokens(text)), Number(FileNames(text)), Number(Identifiers(text))};
  }
  // Drops everything when the texts of this ranking would outgrow the bound,
  // so that numbers never change in the middle of a ranking.
  void Prepare(std::span<const Candidate> candidates) {
    size_t need = 0;
    for (const auto& c : candidates) {
      if (!texts.contains(std::string_view(c.Compared()))) need += c.Compared().size();
    }
    if (bytes + need > kMaxBytes) {
      texts.clear();
      words.clear();
      bytes = 0;
    }
  }
  const Sets& Get(std::string_view text) {
    if (auto it = texts.find(text); it != texts.end()) return it->second;
    bytes += text.size();
    return texts.emplace(std::string(text), Make(text)).first->second;
  }
};

KeywordRetriever::KeywordRetriever() : index_(std::make_unique<Index>()) {}
KeywordRetriever::~KeywordRetriever() = default;

std::vector<std::pair<size_t, double>> KeywordRetriever::Score(std::string_view query,
                                                               std::span<const Candidate> candidates, int n) const {
  std::vector<std::pair<size_t, double>> scored;
  std::lock_guard lock(index_->mu);
  index_->Prepare(candidates);
  Index::Sets q = index_->Make(query);
  if (q.tokens.empty()) return scored;
  for (size_t i = 0; i < candidates.size(); ++i) {
    const std::string& text = candidates[i].Compared();
    if (text.empty()) continue;
    const Index::Sets& c = index_->Get(text);
    double inter = static_cast<double>(IntersectionSize(q.tokens, c.tokens));
    double uni = static_cast<double>(q.tokens.size() + c.tokens.size()) - inter;
    double score = uni == 0 ? 0 : inter / uni;
    score += 0.3 * static_cast<double>(IntersectionSize(q.files, c.files));
    score += 0.2 * static_cast<double>(IntersectionSize(q.idents, c.idents));
    if (score > 0) scored.emplace_back(i, score);
  }
  OrderByScore(scored);
  size_t limit = n <= 0 ? 10 : static_cast<size_t>(n);
  if (scored.size() > limit) scored.resize(limit);
  return scored;
}

Result<std::vector<ScoredCandidate>> KeywordRetriever::Rank(const Context& /*ctx*/, std::string_view query,
                                                            std::span<const Candidate> candidates, int n) {
  std::vector<ScoredCandidate> out;
  for (const auto& [i, score] : Score(query, candidates, n)) out.push_back({candidates[i], score});
  return out;
}

std::string KeywordRetriever::Describe() const {
  return "KeywordRetriever (Jaccard + file/function bonus, no embedding)";
}

}  // namespace navri::memory::search
