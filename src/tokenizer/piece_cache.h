#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace navri::tokenizer {

// Memory for the cache's big tables: zeroed, from the kernel, in 2 MiB pages
// where the system allows them. A first pass over a big text fills the cache, and
// faulting in 4 KiB pages one at a time cost it more than the counting itself on
// a virtual machine; small tables never get here, so a thread that counts little
// keeps a small cache.
class BigBuffer {
 public:
  BigBuffer() = default;
  explicit BigBuffer(size_t bytes);
  ~BigBuffer();
  BigBuffer(BigBuffer&& o) noexcept;
  BigBuffer& operator=(BigBuffer&& o) noexcept;
  uint8_t* data() const { return data_; }
  explicit operator bool() const { return data_ != nullptr; }

 private:
  void* map_ = nullptr;
  size_t map_size_ = 0;
  uint8_t* data_ = nullptr;
};

// Token counts of pieces seen before, so that text counted again (the whole
// conversation, before every request) costs little more than splitting it. One
// cache per thread, so the shared encoder stays read-only and needs no lock. A hit
// compares the piece's bytes, never only its hash, so the cache cannot change a
// count. Memory is bounded: the table grows to kMaxSlots and the stored bytes to
// kMaxArena, and when either would overflow the cache starts again empty. Past
// kBigSlots slots (or kSmallArena stored bytes) a table moves to a BigBuffer of
// its largest size at once.
class PieceCache {
 public:
  static constexpr size_t kMinSlots = size_t{1} << 8;
  static constexpr size_t kBigSlots = size_t{1} << 12;
  static constexpr size_t kMaxSlots = size_t{1} << 16;
  static constexpr size_t kSmallArena = size_t{256} << 10;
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

  const uint8_t* Bytes(const Slot& s) const { return s.len <= kInline ? s.bytes : arena_ + s.arena_off; }

  static uint64_t Load(const uint8_t* p, size_t k) {
    uint64_t v = 0;
    std::memcpy(&v, p, k);
    return v;
  }
  // Short pieces compare as two overlapping words, without a call.
  bool Equal(const Slot& s, const uint8_t* p, size_t n) const {
    if (n > kInline) return std::memcmp(arena_ + s.arena_off, p, n) == 0;
    if (n >= 8) return Load(s.bytes, 8) == Load(p, 8) && Load(s.bytes + n - 8, 8) == Load(p + n - 8, 8);
    if (n >= 4) return Load(s.bytes, 4) == Load(p, 4) && Load(s.bytes + n - 4, 4) == Load(p + n - 4, 4);
    return std::memcmp(s.bytes, p, n) == 0;
  }
  void Resize(size_t slots);
  // Room for n more stored bytes; false when the arena is full.
  bool ArenaRoom(size_t n);

  const void* owner_ = nullptr;
  Slot* slots_ = nullptr;
  std::vector<Slot> small_slots_;
  BigBuffer big_slots_;
  size_t mask_ = 0;
  size_t size_ = 0;
  uint8_t* arena_ = nullptr;
  size_t arena_size_ = 0;
  size_t arena_cap_ = 0;
  std::vector<uint8_t> small_arena_;
  BigBuffer big_arena_;
};

}  // namespace navri::tokenizer
