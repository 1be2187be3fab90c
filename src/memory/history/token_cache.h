#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

#include "provider/provider.h"
#include "tokenizer/tokenizer.h"

namespace navri::memory::history {

// Token counts remembered per text: a conversation is measured before every
// request, and most of its texts were measured the time before. Counts are
// exactly those of the tokenizer; the cache is dropped when it grows large.
class TokenCache {
 public:
  explicit TokenCache(tokenizer::Tokenizer tok) : tok_(tok) {}

  int64_t Count(std::string_view text);
  // The tokenizer's message estimate: content + 4, per call name + arguments + 4.
  int64_t Messages(std::span<const provider::Message> messages);
  // The same for one message.
  int64_t Message(const provider::Message& m);
  // The builder's estimate: Message() plus the reasoning when there is any.
  int64_t Estimated(std::span<const provider::Message> messages);
  int64_t ToolDefs(std::span<const provider::ToolDefinition> defs);

  const tokenizer::Tokenizer& tokenizer() const { return tok_; }

 private:
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  static constexpr size_t kMaxBytes = 16u << 20;

  tokenizer::Tokenizer tok_;
  std::unordered_map<std::string, int64_t, Hash, std::equal_to<>> counts_;
  size_t bytes_ = 0;
};

}  // namespace navri::memory::history
