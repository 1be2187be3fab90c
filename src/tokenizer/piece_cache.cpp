#include "tokenizer/piece_cache.h"

#include <memory>

namespace navri::tokenizer {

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
  std::memset(slots_.data(), 0, slots_.size() * sizeof(Slot));
  size_ = 0;
  arena_.clear();
}

void PieceCache::Resize(size_t slots) {
  std::vector<Slot> old = std::move(slots_);
  slots_.assign(slots, Slot{});
  mask_ = slots - 1;
  for (const Slot& s : old) {
    if (s.len == 0) continue;
    size_t i = s.hash & mask_;
    while (slots_[i].len != 0) i = (i + 1) & mask_;
    slots_[i] = s;
  }
}

void PieceCache::Insert(const uint8_t* p, size_t n, uint64_t hash, uint32_t count) {
  if (n == 0 || n > kMaxArena / 8) return;
  if ((size_ + 1) * 2 > slots_.size()) {
    if (slots_.size() < kMaxSlots) {
      Resize(slots_.size() * 2);
    } else {
      Clear();
    }
  }
  if (n > kInline && arena_.size() + n > kMaxArena) Clear();
  size_t i = hash & mask_;
  while (slots_[i].len != 0) i = (i + 1) & mask_;
  Slot& s = slots_[i];
  s.hash = hash;
  s.count = count;
  s.len = static_cast<uint32_t>(n);
  if (n <= kInline) {
    std::memcpy(s.bytes, p, n);
  } else {
    if (arena_.capacity() < kMaxArena) arena_.reserve(kMaxArena);  // pages come as they are used
    s.arena_off = arena_.size();
    arena_.insert(arena_.end(), p, p + n);
  }
  ++size_;
}

}  // namespace navri::tokenizer
