#include "session/session.h"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "support/memory_double.h"

namespace navri::session {
namespace {

using namespace std::chrono_literals;

MemoryFactory Factory(std::atomic<int>& made) {
  return [&made] {
    ++made;
    return std::make_shared<testing::MemoryDouble>();
  };
}

TEST(SessionTest, GetOrCreateGeneratesAndReusesIdentifiers) {
  std::atomic<int> made{0};
  Store store(Factory(made));
  auto first = store.GetOrCreate("");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->first.size(), 32u);
  EXPECT_EQ(first->first.find_first_not_of("0123456789abcdef"), std::string::npos);
  auto again = store.GetOrCreate(first->first);
  EXPECT_EQ(again->second, first->second);
  auto chosen = store.GetOrCreate("abc");
  EXPECT_EQ(chosen->first, "abc");
  EXPECT_NE(chosen->second, first->second);
  EXPECT_EQ(made, 2);
  EXPECT_NE(store.GetOrCreate("")->first, first->first);
}

TEST(SessionTest, ConcurrentCreationMakesOneSessionPerId) {
  std::atomic<int> made{0};
  Store store(Factory(made));
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      for (int j = 0; j < 200; ++j) ASSERT_TRUE(store.GetOrCreate("s" + std::to_string((i + j) % 10)));
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(store.Size(), 10u);
  EXPECT_EQ(made, 10);
}

TEST(SessionTest, RunsOfOneSessionTakeTurns) {
  Session s(std::make_shared<testing::MemoryDouble>());
  auto bg = Context::Background();
  std::atomic<int> inside{0}, most{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      auto turn = s.Acquire(bg);
      ASSERT_TRUE(turn);
      int now = ++inside;
      most = std::max(most.load(), now);
      std::this_thread::sleep_for(5ms);
      --inside;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(most, 1);

  // A waiting request gives up when its client leaves.
  auto held = s.Acquire(bg);
  ASSERT_TRUE(held);
  auto [ctx, cancel] = WithCancel(bg);
  std::thread([c = cancel] { std::this_thread::sleep_for(20ms); c(); }).detach();
  auto waited = s.Acquire(ctx);
  ASSERT_FALSE(waited);
  EXPECT_TRUE(waited.error().Is(ErrCanceled()));
}

}  // namespace
}  // namespace navri::session
