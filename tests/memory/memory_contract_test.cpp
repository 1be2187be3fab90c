#include <gtest/gtest.h>

#include "support/memory_contract.h"
#include "support/memory_double.h"

namespace navri::memory {
namespace {

TEST(MemoryContractTest, DoubleMeetsTheContract) {
  testing::CheckMemoryContract([] { return std::make_unique<testing::MemoryDouble>(); });
}

TEST(MemoryContractTest, DoubleSummarizeKeepsOriginals) {
  testing::MemoryDouble mem;
  for (int i = 0; i < 5; ++i) mem.Append({provider::kRoleUser, "m" + std::to_string(i)});
  ASSERT_TRUE(mem.Summarize(Context::Background()));
  EXPECT_EQ(mem.Messages().size(), 3u);
  EXPECT_EQ(mem.Messages()[0].Content, "[summary of 3 messages]");
  EXPECT_EQ(mem.OriginalMessages().size(), 5u);
}

}  // namespace
}  // namespace navri::memory
