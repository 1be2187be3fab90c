#include "base/context.h"

#include <poll.h>

#include <atomic>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "base/channel.h"

namespace navri {
namespace {

using namespace std::chrono_literals;

TEST(ContextTest, CancelReachesEveryDescendantButNotTheParent) {
  auto [parent, cancel_parent] = WithCancel(Context::Background());
  auto [child, cancel_child] = WithCancel(parent);
  Context grandchild = WithValue(child, "depth", 2);
  cancel_child();
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(grandchild.Done());
  EXPECT_FALSE(parent.Done());
  EXPECT_TRUE(grandchild.Err().Is(ErrCanceled()));
  cancel_parent();
  EXPECT_TRUE(parent.Done());
}

TEST(ContextTest, DeadlineCancelsWithDeadlineExceeded) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), 30ms);
  auto [child, cancel_child] = WithCancel(ctx);
  EXPECT_FALSE(ctx.Done());
  EXPECT_TRUE(child.WaitFor(5s));
  EXPECT_TRUE(child.Err().Is(ErrDeadlineExceeded()));
  EXPECT_TRUE(ctx.Deadline().has_value());
  EXPECT_EQ(child.Deadline(), ctx.Deadline());
}

TEST(ContextTest, ChildDeadlineNeverLaterThanParent) {
  auto [parent, c1] = WithTimeout(Context::Background(), 1s);
  auto [child, c2] = WithTimeout(parent, 1h);
  EXPECT_EQ(child.Deadline(), parent.Deadline());
}

TEST(ContextTest, ValuesAreInheritedAndShadowed) {
  Context a = WithValue(Context::Background(), "depth", 1);
  auto [b, cancel] = WithCancel(a);
  Context c = WithValue(b, "depth", 2);
  EXPECT_EQ(b.ValueAs<int>("depth"), 1);
  EXPECT_EQ(c.ValueAs<int>("depth"), 2);
  EXPECT_FALSE(c.ValueAs<int>("other").has_value());
  EXPECT_FALSE(c.ValueAs<std::string>("depth").has_value());
}

TEST(ContextTest, OnDoneRunsOnceAndRegistrationResetPreventsIt) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::atomic<int> ran{0}, skipped{0};
  auto reg = ctx.OnDone([&] { ++ran; });
  {
    auto gone = ctx.OnDone([&] { ++skipped; });
  }
  cancel();
  cancel();
  EXPECT_EQ(ran, 1);
  EXPECT_EQ(skipped, 0);
  auto late = ctx.OnDone([&] { ++ran; });  // already done: runs at once
  EXPECT_EQ(ran, 2);
}

// Either side ends the linked context; ending it touches neither side, and
// once it is gone the second side's cancellation finds nothing registered.
TEST(ContextTest, LinkedContextEndsWithEitherSide) {
  for (bool first : {true, false}) {
    auto [a, cancel_a] = WithCancel(Context::Background());
    auto [b, cancel_b] = WithCancel(Context::Background());
    LinkedContext linked(a, b);
    EXPECT_FALSE(linked.ctx().Done());
    first ? cancel_a() : cancel_b();
    EXPECT_TRUE(linked.ctx().Done()) << (first ? "a" : "b");
    EXPECT_TRUE(linked.ctx().Err().Is(ErrCanceled()));
  }
  auto [a, cancel_a] = WithCancel(Context::Background());
  auto [b, cancel_b] = WithCancel(Context::Background());
  std::optional<Context> kept;
  {
    LinkedContext linked(a, b);
    kept = linked.ctx();
  }
  EXPECT_TRUE(kept->Done());
  EXPECT_FALSE(a.Done());
  EXPECT_FALSE(b.Done());
  cancel_b();
  EXPECT_FALSE(a.Done());
}

TEST(ContextTest, FdBecomesReadableOnCancel) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  pollfd p{ctx.Fd(), POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 0), 0);
  std::thread t([c = cancel] { std::this_thread::sleep_for(20ms); c(); });
  EXPECT_EQ(::poll(&p, 1, 5000), 1);
  t.join();
}

// Every kind of wait wakes up on cancellation.
TEST(ContextTest, CancellationWakesEveryWait) {
  struct Case {
    const char* name;
    std::function<void(const Context&)> wait;
  };
  Channel<int> full(1);
  ASSERT_TRUE(full.TrySend(1));
  Channel<int> empty(1);
  std::vector<Case> cases = {
      {"Wait", [](const Context& c) { c.Wait(); }},
      {"WaitFor", [](const Context& c) { c.WaitFor(1h); }},
      {"Channel::Receive", [&](const Context& c) { EXPECT_FALSE(empty.Receive(c).has_value()); }},
      {"Channel::Send", [&](const Context& c) { EXPECT_FALSE(full.Send(c, 2)); }},
      {"poll", [](const Context& c) {
         pollfd p{c.Fd(), POLLIN, 0};
         ::poll(&p, 1, 3600 * 1000);
       }},
  };
  for (auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto [ctx, cancel] = WithCancel(Context::Background());
    auto start = Clock::now();
    std::thread waiter([&, c = ctx] { tc.wait(c); });
    std::this_thread::sleep_for(20ms);
    cancel();
    waiter.join();
    EXPECT_LT(Clock::now() - start, 5s);
  }
}

TEST(ChannelTest, BoundedFifoWithClose) {
  Channel<std::string> ch(2);
  auto bg = Context::Background();
  EXPECT_TRUE(ch.Send(bg, "a"));
  EXPECT_TRUE(ch.Send(bg, "b"));
  EXPECT_FALSE(ch.TrySend("c"));
  std::thread producer([&] { EXPECT_TRUE(ch.Send(bg, "c")); });
  EXPECT_EQ(ch.Receive(bg), "a");
  producer.join();
  ch.Close();
  EXPECT_FALSE(ch.Send(bg, "d"));
  EXPECT_EQ(ch.Receive(bg), "b");
  EXPECT_EQ(ch.Receive(bg), "c");
  EXPECT_EQ(ch.Receive(bg), std::nullopt);
}

TEST(ChannelTest, ManyProducersNothingLost) {
  Channel<int> ch(64);
  auto bg = Context::Background();
  std::vector<std::thread> producers;
  for (int p = 0; p < 8; ++p) {
    producers.emplace_back([&, p] {
      for (int i = 0; i < 1000; ++i) ch.Send(bg, p * 1000 + i);
    });
  }
  long sum = 0;
  for (int i = 0; i < 8000; ++i) sum += *ch.Receive(bg);
  for (auto& t : producers) t.join();
  EXPECT_EQ(sum, 7999L * 8000 / 2);
}

}  // namespace
}  // namespace navri
