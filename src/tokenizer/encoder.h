#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "tokenizer/rank_table.h"
#include "tokenizer/unicode_class.h"

namespace navri::tokenizer {

// A byte-pair encoder over a packed rank table (rank_table.h). It only reads the
// table, so one Encoder may be used from any number of threads at once; copies are
// cheap (a handful of pointers).
class Encoder {
 public:
  // The o200k_base tables linked into the executable; fails when they are damaged.
  static Result<Encoder> O200kBase();
  // An encoder over a packed blob that outlives it; checks the layout first.
  static Result<Encoder> FromBlob(const uint8_t* blob, size_t size);

  // Pieces up to this many bytes merge in arrays on the stack; longer ones are
  // worked on in windows (LongPiece) or, rarely, merged whole in O(n log n).
  static constexpr size_t kShortPiece = 128;
  // How often long work looks at its context: every this many bytes of text.
  static constexpr size_t kCheckEvery = size_t{1} << 14;

  // The number of tokens of text, every special-token text counted as plain text.
  // Stops early once ctx is done; the result is then an upper bound (each byte not
  // yet counted counts as one token), never to be kept as the text's count.
  int64_t Count(std::string_view text, const Context& ctx = Context::Background()) const;
  // Appends the token ids of text to out.
  void Encode(std::string_view text, std::vector<uint32_t>& out) const;

  // Token ids of one piece (as the pre-tokenizer cut it), and their number. A long
  // piece is worked on in windows and checks ctx as it goes; false when ctx ended
  // the work (out then holds an unfinished encoding, the count is unset).
  bool EncodePiece(const uint8_t* p, size_t n, std::vector<uint32_t>& out,
                   const Context& ctx = Context::Background()) const;
  bool CountPiece(const uint8_t* p, size_t n, size_t& count, const Context& ctx = Context::Background()) const;
  // The first max_tokens token ids of one piece, appended to out, and the number of
  // all its tokens; for cutting a huge piece without keeping all its ids.
  bool EncodePrefix(const uint8_t* p, size_t n, size_t max_tokens, std::vector<uint32_t>& out, size_t& count,
                    const Context& ctx = Context::Background()) const;

  // The bytes a token stands for; empty for an id outside the table.
  std::string_view TokenBytes(uint32_t token) const;
  uint32_t NumTokens() const { return num_tokens_; }
  const ClassTable& Classes() const { return classes_; }
  // Bytes of lookup tables, all read-only data of the executable.
  size_t TableBytes() const { return table_bytes_; }

 private:
  friend class LongPiece;
  friend class ShortMerge;
  friend class StepMemo;
  Encoder() = default;

  uint32_t Lookup(const uint8_t* p, size_t n, uint64_t hash) const;
  uint32_t Lookup(const uint8_t* p, size_t n) const { return Lookup(p, n, table::HashBytes(p, n)); }
  // The token two neighbouring parts merge into: the token of their bytes
  // together, [p + begin, p + end), as the byte-pair rule ranks merges.
  // Short candidates, most of them, are looked up here without a call.
  uint32_t Merge(const uint8_t* p, size_t begin, size_t end) const {
    const size_t n = end - begin;
    if (n > table::kInlineKey) return n > max_token_len_ ? table::kNoToken : Lookup(p + begin, n);
    const table::Key k = table::LoadKey(p + begin, n);
    const uint64_t h = table::HashKey(k, n);
    if (!MayBeToken(h)) return table::kNoToken;
    const uint32_t len = static_cast<uint32_t>(n) << table::kTokenBits;
    for (uint32_t i = static_cast<uint32_t>(h) & bytes_mask_;; i = (i + 1) & bytes_mask_) {
      const table::Slot& slot = bytes_slots_[i];
      if (slot.meta == 0) return table::kNoToken;
      if ((slot.meta & ~table::kTokenMask) == len && slot.lo == k.lo && slot.hi == k.hi) {
        return slot.meta & table::kTokenMask;
      }
    }
  }
  bool MayBeToken(uint64_t h) const {
    const uint64_t m = table::FilterMask(h);
    return (filter_[table::FilterWord(h, filter_log2_)] & m) == m;
  }
  // Merged ids are 18-bit everywhere else; anything larger here means no merge.
  uint32_t BytePair(uint8_t a, uint8_t b) const {
    uint32_t v = byte_pair_[(size_t{a} << 8) | b];
    return v <= table::kTokenMask ? v : table::kNoToken;
  }
  // Merges by rank; leaves the surviving tokens in the first (return value) slots of out.
  size_t MergeShort(const uint8_t* p, size_t n, uint32_t* out) const;
  size_t MergeLong(const uint8_t* p, size_t n, std::vector<uint32_t>* out) const;
  // A piece of at least three bytes that is not a token of its own.
  bool CountMerged(const uint8_t* p, size_t n, size_t& count, const Context& ctx) const;
  // Any piece, without windows: the single token, MergeShort or MergeLong.
  void EncodeWhole(const uint8_t* p, size_t n, std::vector<uint32_t>& out) const;
  // Whether a and b, side by side, stay two tokens: [a, b] is then the encoding of
  // their bytes together.
  bool Compatible(uint32_t a, uint32_t b) const;

  const uint32_t* token_info_ = nullptr;
  const uint8_t* token_bytes_ = nullptr;
  const uint32_t* byte_token_ = nullptr;
  const uint32_t* byte_pair_ = nullptr;
  const table::Slot* bytes_slots_ = nullptr;
  uint32_t bytes_mask_ = 0;
  const uint64_t* filter_ = nullptr;
  uint32_t filter_log2_ = 0;
  uint32_t num_tokens_ = 0;
  uint32_t max_token_len_ = 0;
  size_t table_bytes_ = 0;
  ClassTable classes_;
};

}  // namespace navri::tokenizer
