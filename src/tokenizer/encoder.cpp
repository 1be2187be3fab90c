#include "tokenizer/encoder.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <functional>
#include <optional>

#include "tokenizer/piece_cache.h"
#include "tokenizer/pretokenizer.h"

extern "C" const uint8_t navri_o200k_base_table[];
extern "C" const uint8_t navri_o200k_base_table_end[];

namespace navri::tokenizer {

namespace {

using table::kNoToken;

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
      !Within(h.bytes_slots_off, (uint64_t{h.bytes_slots_mask} + 1) * sizeof(table::Slot), size) ||
      h.filter_bits_log2 < 6 || h.filter_bits_log2 > 32 ||
      !Within(h.filter_off, (uint64_t{1} << h.filter_bits_log2) / 8, size) ||
      !Within(h.class_stage1_off, ClassTable::kBlocks * 2, size) ||
      !Within(h.class_stage2_off, h.class_stage2_size, size) || h.class_stage2_size % 256 != 0) {
    return Fail("rank table is damaged");
  }
  Encoder e;
  e.token_info_ = reinterpret_cast<const uint32_t*>(blob + h.token_info_off);
  e.token_bytes_ = blob + h.token_bytes_off;
  e.byte_token_ = reinterpret_cast<const uint32_t*>(blob + h.byte_token_off);
  e.byte_pair_ = reinterpret_cast<const uint32_t*>(blob + h.byte_pair_off);
  e.bytes_slots_ = reinterpret_cast<const table::Slot*>(blob + h.bytes_slots_off);
  e.bytes_mask_ = h.bytes_slots_mask;
  e.filter_ = reinterpret_cast<const uint64_t*>(blob + h.filter_off);
  e.filter_log2_ = h.filter_bits_log2;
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
  if (n > max_token_len_ || n == 0) return kNoToken;
  if (!MayBeToken(h)) return kNoToken;
  const table::Key k = table::LoadKey(p, n);
  const uint32_t len = static_cast<uint32_t>(n);
  for (uint32_t i = static_cast<uint32_t>(h) & bytes_mask_;; i = (i + 1) & bytes_mask_) {
    const table::Slot& slot = bytes_slots_[i];
    if (slot.meta == 0) return kNoToken;
    if ((slot.meta >> table::kTokenBits) != len || slot.lo != k.lo || slot.hi != k.hi) continue;
    const uint32_t id = slot.meta & table::kTokenMask;
    if (n <= table::kInlineKey) return id;
    const uint8_t* rest = token_bytes_ + (token_info_[id] >> 8) + table::kInlineKey;
    if (std::memcmp(rest, p + table::kInlineKey, n - table::kInlineKey) == 0) return id;
  }
}

// Byte-pair merging of a piece of at most kShortPiece bytes: repeatedly merges the
// adjacent pair whose merged token has the lowest rank (the leftmost one on ties)
// until no pair merges. Parts are named by their first byte and linked in order; a
// small tournament tree over the parts keeps the best pair at its root, so a merge
// costs a few tree updates instead of a scan.
//
// Most of the time goes to looking up candidates in tables too big for the cache,
// so the piece is copied into a padded buffer (a candidate's key then loads without
// branching on its length), and the two candidates a merge makes are looked up side
// by side, their cache misses overlapping.
class ShortMerge {
 public:
  ShortMerge(const Encoder& enc, const uint8_t* p, size_t n) : enc_(enc), n_(n) {
    std::memcpy(buf_, p, n);
    std::memset(buf_ + n, 0, kPad);
  }

  // Leaves the surviving tokens in tok[0, m) and returns m.
  size_t Run(uint32_t* tok) {
    Start();
    while (More()) MergeBest(tok);
    return Collect(tok);
  }

