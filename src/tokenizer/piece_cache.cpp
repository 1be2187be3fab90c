#include "tokenizer/piece_cache.h"

#include <sys/mman.h>

#include <algorithm>
#include <memory>
#include <utility>

namespace navri::tokenizer {

namespace {
constexpr size_t kHugePage = size_t{2} << 20;
}  // namespace

BigBuffer::BigBuffer(size_t bytes) {
  // One huge page more than asked, to start the data on a huge-page boundary.
  const size_t size = bytes + kHugePage;
  void* m = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (m == MAP_FAILED) return;
  map_ = m;
  map_size_ = size;
  const auto at = (reinterpret_cast<uintptr_t>(m) + kHugePage - 1) & ~(uintptr_t{kHugePage} - 1);
  data_ = reinterpret_cast<uint8_t*>(at);
  (void)::madvise(data_, bytes, MADV_HUGEPAGE);  // advice only: small pages still work
}

BigBuffer::~BigBuffer() {
  if (map_ != nullptr) ::munmap(map_, map_size_);
}

BigBuffer::BigBuffer(BigBuffer&& o) noexcept
    : map_(std::exchange(o.map_, nullptr)), map_size_(std::exchange(o.map_size_, 0)),
      data_(std::exchange(o.data_, nullptr)) {}

BigBuffer& BigBuffer::operator=(BigBuffer&& o) noexcept {
  if (this != &o) {
    if (map_ != nullptr) ::munmap(map_, map_size_);
    map_ = std::exchange(o.map_, nullptr);
    map_size_ = std::exchange(o.map_size_, 0);
    data_ = std::exchange(o.data_, nullptr);
  }
  return *this;
}

PieceCache& PieceCache::ForThread(const void* owner) {
  thread_local std::unique_ptr<PieceCache> cache;
  if (!cache) {
    cache = std::make_unique<PieceCache>();
    cache->Resize(kMinSlots);
  }
  if (cache->owner_ != owner) {
    cache->Clear();
    cache->owner_ = owner;
  }
  return *cache;
}

void PieceCache::Clear() {
  std::memset(static_cast<void*>(slots_), 0, (mask_ + 1) * sizeof(Slot));
  size_ = 0;
  arena_size_ = 0;
}

void PieceCache::Resize(size_t slots) {
  Slot* old = slots_;
  const size_t old_count = slots_ == nullptr ? 0 : mask_ + 1;
  std::vector<Slot> old_small;
  BigBuffer old_big;
  if (slots > kBigSlots) {
    BigBuffer big(kMaxSlots * sizeof(Slot));
    if (!big) return Clear();  // no memory for a bigger table: keep the small one
    slots = kMaxSlots;
    old_big = std::move(big_slots_);
    big_slots_ = std::move(big);
    slots_ = reinterpret_cast<Slot*>(big_slots_.data());
  } else {
    old_small = std::move(small_slots_);
    small_slots_.assign(slots, Slot{});
    slots_ = small_slots_.data();
  }
  mask_ = slots - 1;
  for (size_t k = 0; k < old_count; ++k) {
    const Slot& s = old[k];
    if (s.len == 0) continue;
    size_t i = s.hash & mask_;
    while (slots_[i].len != 0) i = (i + 1) & mask_;
    slots_[i] = s;
  }
  if (slots_ != small_slots_.data()) small_slots_ = {};
}

bool PieceCache::ArenaRoom(size_t n) {
  if (arena_size_ + n <= arena_cap_) return true;
  if (arena_size_ + n > kMaxArena) return false;
  if (arena_size_ + n <= kSmallArena) {
    small_arena_.resize(std::max(kSmallArena / 8, std::min(kSmallArena, 2 * (arena_size_ + n))));
    arena_ = small_arena_.data();
    arena_cap_ = small_arena_.size();
    return true;
  }
  BigBuffer big(kMaxArena);
  if (!big) return false;
  std::memcpy(big.data(), arena_, arena_size_);
  big_arena_ = std::move(big);
  small_arena_ = {};
  arena_ = big_arena_.data();
  arena_cap_ = kMaxArena;
  return true;
}

void PieceCache::Insert(const uint8_t* p, size_t n, uint64_t hash, uint32_t count) {
  if (n == 0 || n > kMaxArena / 8) return;
  if ((size_ + 1) * 2 > mask_ + 1) {
    if (mask_ + 1 < kMaxSlots) {
      Resize((mask_ + 1) * 2);
    } else {
      Clear();
    }
    if ((size_ + 1) * 2 > mask_ + 1) return;  // could not grow
  }
  if (n > kInline && !ArenaRoom(n)) {
    Clear();
    if (!ArenaRoom(n)) return;
  }
  size_t i = hash & mask_;
  while (slots_[i].len != 0) i = (i + 1) & mask_;
  Slot& s = slots_[i];
  s.hash = hash;
  s.count = count;
  s.len = static_cast<uint32_t>(n);
  if (n <= kInline) {
    std::memcpy(s.bytes, p, n);
  } else {
    s.arena_off = arena_size_;
    std::memcpy(arena_ + arena_size_, p, n);
    arena_size_ += n;
  }
  ++size_;
}

}  // namespace navri::tokenizer
