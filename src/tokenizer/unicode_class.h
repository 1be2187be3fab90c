#pragma once

// Character classes of the o200k_base splitting rule.

#include <cstddef>
#include <cstdint>

namespace navri::tokenizer {

namespace cls {
inline constexpr uint8_t kUpper = 1;      // Lu Lt Lm Lo M
inline constexpr uint8_t kLower = 2;      // Ll Lm Lo M
inline constexpr uint8_t kNumber = 4;     // N
inline constexpr uint8_t kSpace = 8;      // White_Space
inline constexpr uint8_t kNewline = 16;   // \r \n
inline constexpr uint8_t kPrefix = 32;    // not \r \n, not a letter, not a number
inline constexpr uint8_t kPunct = 64;     // not white space, not a letter, not a number
inline constexpr uint8_t kTrailer = 128;  // \r \n /
}  // namespace cls

// Two-stage table of the class bits of every code point, packed next to the rank
// table from data/unicode_classes.txt (Unicode 16.0, independent of the system's
// libraries): block index by cp >> 8, then 256 bytes a block. Surrogates have 0.
struct ClassTable {
  static constexpr uint32_t kBlocks = 0x110000 >> 8;
  const uint16_t* stage1 = nullptr;
  const uint8_t* stage2 = nullptr;

  uint8_t Lookup(char32_t cp) const { return stage2[(size_t{stage1[cp >> 8]} << 8) | (cp & 0xFF)]; }
};

}  // namespace navri::tokenizer