  // Pieces merged side by side: each one's next merge is started (its table
  // lines requested) before any finishes, so the misses of all overlap. The
  // same results as separate Runs.
  static void RunSideBySide(ShortMerge* const* m, uint32_t* const* tok, size_t* counts, size_t k) {
    for (size_t i = 0; i < k; ++i) m[i]->Start();
    Pending pending[kMaxSideBySide];
    bool active[kMaxSideBySide];
    for (bool any = true; any;) {
      any = false;
      for (size_t i = 0; i < k; ++i) {
        active[i] = m[i]->More();
        if (active[i]) pending[i] = m[i]->MergeBegin(tok[i]);
        any = any || active[i];
      }
      for (size_t i = 0; i < k; ++i) {
        if (active[i]) m[i]->MergeEnd(pending[i]);
      }
    }
    for (size_t i = 0; i < k; ++i) counts[i] = m[i]->Collect(tok[i]);
  }
  static constexpr size_t kMaxSideBySide = 8;

 private:
  static constexpr uint32_t kNone = 0xFFFFFFFF;
  static constexpr int kPosBits = 7;  // positions < kShortPiece
  static_assert(Encoder::kShortPiece <= (size_t{1} << kPosBits));
  static constexpr size_t kPad = 16;  // readable bytes past the piece for key loads
  static constexpr size_t kPrefetchFrom = 24;  // pieces shorter than this are mostly words, often cached

  // A candidate merge on its way through the filter and the table.
  struct Probe {
    table::Key key;
    uint64_t hash;
    size_t begin;
    uint32_t len;  // 0: no candidate
  };

  static uint32_t Key(uint32_t rank, size_t pos) {
    return rank == kNoToken ? kNone : (rank << kPosBits) | static_cast<uint32_t>(pos);
  }

  // Parts start as single bytes; a part's token is written when it first merges
  // (Run reads a part of one byte from the byte's token instead).
  void Start() {
    leaves_ = std::bit_ceil(n_);
    std::memcpy(next_, kIota.data() + 2, n_);
    std::memcpy(prev_, kIota.data(), n_);  // prev_[0] is never read
    uint32_t* leaf = tree_ + leaves_;
    for (size_t i = 0; i + 1 < n_; ++i) leaf[i] = Key(enc_.BytePair(buf_[i], buf_[i + 1]), i);
    for (size_t i = std::max<size_t>(n_, 1) - 1; i < leaves_; ++i) leaf[i] = kNone;
    for (size_t k = leaves_ - 1; k > 0; --k) tree_[k] = std::min(tree_[2 * k], tree_[2 * k + 1]);
    if (n_ >= kPrefetchFrom) PrefetchFirstRounds();
  }

  // In text without spaces most merges make tokens of three or four bytes, each
  // waiting on a table line not in cache, one after the other. Starting the loads
  // of every 3- and 4-byte window at once lets those misses overlap; a window that
  // never becomes a candidate costs only its hash.
  void PrefetchFirstRounds() const {
    for (size_t i = 0; i + 4 <= n_; ++i) {
      const uint64_t lo = table::Read64(buf_ + i);
      for (uint64_t len : {uint64_t{3}, uint64_t{4}}) {
        const uint64_t h = table::HashKey({lo & kLoMask[len], 0}, len);
        if (enc_.MayBeToken(h)) __builtin_prefetch(&enc_.bytes_slots_[static_cast<uint32_t>(h) & enc_.bytes_mask_]);
      }
    }
  }

  bool More() const { return tree_[1] != kNone; }

  size_t Collect(uint32_t* tok) const {
    size_t m = 0;
    for (size_t i = 0; i < n_; i = next_[i]) tok[m++] = next_[i] == i + 1 ? enc_.byte_token_[buf_[i]] : tok[i];
    return m;
  }

  // A merge under way: its two new candidates requested, not yet looked up.
  struct Pending {
    size_t i, j, h;
    Probe right, left;
  };

  // Merges the pair at the root: part i takes in its right neighbour j; the new
  // part pairs with its left neighbour h and its new right neighbour k.
  void MergeBest(uint32_t* tok) {
    Pending m = MergeBegin(tok);
    MergeEnd(m);
  }

