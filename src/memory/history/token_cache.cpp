#include "memory/history/token_cache.h"

namespace navri::memory::history {

int64_t TokenCache::Count(std::string_view text) {
  if (text.empty()) return 0;
  if (auto it = counts_.find(text); it != counts_.end()) return it->second;
  int64_t n = tok_.CountTokens(text);
  if (text.size() > kMaxBytes / 4) return n;  // not worth keeping a copy of
  if (bytes_ + text.size() > kMaxBytes) {
    counts_.clear();
    bytes_ = 0;
  }
  counts_.emplace(std::string(text), n);
  bytes_ += text.size();
  return n;
}

int64_t TokenCache::Message(const provider::Message& m) {
  int64_t total = Count(m.Content) + 4;
  for (const auto& c : m.ToolCalls) total += Count(c.Name) + Count(c.Arguments) + 4;
  return total;
}

int64_t TokenCache::Messages(std::span<const provider::Message> messages) {
  int64_t total = 0;
  for (const auto& m : messages) total += Message(m);
  return total;
}

int64_t TokenCache::Estimated(std::span<const provider::Message> messages) {
  int64_t total = 0;
  for (const auto& m : messages) total += Message(m) + Count(m.Reasoning);
  return total;
}

int64_t TokenCache::ToolDefs(std::span<const provider::ToolDefinition> defs) {
  int64_t total = 0;
  for (const auto& d : defs) total += Count(d.Name) + Count(d.Description) + Count(d.Parameters) + 8;
  return total;
}

}  // namespace navri::memory::history
