#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace navri::tokenizer {

// Token counts of pieces seen before, so that text counted again (the whole
// conversation, before every request) costs little more than splitting it. One
// cache per thread, so the shared encoder stays read-only and needs no lock. A hit
// compares the piece's bytes, never only its hash, so the cache cannot change a
// count. Memory is bounded: the table grows to kMaxSlots and the stored bytes to
// kMaxArena, and when either would overflow the cache starts again empty.
class PieceCache {
 public:
  static constexpr size_t kMinSlots = size_t{1} << 8;
  static constexpr size_t kMaxSlots = size_t{1} << 16;
  static constexpr size_t kMaxArena = size_t{4} << 20;
  static constexpr uint32_t kMiss = 0xFFFFFFFF;

  // The calling thread's cache for the table `owner`; emptied when the thread
  // moves on to another table.
  static PieceCache& ForThread(const void* owner);

  uint32_t Find(const uint8_t* p, size_t n, uint64_t hash) const {
    for (size_t i = hash & mask_;; i = (i + 1) & mask_) {
      const Slot& s = slots_[i];
      if (s.len == 0) return kMiss;
      if (s.hash == hash && s.len == n && Equal(s, p, n)) return s.count;
    }
  }
  // n must be at least 1; pieces too long to be worth keeping are left out.
  void Insert(const uint8_t* p, size_t n, uint64_t hash, uint32_t count);

  void Clear();
  size_t Size() const { return size_; }

 private:
  static constexpr size_t kInline = 16;
  struct Slot {
    uint64_t hash;
    uint32_t count;
    uint32_t len;  // 0 when empty
    union {
      uint8_t bytes[kInline];
      uint64_t arena_off;
    };
  };
  static_assert(sizeof(Slot) == 32);

  const uint8_t* Bytes(const Slot& s) const { return s.len <= kInline ? s.bytes : arena_.data() + s.arena_off; }

  static uint64_t Load(const uint8_t* p, size_t k) {
    uint64_t v = 0;
    std::memcpy(&v, p, k);
    return v;
  }
  // Short pieces compare as two overlapping words, without a call.
  bool Equal(const Slot& s, const uint8_t* p, size_t n) const {
    if (n > kInline) return std::memcmp(arena_.data() + s.arena_off, p, n) == 0;
    if (n >= 8) return Load(s.bytes, 8) == Load(p, 8) && Load(s.bytes + n - 8, 8) == Load(p + n - 8, 8);
    if (n >= 4) return Load(s.bytes, 4) == Load(p, 4) && Load(s.bytes + n - 4, 4) == Load(p + n - 4, 4);
    return std::memcmp(s.bytes, p, n) == 0;
  }
  void Resize(size_t slots);

  const void* owner_ = nullptr;
  std::vector<Slot> slots_;
  size_t mask_ = 0;
  size_t size_ = 0;
  std::vector<uint8_t> arena_;
};

}  // namespace navri::tokenizer
