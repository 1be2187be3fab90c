#pragma once

// Layout of the packed rank table. tools/tokenizer/pack_table.cpp writes it at build
// time from data/o200k_base.tiktoken and data/unicode_classes.txt; the
// tokenizer reads it in place from the executable's read-only data, so loading
// costs nothing and every lookup is a probe into a ready table.

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace navri::tokenizer::table {

inline constexpr uint32_t kMagic = 0x4B54524E;  // "NRTK"
inline constexpr uint32_t kVersion = 5;
inline constexpr uint32_t kNoToken = 0xFFFFFFFF;
// Token ids fit in 18 bits; the hash tables pack them next to keys and tags.
inline constexpr int kTokenBits = 18;
inline constexpr uint32_t kTokenMask = (1u << kTokenBits) - 1;

// Every offset is in bytes from the start of the blob and 64-byte aligned.
struct Header {
  uint32_t magic;
  uint32_t version;
  uint32_t num_tokens;
  uint32_t max_token_len;
  // Per token: (offset into token_bytes << 8) | length.
  uint32_t token_info_off;
  uint32_t token_bytes_off;
  uint32_t token_bytes_size;
  // The token of each single byte.
  uint32_t byte_token_off;
  // 256 x 256: the token two single-byte tokens merge into, or kNoToken.
  uint32_t byte_pair_off;
  // Open-addressed table, token bytes -> id, of Slot records (below).
  uint32_t bytes_slots_off;
  uint32_t bytes_slots_mask;
  // Bloom filter over the token bytes: 2^filter_bits_log2 bits, three per token, all
  // in one 64-bit word (FilterWord, FilterMask). Most merge candidates are not
  // tokens; the filter is small enough to stay in cache and answers them with one
  // read, without touching the big table.
  uint32_t filter_off;
  uint32_t filter_bits_log2;
  // Character classes of the splitting rule (unicode_class.h): uint16 block index
  // per 256 code points, then the distinct 256-byte blocks.
  uint32_t class_stage1_off;
  uint32_t class_stage2_off;
  uint32_t class_stage2_size;
  uint32_t total_size;
};

inline uint64_t Read64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}
inline uint64_t Read32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

__extension__ typedef unsigned __int128 U128;

inline uint64_t Mix(uint64_t a, uint64_t b) {
  U128 r = static_cast<U128>(a) * b;
  return static_cast<uint64_t>(r) ^ static_cast<uint64_t>(r >> 64);
}

inline constexpr uint64_t kSeed0 = 0xa0761d6478bd642full;
inline constexpr uint64_t kSeed1 = 0xe7037ed1a0b428dbull;
inline constexpr uint64_t kSeed2 = 0x8ebc6af09c88c6e3ull;

// The first kInlineKey bytes of a byte string, zero-padded, as two words. Reads
// only inside [p, p + n): shorter strings are put together from overlapping loads.
inline constexpr size_t kInlineKey = 12;
struct Key {
  uint64_t lo;
  uint32_t hi;
};
inline Key LoadKey(const uint8_t* p, size_t n) {
  if (n >= 8) {
    uint64_t lo = Read64(p);
    if (n >= 12) return {lo, static_cast<uint32_t>(Read32(p + 8))};
    if (n == 8) return {lo, 0};
    return {lo, static_cast<uint32_t>(Read32(p + n - 4) >> (8 * (12 - n)))};
  }
  if (n >= 4) return {Read32(p) | (Read32(p + n - 4) << (8 * (n - 4))), 0};
  if (n == 0) return {0, 0};
  return {p[0] | (uint64_t{p[n >> 1]} << (8 * (n >> 1))) | (uint64_t{p[n - 1]} << (8 * (n - 1))), 0};
}

// One entry of the token table: a token's first kInlineKey bytes, and
// (length << kTokenBits) | id; meta 0 marks an empty slot. A probe that finds the
// key has the answer in the same cache line; only tokens longer than the inline
// key compare their remaining bytes elsewhere.
struct Slot {
  uint64_t lo;
  uint32_t hi;
  uint32_t meta;
};
static_assert(sizeof(Slot) == 16);

// The filter word of a hash and the bits it must have set; the table's slot index
// uses the hash's low bits, the word its high ones.
inline uint64_t FilterWord(uint64_t hash, uint32_t bits_log2) { return hash >> (64 + 6 - bits_log2); }
inline uint64_t FilterMask(uint64_t hash) {
  return (uint64_t{1} << ((hash >> 20) & 63)) | (uint64_t{1} << ((hash >> 26) & 63)) |
         (uint64_t{1} << ((hash >> 32) & 63));
}

// The hash of a string of n <= kInlineKey bytes from its key.
inline uint64_t HashKey(Key k, size_t n) { return Mix(k.lo ^ kSeed1, k.hi ^ (uint64_t{n} << 32) ^ kSeed2); }

// A fast hash of a short byte string; reads only inside [p, p + n).
inline uint64_t HashBytes(const uint8_t* p, size_t n) {
  uint64_t a = 0;
  uint64_t b = 0;
  uint64_t seed = kSeed0;
  if (n <= kInlineKey) return HashKey(LoadKey(p, n), n);
  if (n <= 16) {
    a = Read64(p);
    b = Read64(p + n - 8);
  } else {
    size_t i = n;
    while (i > 16) {
      seed = Mix(Read64(p) ^ kSeed1, Read64(p + 8) ^ seed);
      p += 16;
      i -= 16;
    }
    a = Read64(p + i - 16);
    b = Read64(p + i - 8);
  }
  return Mix(kSeed1 ^ n, Mix(a ^ kSeed1, b ^ seed ^ kSeed2));
}

}  // namespace navri::tokenizer::table