  Pending MergeBegin(uint32_t* tok) {
    const size_t i = tree_[1] & ((1u << kPosBits) - 1);
    const size_t j = next_[i];
    const size_t k = next_[j];
    tok[i] = tree_[1] >> kPosBits;
    next_[i] = static_cast<uint8_t>(k);
    if (k < n_) prev_[k] = static_cast<uint8_t>(i);
    const size_t h = prev_[i];
    return Pending{i, j, h, k < n_ ? Begin(i, next_[k]) : Probe{}, i > 0 ? Begin(h, k) : Probe{}};
  }

  void MergeEnd(Pending& m) {
    Filter(m.right);
    Filter(m.left);
    const uint32_t right_rank = Find(m.right);
    const uint32_t left_rank = Find(m.left);
    Set(m.j, kNone);
    if (m.i > 0) Set(m.h, Key(left_rank, m.h));
    Set(m.i, Key(right_rank, m.i));
  }

  Probe Begin(size_t begin, size_t end) {
    Probe c{{0, 0}, 0, begin, static_cast<uint32_t>(end - begin)};
    if (c.len <= table::kInlineKey) {
      c.key = {table::Read64(buf_ + begin) & kLoMask[c.len],
               static_cast<uint32_t>(table::Read32(buf_ + begin + 8)) & kHiMask[c.len]};
      c.hash = table::HashKey(c.key, c.len);
    } else if (c.len <= enc_.max_token_len_) {
      c.hash = table::HashBytes(buf_ + begin, c.len);
    } else {
      c.len = 0;
      return c;
    }
    // The table line too, not only once the filter passes: two misses in a row
    // cost more than a line loaded for nothing.
    __builtin_prefetch(&enc_.filter_[table::FilterWord(c.hash, enc_.filter_log2_)]);
    __builtin_prefetch(&enc_.bytes_slots_[static_cast<uint32_t>(c.hash) & enc_.bytes_mask_]);
    return c;
  }

  // Drops a candidate the filter rules out.
  void Filter(Probe& c) const {
    if (c.len != 0 && !enc_.MayBeToken(c.hash)) c.len = 0;
  }

  uint32_t Find(const Probe& c) const {
    if (c.len == 0) return kNoToken;
    if (c.len > table::kInlineKey) return enc_.Lookup(buf_ + c.begin, c.len, c.hash);
    const uint32_t len = c.len << table::kTokenBits;
    for (uint32_t i = static_cast<uint32_t>(c.hash) & enc_.bytes_mask_;; i = (i + 1) & enc_.bytes_mask_) {
      const table::Slot& slot = enc_.bytes_slots_[i];
      if (slot.meta == 0) return kNoToken;
      if ((slot.meta & ~table::kTokenMask) == len && slot.lo == c.key.lo && slot.hi == c.key.hi) {
        return slot.meta & table::kTokenMask;
      }
    }
  }

  // Sets a leaf and the nodes above it that change.
  void Set(size_t pos, uint32_t key) {
    size_t at = leaves_ + pos;
    tree_[at] = key;
    for (at >>= 1; at > 0; at >>= 1) {
      const uint32_t v = std::min(tree_[2 * at], tree_[2 * at + 1]);
      if (tree_[at] == v) break;  // nothing above changes either
      tree_[at] = v;
    }
  }

