#include "tokenizer/encoder.h"

#include <algorithm>
#include <cstring>
#include <functional>

#include "tokenizer/piece_cache.h"
#include "tokenizer/pretokenizer.h"

extern "C" const uint8_t navri_o200k_base_table[];
extern "C" const uint8_t navri_o200k_base_table_end[];

namespace navri::tokenizer {

namespace {

using table::kNoToken;

// Pieces up to this many bytes merge by scanning a small array; longer ones
// (runs of one letter, long white space) use a bucket queue so they stay O(n log n).
constexpr size_t kShortPiece = 64;
constexpr size_t kKeepScratch = size_t{1} << 18;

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
      !Within(h.bytes_slots_off, (uint64_t{h.bytes_slots_mask} + 1) * 4, size) ||
      !Within(h.class_stage1_off, ClassTable::kBlocks * 2, size) ||
      !Within(h.class_stage2_off, h.class_stage2_size, size) || h.class_stage2_size % 256 != 0) {
    return Fail("rank table is damaged");
  }
  Encoder e;
  e.token_info_ = reinterpret_cast<const uint32_t*>(blob + h.token_info_off);
  e.token_bytes_ = blob + h.token_bytes_off;
  e.byte_token_ = reinterpret_cast<const uint32_t*>(blob + h.byte_token_off);
  e.byte_pair_ = reinterpret_cast<const uint32_t*>(blob + h.byte_pair_off);
  e.bytes_slots_ = reinterpret_cast<const uint32_t*>(blob + h.bytes_slots_off);
  e.bytes_mask_ = h.bytes_slots_mask;
  e.num_tokens_ = h.num_tokens;
  e.max_token_len_ = h.max_token_len;
  e.table_bytes_ = h.total_size;
  e.classes_.stage1 = reinterpret_cast<const uint16_t*>(blob + h.class_stage1_off);
  e.classes_.stage2 = blob + h.class_stage2_off;
  for (uint32_t b = 0; b < ClassTable::kBlocks; ++b) {
    if ((uint32_t{e.classes_.stage1[b]} + 1) * 256 > h.class_stage2_size) return Fail("rank table is damaged");
  }
  return e;
}

std::string_view Encoder::TokenBytes(uint32_t token) const {
  if (token >= num_tokens_) return {};
  uint32_t info = token_info_[token];
  return {reinterpret_cast<const char*>(token_bytes_ + (info >> 8)), info & 0xFF};
}

uint32_t Encoder::Lookup(const uint8_t* p, size_t n, uint64_t h) const {
  if (n > max_token_len_) return kNoToken;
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

// Repeatedly merges the adjacent pair whose merged token has the lowest rank (the
// leftmost one on ties) until no pair merges.
size_t Encoder::MergeShort(const uint8_t* p, size_t n, uint32_t* tok) const {
  uint32_t rank[kShortPiece];
  uint8_t start[kShortPiece + 1];  // part i covers [start[i], start[i + 1])
  const size_t len = n;
  for (size_t i = 0; i < n; ++i) {
    tok[i] = byte_token_[p[i]];
    start[i] = static_cast<uint8_t>(i);
  }
  start[n] = static_cast<uint8_t>(len);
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
    std::memmove(start + best + 1, start + best + 2, n - best - 1);
    --n;
    rank[best] = best + 1 < n ? Merge(p, start[best], start[best + 2]) : kNoToken;
    if (best > 0) rank[best - 1] = Merge(p, start[best - 1], start[best + 1]);
  }
  return n;
}

namespace {

// Working memory of MergeLong, kept per thread so long pieces allocate nothing.
struct LongScratch {
  static constexpr uint32_t kNil = 0xFFFFFFFF;
  struct Node {
    uint32_t pos;
    uint32_t next;
  };
  struct Bucket {
    uint32_t head;
    uint32_t tail;
    uint32_t last_pos;
    bool sorted;
  };
  std::vector<uint32_t> tok, rank, next, prev;
  std::vector<int32_t> bucket_of;  // by merged token; -1 when it has no bucket
  std::vector<uint32_t> bucket_rank;
  std::vector<Bucket> buckets;
  std::vector<Node> nodes;
  std::vector<uint32_t> ranks;  // min-heap of the ranks that have a bucket
  std::vector<uint32_t> sort_tmp;

  void Reset(size_t n) {
    tok.resize(n);
    rank.resize(n);
    next.resize(n);
    prev.resize(n);
    if (bucket_of.empty()) bucket_of.assign(size_t{table::kTokenMask} + 1, -1);
    buckets.clear();
    bucket_rank.clear();
    nodes.clear();
    ranks.clear();
  }

  void Insert(uint32_t r, uint32_t pos) {
    uint32_t node = static_cast<uint32_t>(nodes.size());
    nodes.push_back({pos, kNil});
    int32_t b = bucket_of[r];
    if (b < 0) {
      bucket_of[r] = static_cast<int32_t>(buckets.size());
      buckets.push_back({node, node, pos, true});
      bucket_rank.push_back(r);
      ranks.push_back(r);
      std::push_heap(ranks.begin(), ranks.end(), std::greater<>());
      return;
    }
    Bucket& bk = buckets[static_cast<size_t>(b)];
    nodes[bk.tail].next = node;
    bk.tail = node;
    if (pos < bk.last_pos) bk.sorted = false;
    bk.last_pos = pos;
  }

