#include "tokenizer/encoder.h"

#include <algorithm>
#include <cstring>
#include <functional>

#include "tokenizer/pretokenizer.h"

extern "C" const uint8_t navri_o200k_base_table[];
extern "C" const uint8_t navri_o200k_base_table_end[];

namespace navri::tokenizer {

namespace {

using table::kNoToken;

// Pieces up to this many bytes merge by scanning a small array; longer ones
// (runs of one letter, long white space) use a heap so they stay O(n log n).
constexpr size_t kShortPiece = 64;

bool Within(uint32_t off, uint64_t len, size_t size) { return off % 64 == 0 && off + len <= size; }

}  // namespace

Result<Encoder> Encoder::O200kBase() {
  return FromBlob(navri_o200k_base_table,
                  static_cast<size_t>(navri_o200k_base_table_end - navri_o200k_base_table));
}

Result<Encoder> Encoder::FromBlob(const uint8_t* blob, size_t size) {
  table::Header h;
  if (size < sizeof h) return Fail("rank table is truncated");
  std::memcpy(&h, blob, sizeof h);
  if (h.magic != table::kMagic || h.version != table::kVersion) return Fail("rank table has an unknown format");
  auto pow2 = [](uint32_t mask) { return (uint64_t{mask} & (uint64_t{mask} + 1)) == 0; };
  if (h.total_size > size || h.num_tokens < 256 || h.num_tokens > table::kTokenMask ||
      !Within(h.token_info_off, uint64_t{h.num_tokens} * 4, size) ||
      !Within(h.token_bytes_off, h.token_bytes_size, size) || !Within(h.byte_token_off, 256 * 4, size) ||
      !Within(h.byte_pair_off, 65536 * 4, size) || !pow2(h.bytes_slots_mask) ||
      !Within(h.bytes_slots_off, (uint64_t{h.bytes_slots_mask} + 1) * 4, size) || !pow2(h.pair_slots_mask) ||
      !Within(h.pair_slots_off, (uint64_t{h.pair_slots_mask} + 1) * 8, size)) {
    return Fail("rank table is damaged");
  }
  Encoder e;
  e.token_info_ = reinterpret_cast<const uint32_t*>(blob + h.token_info_off);
  e.token_bytes_ = blob + h.token_bytes_off;
  e.byte_token_ = reinterpret_cast<const uint32_t*>(blob + h.byte_token_off);
  e.byte_pair_ = reinterpret_cast<const uint32_t*>(blob + h.byte_pair_off);
  e.bytes_slots_ = reinterpret_cast<const uint32_t*>(blob + h.bytes_slots_off);
  e.pair_slots_ = reinterpret_cast<const uint64_t*>(blob + h.pair_slots_off);
  e.bytes_mask_ = h.bytes_slots_mask;
  e.pair_mask_ = h.pair_slots_mask;
  e.num_tokens_ = h.num_tokens;
  e.max_token_len_ = h.max_token_len;
  e.table_bytes_ = h.total_size;
  return e;
}

std::string_view Encoder::TokenBytes(uint32_t token) const {
  if (token >= num_tokens_) return {};
  uint32_t info = token_info_[token];
  return {reinterpret_cast<const char*>(token_bytes_ + (info >> 8)), info & 0xFF};
}

uint32_t Encoder::Lookup(const uint8_t* p, size_t n) const {
  if (n > max_token_len_) return kNoToken;
  uint64_t h = table::HashBytes(p, n);
  uint32_t tag = table::BytesTag(h);
  for (uint32_t i = static_cast<uint32_t>(h) & bytes_mask_;; i = (i + 1) & bytes_mask_) {
    uint32_t slot = bytes_slots_[i];
    if (slot == 0) return kNoToken;
    if ((slot >> table::kTokenBits) != tag) continue;
    uint32_t id = slot & table::kTokenMask;
    uint32_t info = token_info_[id];
    if ((info & 0xFF) == n && std::memcmp(token_bytes_ + (info >> 8), p, n) == 0) return id;
  }
}

uint32_t Encoder::Merge(uint32_t left, uint32_t right) const {
  uint64_t key = table::PairKey(left, right);
  for (uint32_t i = static_cast<uint32_t>(table::HashPair(key)) & pair_mask_;; i = (i + 1) & pair_mask_) {
    uint64_t slot = pair_slots_[i];
    if (slot == table::kEmptyPair) return kNoToken;
    if ((slot & table::kPairKeyMask) == key) return static_cast<uint32_t>(slot >> 36);
  }
}

// Repeatedly merges the adjacent pair whose merged token has the lowest rank (the
// leftmost one on ties) until no pair merges.
size_t Encoder::MergeShort(const uint8_t* p, size_t n, uint32_t* tok) const {
  uint32_t rank[kShortPiece];
  for (size_t i = 0; i < n; ++i) tok[i] = byte_token_[p[i]];
  for (size_t i = 0; i + 1 < n; ++i) rank[i] = BytePair(p[i], p[i + 1]);
  rank[n - 1] = kNoToken;
  while (n > 1) {
    size_t best = 0;
    uint32_t best_rank = rank[0];
    for (size_t i = 1; i + 1 < n; ++i) {
      if (rank[i] < best_rank) {
        best_rank = rank[i];
        best = i;
      }
    }
    if (best_rank == kNoToken) break;
    tok[best] = best_rank;
    std::memmove(tok + best + 1, tok + best + 2, (n - best - 2) * sizeof(uint32_t));
    std::memmove(rank + best + 1, rank + best + 2, (n - best - 2) * sizeof(uint32_t));
    --n;
    rank[best] = best + 1 < n ? Merge(tok[best], tok[best + 1]) : kNoToken;
    if (best > 0) rank[best - 1] = Merge(tok[best - 1], tok[best]);
  }
  return n;
}

size_t Encoder::MergeLong(const uint8_t* p, size_t n, std::vector<uint32_t>* out) const {
  // Parts form a linked list; a min-heap keyed by (rank, position) holds candidate
  // merges, and entries whose part has since changed are skipped when they surface.
  std::vector<uint32_t> tok(n), rank(n), next(n), prev(n);
  std::vector<uint64_t> heap;
  heap.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    tok[i] = byte_token_[p[i]];
    next[i] = static_cast<uint32_t>(i + 1);
    prev[i] = static_cast<uint32_t>(i - 1);
    rank[i] = i + 1 < n ? BytePair(p[i], p[i + 1]) : kNoToken;
    if (rank[i] != kNoToken) heap.push_back((uint64_t{rank[i]} << 32) | i);
  }
  auto later = std::greater<uint64_t>();
  std::make_heap(heap.begin(), heap.end(), later);
  auto push = [&](uint32_t r, uint32_t i) {
    heap.push_back((uint64_t{r} << 32) | i);
    std::push_heap(heap.begin(), heap.end(), later);
  };
  size_t count = n;
  while (!heap.empty()) {
    std::pop_heap(heap.begin(), heap.end(), later);
    uint64_t top = heap.back();
    heap.pop_back();
    uint32_t r = static_cast<uint32_t>(top >> 32);
    uint32_t i = static_cast<uint32_t>(top);
    if (rank[i] != r) continue;
    uint32_t j = next[i];
    uint32_t k = next[j];
    tok[i] = r;
    rank[j] = kNoToken;
    next[i] = k;
    if (k < n) prev[k] = i;
    --count;
    rank[i] = k < n ? Merge(r, tok[k]) : kNoToken;
    if (rank[i] != kNoToken) push(rank[i], i);
    if (i > 0) {
      uint32_t h = prev[i];
      rank[h] = Merge(tok[h], r);
      if (rank[h] != kNoToken) push(rank[h], h);
    }
  }
  if (out != nullptr) {
    for (uint32_t i = 0; i < n; i = next[i]) out->push_back(tok[i]);
  }
  return count;
}