  static constexpr auto kIota = [] {
    std::array<uint8_t, Encoder::kShortPiece + 2> a{};
    for (size_t i = 0; i < a.size(); ++i) a[i] = static_cast<uint8_t>(i - 1);  // a[i + 1] == i
    return a;
  }();
  // Masks keeping the first len bytes of the 8-byte and the 4-byte load of a key.
  static constexpr auto kLoMask = [] {
    std::array<uint64_t, table::kInlineKey + 1> m{};
    for (size_t len = 0; len <= table::kInlineKey; ++len) m[len] = len >= 8 ? ~uint64_t{0} : (uint64_t{1} << (8 * len)) - 1;
    return m;
  }();
  static constexpr auto kHiMask = [] {
    std::array<uint32_t, table::kInlineKey + 1> m{};
    for (size_t len = 9; len <= table::kInlineKey; ++len) {
      m[len] = len >= 12 ? ~uint32_t{0} : (uint32_t{1} << (8 * (len - 8))) - 1;
    }
    return m;
  }();

  const Encoder& enc_;
  size_t n_;
  size_t leaves_ = 0;
  uint8_t buf_[Encoder::kShortPiece + kPad];
  uint32_t tree_[2 * Encoder::kShortPiece];  // node k: the smaller of 2k and 2k+1; leaf: Key()
  uint8_t next_[Encoder::kShortPiece];
  uint8_t prev_[Encoder::kShortPiece];
};

size_t Encoder::MergeShort(const uint8_t* p, size_t n, uint32_t* tok) const { return ShortMerge(*this, p, n).Run(tok); }

namespace {

// Working memory of MergeLong, kept per thread so long pieces allocate nothing.
struct HeapScratch {
  std::vector<uint32_t> tok, rank, next, prev;
  std::vector<uint64_t> heap;  // (rank << 32) | position, smallest first

  void Reset(size_t n) {
    tok.resize(n);
    rank.resize(n);
    next.resize(n);
    prev.resize(n);
    heap.clear();
  }
  void Push(uint32_t r, uint32_t pos) {
    heap.push_back((uint64_t{r} << 32) | pos);
    std::push_heap(heap.begin(), heap.end(), std::greater<>());
  }
};

}  // namespace

// Merges in the same order as MergeShort — lowest rank first, leftmost on ties —
// in O(n log n) for any piece. Parts form a linked list named by their first
// byte; candidate merges wait in a min-heap keyed by (rank, position), and an
// entry whose part has changed since it was queued is skipped when it comes up.
size_t Encoder::MergeLong(const uint8_t* p, size_t n, std::vector<uint32_t>* out) const {
  thread_local HeapScratch s;
  s.Reset(n);
  for (size_t i = 0; i < n; ++i) {
    s.tok[i] = byte_token_[p[i]];
    s.next[i] = static_cast<uint32_t>(i + 1);
    s.prev[i] = static_cast<uint32_t>(i - 1);
    s.rank[i] = i + 1 < n ? BytePair(p[i], p[i + 1]) : kNoToken;
    if (s.rank[i] != kNoToken) s.heap.push_back((uint64_t{s.rank[i]} << 32) | i);
  }
  std::make_heap(s.heap.begin(), s.heap.end(), std::greater<>());
  size_t count = n;
  while (!s.heap.empty()) {
    std::pop_heap(s.heap.begin(), s.heap.end(), std::greater<>());
    const uint64_t key = s.heap.back();
    s.heap.pop_back();
    const auto r = static_cast<uint32_t>(key >> 32);
    const auto i = static_cast<uint32_t>(key);
    if (s.rank[i] != r) continue;  // this part has changed since
    const uint32_t j = s.next[i];
    const uint32_t k = s.next[j];
    s.tok[i] = r;
    s.rank[j] = kNoToken;
    s.next[i] = k;
    if (k < n) s.prev[k] = i;
    --count;
    s.rank[i] = k < n ? Merge(p, i, s.next[k]) : kNoToken;
    if (s.rank[i] != kNoToken) s.Push(s.rank[i], i);
    if (i > 0) {
      const uint32_t h = s.prev[i];
      s.rank[h] = Merge(p, h, k);
      if (s.rank[h] != kNoToken) s.Push(s.rank[h], h);
    }
  }
  if (out != nullptr) {
    for (uint32_t i = 0; i < n; i = s.next[i]) out->push_back(s.tok[i]);
  }
  // Working memory grows with the piece (about 40 bytes a byte); a thread keeps
  // it for the next long piece, unless this one was huge.
  if (n > kKeepScratch) s = HeapScratch{};
  return count;
}

