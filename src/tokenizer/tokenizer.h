#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "provider/provider.h"
#include "tokenizer/encoder.h"

namespace navri::tokenizer {

// Appended by TruncateText to a text it cut.
inline constexpr std::string_view kTruncationMarker = "\n[output truncated]";

// Counts tokens of one encoding. Immutable: one Tokenizer (or copies of it, which
// are cheap) may be used from any number of threads at once without locking.
// Special-token texts such as "<|endoftext|>" are counted as ordinary text.
//
// Long texts look at ctx every 16 KiB or so and stop soon after it is done. A
// count cut short that way is an upper bound (bytes not reached count one token
// each), so the caller must check ctx before keeping it; a cut-short truncation
// is a shorter cut, still within the budget.
class Tokenizer {
 public:
  int64_t CountTokens(std::string_view text, const Context& ctx = Context::Background()) const;
  // Per message: its content + 4, and per tool call its name + arguments + 4.
  int64_t CountMessagesTokens(std::span<const provider::Message> messages,
                              const Context& ctx = Context::Background()) const;
  // Per definition: name + description + parameters + 8.
  int64_t CountToolDefsTokens(std::span<const provider::ToolDefinition> definitions,
                              const Context& ctx = Context::Background()) const;
  // text when maxTokens <= 0 or it has at most maxTokens tokens; otherwise the bytes
  // of its first maxTokens tokens (which may end inside a UTF-8 character) followed
  // by kTruncationMarker. Pieces after the cut are never looked at.
  std::string TruncateText(std::string_view text, int64_t max_tokens,
                           const Context& ctx = Context::Background()) const;

  std::vector<uint32_t> Encode(std::string_view text) const;
  // The bytes of the tokens, concatenated; ids outside the table are skipped.
  std::string Decode(std::span<const uint32_t> tokens) const;

  const Encoder& encoder() const { return enc_; }

 private:
  friend Result<Tokenizer> New(std::string_view encoding);
  explicit Tokenizer(Encoder enc) : enc_(enc) {}

  Encoder enc_;
};

// The tokenizer of a named encoding; only "o200k_base" is built in. Fails with
// `tokenizer init "<name>": <cause>`.
Result<Tokenizer> New(std::string_view encoding);

}  // namespace navri::tokenizer