size_t Encoder::CountPiece(const uint8_t* p, size_t n) const {
  if (n <= 1) return n;
  if (n == 2) return BytePair(p[0], p[1]) != kNoToken ? 1 : 2;
  if (Lookup(p, n) != kNoToken) return 1;
  if (n <= kShortPiece) {
    uint32_t tok[kShortPiece];
    return MergeShort(p, n, tok);
  }
  return MergeLong(p, n, nullptr);
}

void Encoder::EncodePiece(const uint8_t* p, size_t n, std::vector<uint32_t>& out) const {
  if (n == 0) return;
  if (uint32_t id = n == 1 ? byte_token_[p[0]] : Lookup(p, n); id != kNoToken) {
    out.push_back(id);
  } else if (n <= kShortPiece) {
    uint32_t tok[kShortPiece];
    size_t m = MergeShort(p, n, tok);
    out.insert(out.end(), tok, tok + m);
  } else {
    MergeLong(p, n, &out);
  }
}

int64_t Encoder::Count(std::string_view text) const {
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  PieceScanner scan(text);
  int64_t count = 0;
  for (size_t pos = 0; pos < text.size();) {
    size_t end = scan.Next(pos);
    count += static_cast<int64_t>(CountPiece(s + pos, end - pos));
    pos = end;
  }
  return count;
}

void Encoder::Encode(std::string_view text, std::vector<uint32_t>& out) const {
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  PieceScanner scan(text);
  for (size_t pos = 0; pos < text.size();) {
    size_t end = scan.Next(pos);
    EncodePiece(s + pos, end - pos, out);
    pos = end;
  }
}

}  // namespace navri::tokenizer