void Encoder::EncodeWhole(const uint8_t* p, size_t n, std::vector<uint32_t>& out) const {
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

bool Encoder::Compatible(uint32_t a, uint32_t b) const {
  const std::string_view x = TokenBytes(a);
  const std::string_view y = TokenBytes(b);
  uint8_t buf[512];
  std::memcpy(buf, x.data(), x.size());
  std::memcpy(buf + x.size(), y.data(), y.size());
  const size_t n = x.size() + y.size();
  if (n <= kShortPiece) {
    uint32_t tok[kShortPiece];
    return MergeShort(buf, n, tok) == 2 && tok[0] == a && tok[1] == b;
  }
  std::vector<uint32_t> v;
  MergeLong(buf, n, &v);
  return v.size() == 2 && v[0] == a && v[1] == b;
}

// The last few step encodings and pair checks of LongPiece, per thread: in a run
// of one character every step re-encodes the same bytes and checks the same pair,
// and with long tokens (runs of spaces) those cost more than everything else.
class StepMemo {
 public:
  static StepMemo& ForThread() {
    thread_local StepMemo memo;
    return memo;
  }

  const std::vector<uint32_t>& Encode(const Encoder& enc, const uint8_t* p, size_t n) {
    const uint64_t h = table::HashBytes(p, n);
    Entry& e = entries_[h % kEntries];
    if (!Holds(e, h, p, n)) {
      e.hash = h;
      e.bytes.assign(p, p + n);
      e.tokens.clear();
      enc.EncodeWhole(p, n, e.tokens);
    }
    return e.tokens;
  }

  // Whether these bytes were encoded lately: text that repeats itself.
  bool Has(const uint8_t* p, size_t n) const {
    const uint64_t h = table::HashBytes(p, n);
    return Holds(entries_[h % kEntries], h, p, n);
  }

  // Records an encoding made elsewhere, so that text repeating it finds it here.
  void Put(const uint8_t* p, size_t n, const uint32_t* tokens, size_t count) {
    const uint64_t h = table::HashBytes(p, n);
    Entry& e = entries_[h % kEntries];
    e.hash = h;
    e.bytes.assign(p, p + n);
    e.tokens.assign(tokens, tokens + count);
  }

  bool Compatible(const Encoder& enc, uint32_t a, uint32_t b) {
    const uint64_t key = (uint64_t{a} << 32) | b;
    Pair& pr = pairs_[(key * 0x9E3779B97F4A7C15ull) >> 58];
    if (!pr.valid || pr.key != key) pr = {key, enc.Compatible(a, b), true};
    return pr.ok;
  }

 private:
  static constexpr size_t kEntries = 16;
  struct Entry {
    uint64_t hash = 0;
    std::vector<uint8_t> bytes;
    std::vector<uint32_t> tokens;
  };
  static bool Holds(const Entry& e, uint64_t h, const uint8_t* p, size_t n) {
    return e.hash == h && e.bytes.size() == n && std::memcmp(e.bytes.data(), p, n) == 0;
  }
  struct Pair {
    uint64_t key = 0;
    bool ok = false;
    bool valid = false;
  };
  Entry entries_[kEntries];
  Pair pairs_[64];
};

// A long piece (a run of one letter, a line of '=', random letters without a
// space) encoded a window at a time, in time linear in its length.
//
// Invariant: the tokens held (handed on plus open) are the encoding of the bytes
// read so far. Byte-pair merging has this property: when E(L) ends in token a,
// E(R) starts with token b and E(a b) = [a, b], then E(L R) = E(L) followed by
// E(R) — no merge can cross the boundary, because the merges that could are
// exactly those that would cross it in a b alone. So each step re-encodes the
// last open token with the next chunk and accepts the result when it fits its
// left neighbour; otherwise it takes one more open token back, and so on. Should
// a step need to reopen tokens already handed on (it never did on any text we
// tried), the piece is merged whole instead.
class LongPiece {
 public:
  static constexpr size_t kChunk = 96;   // bytes added per step, at least
  static constexpr size_t kWindow = 64;  // tokens kept open behind the newest chunk
  static constexpr size_t kLanes = 8;    // chunks merged side by side
  static_assert(kLanes <= ShortMerge::kMaxSideBySide);

  // out: where the first max_out finished tokens go; null to count them only.
  LongPiece(const Encoder& enc, const uint8_t* p, size_t n, std::vector<uint32_t>* out,
            size_t max_out = SIZE_MAX)
      : enc_(enc), p_(p), n_(n), out_(out), out_start_(out ? out->size() : 0), max_out_(max_out) {}

  // False when ctx ended the work first.
  bool Run(const Context& ctx) {
    size_t next_check = Encoder::kCheckEvery;
    for (size_t done = 0; done < n_;) {
      size_t end = ChunkEnd(done);
      const Paired paired = end < n_ ? StepSideBySide(end) : Paired::kNo;
      if (paired == Paired::kFailed || (paired == Paired::kNo && !Step(end))) {
        MergeWhole();
        return true;
      }
      if (paired == Paired::kDone) end = ends_.back();
      done = end;
      if (ids_.size() > 2 * kWindow) Flush(ids_.size() - kWindow);
      if (done >= next_check) {
        if (ctx.Done()) return false;
        next_check = done + Encoder::kCheckEvery;
      }
    }
    Flush(ids_.size());
    return true;
  }

  size_t Count() const { return flushed_ + ids_.size(); }

 private:
  // A step re-encodes the last open token with the chunk, so the chunk grows
  // with that token (long runs of spaces make long tokens). Chunks end where a
  // character starts, where a token boundary is likelier.
  size_t ChunkEnd(size_t done) const {
    const size_t m = ends_.size();
    const size_t last = m == 0 ? 0 : ends_[m - 1] - (m > 1 ? ends_[m - 2] : flushed_end_);
    return CharEnd(done + std::max(kChunk, 2 * last));
  }

  size_t CharEnd(size_t e) const {
    e = std::min(n_, e);
    for (int k = 0; k < 3 && e < n_ && (p_[e] & 0xC0) == 0x80; ++k) ++e;
    return e;
  }

  enum class Paired { kNo, kDone, kFailed };

  // Several chunks at once, for text that does not repeat itself (random
  // letters, where every merge waits on the table): the first re-encoded with
  // the last open token as Step does, the others on their own, all merged side
  // by side so their table misses overlap. Each later chunk is then joined on:
  // its tokens are the encoding of their bytes, and so is every run of them to
  // its end, so from the first of them that fits the token before it (the pair
  // check of Step) the rest is taken as it is; the ones before are stepped
  // through. kNo when it does not apply, and Step goes on alone; kFailed as
  // Step's false.
  Paired StepSideBySide(size_t end1) {
    const size_t m = ids_.size();
    const size_t keep = m > 0 ? m - 1 : 0;
    size_t bounds[kLanes + 1] = {keep > 0 ? ends_[keep - 1] : flushed_end_, end1};
    size_t lanes = 1;
    while (lanes < kLanes && bounds[lanes] < n_) {
      bounds[lanes + 1] = CharEnd(bounds[lanes] + kChunk);
      if (bounds[lanes + 1] - bounds[lanes] < kChunk / 2) break;
      ++lanes;
    }
    const size_t start = bounds[0];
    if (lanes < 2 || end1 - start > Encoder::kShortPiece) return Paired::kNo;
    // Text that repeats itself (a run of one character) is Step's: its memo has
    // the encoding. Most such runs show in eight bytes, before anything is hashed.
    if (std::memcmp(p_ + end1 - 8, p_ + end1, 8) == 0 || memo_.Has(p_ + start, end1 - start)) return Paired::kNo;
    for (size_t i = 0; i < lanes; ++i) {
      if (enc_.Lookup(p_ + bounds[i], bounds[i + 1] - bounds[i]) != kNoToken) return Paired::kNo;
    }
    uint32_t tok[kLanes][Encoder::kShortPiece];
    uint32_t* tok_at[kLanes];
    size_t counts[kLanes];
    std::optional<ShortMerge> merges[kLanes];
    ShortMerge* merge_at[kLanes];
    for (size_t i = 0; i < lanes; ++i) {
      merge_at[i] = &merges[i].emplace(enc_, p_ + bounds[i], bounds[i + 1] - bounds[i]);
      tok_at[i] = tok[i];
    }
    ShortMerge::RunSideBySide(merge_at, tok_at, counts, lanes);
    memo_.Put(p_ + start, end1 - start, tok[0], counts[0]);  // a run of one letter comes back to these bytes
    const uint32_t left = keep > 0 ? ids_[keep - 1] : last_flushed_;
    if (left != kNoToken && !memo_.Compatible(enc_, left, tok[0][0])) return Paired::kNo;
    ids_.resize(keep);
    ends_.resize(keep);
    Append(tok[0], counts[0], start);
    for (size_t i = 1; i < lanes; ++i) {
      if (!JoinOn(tok[i], counts[i], bounds[i])) return Paired::kFailed;
    }
    return Paired::kDone;
  }

  // Joins the encoding of the bytes from pos onwards to the open tokens, which end at pos.
  bool JoinOn(const uint32_t* tokens, size_t count, size_t pos) {
    size_t j = 0;
    for (; j < count && !memo_.Compatible(enc_, ids_.back(), tokens[j]); ++j) {
      pos += enc_.TokenBytes(tokens[j]).size();
      if (!Step(pos)) return false;
    }
    Append(tokens + j, count - j, ends_.back());
    return true;
  }

  void Append(const uint32_t* tokens, size_t count, size_t pos) {
    for (size_t i = 0; i < count; ++i) {
      pos += enc_.TokenBytes(tokens[i]).size();
      ids_.push_back(tokens[i]);
      ends_.push_back(static_cast<uint32_t>(pos));
    }
  }

  bool Step(size_t end) {
    const size_t m = ids_.size();
    for (size_t back = std::min<size_t>(1, m); back <= m; ++back) {
      const size_t keep = m - back;
      const size_t start = keep > 0 ? ends_[keep - 1] : flushed_end_;
      const std::vector<uint32_t>& tokens = memo_.Encode(enc_, p_ + start, end - start);
      const uint32_t left = keep > 0 ? ids_[keep - 1] : last_flushed_;
      if (left != kNoToken && !memo_.Compatible(enc_, left, tokens[0])) continue;
      ids_.resize(keep);
      ends_.resize(keep);
      size_t pos = start;
      for (uint32_t t : tokens) {
        pos += enc_.TokenBytes(t).size();
        ids_.push_back(t);
        ends_.push_back(static_cast<uint32_t>(pos));
      }
      return true;
    }
    return false;
  }

  void Flush(size_t k) {
    if (k == 0) return;
    if (out_ != nullptr && flushed_ < max_out_) {
      const size_t take = std::min(k, max_out_ - flushed_);
      out_->insert(out_->end(), ids_.begin(), ids_.begin() + static_cast<ptrdiff_t>(take));
    }
    flushed_ += k;
    last_flushed_ = ids_[k - 1];
    flushed_end_ = ends_[k - 1];
    ids_.erase(ids_.begin(), ids_.begin() + static_cast<ptrdiff_t>(k));
    ends_.erase(ends_.begin(), ends_.begin() + static_cast<ptrdiff_t>(k));
  }

  void MergeWhole() {
    ids_.clear();
    if (out_ != nullptr) {
      out_->resize(out_start_);
      flushed_ = enc_.MergeLong(p_, n_, out_);
      if (flushed_ > max_out_) out_->resize(out_start_ + max_out_);
    } else {
      flushed_ = enc_.MergeLong(p_, n_, nullptr);
    }
  }

  const Encoder& enc_;
  const uint8_t* p_;
  size_t n_;
  std::vector<uint32_t>* out_;
  size_t out_start_;
  size_t max_out_;
  std::vector<uint32_t> ids_;
  std::vector<uint32_t> ends_;  // end offset in the piece of each open token
  StepMemo& memo_ = StepMemo::ForThread();
  size_t flushed_ = 0;
  size_t flushed_end_ = 0;
  uint32_t last_flushed_ = kNoToken;
};

bool Encoder::CountPiece(const uint8_t* p, size_t n, size_t& count, const Context& ctx) const {
  if (n <= 1) {
    count = n;
  } else if (n == 2) {
    count = BytePair(p[0], p[1]) != kNoToken ? 1 : 2;
  } else if (Lookup(p, n) != kNoToken) {
    count = 1;
  } else {
    return CountMerged(p, n, count, ctx);
  }
  return true;
}

bool Encoder::CountMerged(const uint8_t* p, size_t n, size_t& count, const Context& ctx) const {
  if (n <= kShortPiece) {
    uint32_t tok[kShortPiece];
    count = MergeShort(p, n, tok);
    return true;
  }
  LongPiece long_piece(*this, p, n, nullptr);
  if (!long_piece.Run(ctx)) return false;
  count = long_piece.Count();
  return true;
}

bool Encoder::EncodePiece(const uint8_t* p, size_t n, std::vector<uint32_t>& out, const Context& ctx) const {
  if (n <= kShortPiece || Lookup(p, n) != kNoToken) {
    EncodeWhole(p, n, out);
    return true;
  }
  return LongPiece(*this, p, n, &out).Run(ctx);
}

bool Encoder::EncodePrefix(const uint8_t* p, size_t n, size_t max_tokens, std::vector<uint32_t>& out, size_t& count,
                           const Context& ctx) const {
  const size_t start = out.size();
  if (n <= kShortPiece || Lookup(p, n) != kNoToken) {
    EncodeWhole(p, n, out);
    count = out.size() - start;
    if (count > max_tokens) out.resize(start + max_tokens);
    return true;
  }
  LongPiece long_piece(*this, p, n, &out, max_tokens);
  if (!long_piece.Run(ctx)) return false;
  count = long_piece.Count();
  return true;
}

int64_t Encoder::Count(std::string_view text, const Context& ctx) const {
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  PieceScanner scan(text, classes_);
  PieceCache& cache = PieceCache::ForThread(token_info_);
  int64_t count = 0;
  size_t next_check = kCheckEvery;
  for (size_t pos = 0; pos < text.size();) {
    const size_t end = scan.Next(pos);
    const uint8_t* p = s + pos;
    const size_t n = end - pos;
    if (n <= 2) {
      count += n == 2 && BytePair(p[0], p[1]) != kNoToken ? 1 : static_cast<int64_t>(n);
    } else {
      const uint64_t h = table::HashBytes(p, n);
      uint32_t c = cache.Find(p, n, h);
      if (c == PieceCache::kMiss) {
        size_t counted = 1;
        if (Lookup(p, n, h) == kNoToken && !CountMerged(p, n, counted, ctx)) {
          return count + static_cast<int64_t>(text.size() - pos);
        }
        c = static_cast<uint32_t>(counted);
        cache.Insert(p, n, h, c);
      }
      count += c;
    }
    pos = end;
    if (pos >= next_check) {
      if (ctx.Done()) return count + static_cast<int64_t>(text.size() - pos);
      next_check = pos + kCheckEvery;
    }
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
