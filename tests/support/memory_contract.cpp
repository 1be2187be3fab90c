#include "memory_contract.h"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "messages.h"

namespace navri::testing {

using messages::Contents;

void CheckMemoryContract(const std::function<std::unique_ptr<memory::Memory>()>& make) {
  const Context ctx = Context::Background();
  const memory::ContextRequest req{"system text", {}};

  auto fresh = make();
  EXPECT_EQ(fresh->InputTokens(), 0);
  EXPECT_TRUE(fresh->Messages().empty());
  EXPECT_TRUE(fresh->OriginalMessages().empty());

  auto mem = make();
  mem->Append({provider::kRoleUser, "first question"});
  mem->Append({provider::kRoleAssistant, "first answer"});
  mem->Append({provider::kRoleUser, "second question"});
  const std::vector<std::string> want{"first question", "first answer", "second question"};
  EXPECT_EQ(Contents(mem->Messages()), want);
  EXPECT_EQ(Contents(mem->OriginalMessages()), want);

  // The status bar reads InputTokens while a run builds contexts.
  std::atomic<bool> stop{false};
  std::thread reader([&] {
    while (!stop.load()) EXPECT_GE(mem->InputTokens(), 0);
  });
  for (int i = 0; i < 50; ++i) {
    auto built = mem->BuildContext(ctx, req);
    ASSERT_TRUE(built) << built.error().Message();
    EXPECT_EQ(Contents(built->Messages), want);
    EXPECT_GT(built->MaxTokens, 0);
  }
  stop.store(true);
  reader.join();
  EXPECT_GT(mem->InputTokens(), 0);

  // InputTokens keeps the size of the last context built; clearing the
  // conversation does not reset it.
  mem->SetMessages({});
  EXPECT_TRUE(mem->Messages().empty());
  EXPECT_TRUE(mem->OriginalMessages().empty());
  mem->Append({provider::kRoleUser, "again"});
  auto built = mem->BuildContext(ctx, req);
  ASSERT_TRUE(built);
  EXPECT_EQ(Contents(built->Messages), std::vector<std::string>{"again"});
}

}  // namespace navri::testing