  // Puts the positions still queued in a bucket back in increasing order.
  void Sort(Bucket& bk) {
    sort_tmp.clear();
    for (uint32_t i = bk.head; i != kNil; i = nodes[i].next) sort_tmp.push_back(nodes[i].pos);
    std::sort(sort_tmp.begin(), sort_tmp.end());
    size_t k = 0;
    for (uint32_t i = bk.head; i != kNil; i = nodes[i].next) nodes[i].pos = sort_tmp[k++];
    bk.last_pos = sort_tmp.back();
    bk.sorted = true;
  }

  void Done() {
    for (uint32_t r : bucket_rank) bucket_of[r] = -1;
  }
};

}  // namespace

// Merges in the same order as MergeShort — lowest rank first, leftmost on ties —
// in O(n log n) for any piece. Parts form a linked list; candidate merges wait in
// one bucket per rank, each bucket a queue of positions, and a small heap orders
// the ranks. No merge creates a pair of the rank being processed (the new token is
// longer), so a bucket only needs sorting when it was fed while another one ran.
size_t Encoder::MergeLong(const uint8_t* p, size_t n, std::vector<uint32_t>* out) const {
  thread_local LongScratch s;
  s.Reset(n);
  for (size_t i = 0; i < n; ++i) {
    s.tok[i] = byte_token_[p[i]];
    s.next[i] = static_cast<uint32_t>(i + 1);
    s.prev[i] = static_cast<uint32_t>(i - 1);
    s.rank[i] = i + 1 < n ? BytePair(p[i], p[i + 1]) : kNoToken;
    if (s.rank[i] != kNoToken) s.Insert(s.rank[i], static_cast<uint32_t>(i));
  }
  size_t count = n;
  while (!s.ranks.empty()) {
    uint32_t r = s.ranks.front();
    LongScratch::Bucket& bk = s.buckets[static_cast<size_t>(s.bucket_of[r])];
    if (!bk.sorted) s.Sort(bk);
    uint32_t i = s.nodes[bk.head].pos;
    bk.head = s.nodes[bk.head].next;
    if (bk.head == LongScratch::kNil) {
      std::pop_heap(s.ranks.begin(), s.ranks.end(), std::greater<>());
      s.ranks.pop_back();
      s.bucket_of[r] = -1;
    }
    if (s.rank[i] != r) continue;  // this part has changed since
    uint32_t j = s.next[i];
    uint32_t k = s.next[j];
    s.tok[i] = r;
    s.rank[j] = kNoToken;
    s.next[i] = k;
    if (k < n) s.prev[k] = i;
    --count;
    // Parts are named by their first byte, so a part runs to the next part's name.
    s.rank[i] = k < n ? Merge(p, i, s.next[k]) : kNoToken;
    if (s.rank[i] != kNoToken) s.Insert(s.rank[i], i);
    if (i > 0) {
      uint32_t h = s.prev[i];
      s.rank[h] = Merge(p, h, k);
      if (s.rank[h] != kNoToken) s.Insert(s.rank[h], h);
    }
  }
  if (out != nullptr) {
    for (uint32_t i = 0; i < n; i = s.next[i]) out->push_back(s.tok[i]);
  }
  s.Done();
  // Working memory grows with the piece (about 40 bytes a byte); a thread keeps
  // it for the next long piece, unless this one was huge.
  if (n > kKeepScratch) s = LongScratch{};
  return count;
}

size_t Encoder::CountPiece(const uint8_t* p, size_t n) const {
  if (n <= 1) return n;
  if (n == 2) return BytePair(p[0], p[1]) != kNoToken ? 1 : 2;
  return CountLong(p, n, table::HashBytes(p, n));
}

size_t Encoder::CountLong(const uint8_t* p, size_t n, uint64_t hash) const {
  if (Lookup(p, n, hash) != kNoToken) return 1;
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
  PieceScanner scan(text, classes_);
  PieceCache& cache = PieceCache::ForThread(token_info_);
  int64_t count = 0;
  for (size_t pos = 0; pos < text.size();) {
    size_t end = scan.Next(pos);
    const uint8_t* p = s + pos;
    size_t n = end - pos;
    pos = end;
    if (n <= 2) {
      count += static_cast<int64_t>(CountPiece(p, n));
      continue;
    }
    uint64_t h = table::HashBytes(p, n);
    uint32_t c = cache.Find(p, n, h);
    if (c == PieceCache::kMiss) {
      c = static_cast<uint32_t>(CountLong(p, n, h));
      cache.Insert(p, n, h, c);
    }
    count += c;
  }
  return count;
}

void Encoder::Encode(std::string_view text, std::vector<uint32_t>& out) const {
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  PieceScanner scan(text, classes_);
  for (size_t pos = 0; pos < text.size();) {
    size_t end = scan.Next(pos);
    EncodePiece(s + pos, end - pos, out);
    pos = end;
  }
}

}  // namespace navri::tokenizer
