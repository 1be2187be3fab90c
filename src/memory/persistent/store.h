#pragma once

#include <chrono>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace navri::memory::persistent {

// The categories that carry meaning; the store itself takes any text.
inline constexpr std::string_view kPreference = "preference";
inline constexpr std::string_view kConvention = "convention";
inline constexpr std::string_view kFact = "fact";
inline constexpr std::string_view kDecision = "decision";

using TimePoint = std::chrono::system_clock::time_point;

// One remembered fact.
struct Memory {
  std::string ID;         // a random UUID when added without one
  std::string Content;
  std::string Category;
  TimePoint CreatedAt{};  // now, when added without one
  std::string SessionID;
  std::vector<std::string> Tags;

  bool operator==(const Memory&) const = default;
};

// Facts kept across runs in one JSON file per project. Every change is saved
// at once; readers and writers may share one store across threads.
class Store {
 public:
  explicit Store(std::string path) : path_(std::move(path)) {}

  // Adds m, or replaces in place the first memory of the same category whose
  // content overlaps m's by more than 0.7, then saves. The change stays in
  // memory even when saving fails.
  Result<void> Add(Memory m);
  // Removes the first memory with this identifier and saves.
  Result<void> Remove(const std::string& id);
  Result<void> Clear();
  std::vector<Memory> List() const;
  size_t Len() const;
  // At most limit memories, best first: word overlap with the query plus a
  // recency and a category bonus; the newest when the query has no words.
  std::vector<Memory> Retrieve(std::string_view query, int limit) const;

  const std::string& path() const { return path_; }

 private:
  friend Result<std::shared_ptr<Store>> NewStore(const std::string& path);
  struct Entry {
    Memory m;
    std::vector<std::string> content_words;  // for near-duplicates
    std::vector<std::string> words;          // content and tags, for retrieval
  };
  static Entry MakeEntry(Memory m);
  Result<void> Load();
  Result<void> Save() const;  // under the write lock

  mutable std::shared_mutex mu_;
  std::string path_;
  std::vector<Entry> memories_;
  bool null_list_ = true;  // never filled or cleared: written as null
};

// Opens the store at path; a missing file is an empty store.
Result<std::shared_ptr<Store>> NewStore(const std::string& path);

// The distinct words of a text: lower-cased runs of a-z, 0-9 and Cyrillic,
// two bytes or longer, in order of first appearance.
std::vector<std::string> Words(std::string_view text);
// Jaccard index of two lists of distinct words; 0 when either is empty.
double Overlap(const std::vector<std::string>& a, const std::vector<std::string>& b);

// RFC 3339 with fractional seconds (trailing zeros dropped) and the local zone offset.
std::string FormatTime(TimePoint t);
Result<TimePoint> ParseTime(std::string_view s);

}  // namespace navri::memory::persistent
