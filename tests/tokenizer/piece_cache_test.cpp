#include <string>

#include <gtest/gtest.h>

#include "tokenizer/piece_cache.h"

namespace navri::tokenizer {
namespace {

const uint8_t* Bytes(std::string_view s) { return reinterpret_cast<const uint8_t*>(s.data()); }

// Distinct tables the caches belong to.
const int kOwnerA = 0, kOwnerB = 0;

TEST(PieceCacheTest, SameHashDifferentBytesIsAMiss) {
  PieceCache& c = PieceCache::ForThread(&kOwnerA);
  const std::string a = "alpha", b = "bravo", long_a(100, 'a'), long_b = std::string(99, 'a') + "b";
  c.Insert(Bytes(a), a.size(), 7, 1);
  c.Insert(Bytes(long_a), long_a.size(), 7, 13);
  EXPECT_EQ(c.Find(Bytes(a), a.size(), 7), 1u);
  EXPECT_EQ(c.Find(Bytes(long_a), long_a.size(), 7), 13u);
  EXPECT_EQ(c.Find(Bytes(b), b.size(), 7), PieceCache::kMiss);
  EXPECT_EQ(c.Find(Bytes(long_b), long_b.size(), 7), PieceCache::kMiss);
  EXPECT_EQ(c.Find(Bytes(a), 4, 7), PieceCache::kMiss);
}

TEST(PieceCacheTest, StartsAgainWhenFullAndStaysBounded) {
  PieceCache::ForThread(&kOwnerA).Insert(Bytes("abc"), 3, 1, 1);
  PieceCache& c = PieceCache::ForThread(&kOwnerB);
  EXPECT_EQ(c.Size(), 0u) << "another table's counts are dropped";
  size_t most = 0;
  for (uint32_t i = 0; i < PieceCache::kMaxSlots * 2; ++i) {
    std::string key = "piece" + std::to_string(i);
    c.Insert(Bytes(key), key.size(), i * 0x9E3779B97F4A7C15ull, i);
    ASSERT_EQ(c.Find(Bytes(key), key.size(), i * 0x9E3779B97F4A7C15ull), i);
    most = std::max(most, c.Size());
  }
  EXPECT_LE(most, PieceCache::kMaxSlots / 2);
  // Long pieces fill the byte store and restart it the same way.
  std::string big(200000, 'x');
  for (uint64_t i = 0; i < 100; ++i) {
    big[0] = static_cast<char>(i);
    c.Insert(Bytes(big), big.size(), i, static_cast<uint32_t>(i));
    ASSERT_EQ(c.Find(Bytes(big), big.size(), i), i);
  }
  EXPECT_LT(c.Size(), 100u);
}

}  // namespace
}  // namespace navri::tokenizer
