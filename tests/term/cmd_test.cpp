#include "term/cmd.h"

#include <gtest/gtest.h>

#include <thread>

namespace navri::term {
namespace {

using namespace std::chrono_literals;

TEST(CmdTest, BatchesCanBeLookedInto) {
  int runs = 0;
  Cmd task = Cmd([&runs] {
    ++runs;
    return Msg(std::string("done"));
  });
  Cmd cmd = Batch({Println("one"), Cmd(), Batch({ClearScreen(), Println("two")}), nullptr, task, Quit()});
  ASSERT_EQ(cmd.kind(), Cmd::Kind::Batch);
  EXPECT_EQ(cmd.children().size(), 5u);  // absent commands dropped, the inner batch flattened
  EXPECT_EQ(cmd.Printed(), (std::vector<std::string>{"one", "two"}));
  EXPECT_TRUE(cmd.ClearsScreen());
  EXPECT_TRUE(cmd.Quits());
  std::vector<Cmd> tasks = cmd.Tasks();
  ASSERT_EQ(tasks.size(), 1u);
  EXPECT_EQ(runs, 0);  // looking runs nothing
  EXPECT_EQ(*tasks[0].Run().As<std::string>(), "done");

  EXPECT_FALSE(Batch({}));
  EXPECT_FALSE(Batch({Cmd(), nullptr}));
  EXPECT_EQ(Batch({Println("x")}).kind(), Cmd::Kind::Print);
  EXPECT_FALSE(Println("x").Quits());
  EXPECT_EQ(*Emit(std::string("m")).Run().As<std::string>(), "m");
  Cmd tick = Tick(5s, [](Clock::time_point) { return std::string("t"); });
  EXPECT_EQ(tick.delay(), 5s);
  EXPECT_EQ(*tick.Run().As<std::string>(), "t");  // at once, for tests
}

TEST(CmdTest, ReceiveTakesWaitingValuesAtOnceAndWaitsOtherwise) {
  auto q = std::make_shared<Channel<std::string>>(4);
  Cmd r = Receive(q);
  EXPECT_TRUE(r.CanTryNow());
  EXPECT_TRUE(r.TryNow().Empty());
  q->Send(Context::Background(), "a");
  EXPECT_EQ(*r.TryNow().As<std::string>(), "a");

  std::thread sender([q] {
    std::this_thread::sleep_for(20ms);
    q->Send(Context::Background(), "b");
  });
  EXPECT_EQ(*r.Run().As<std::string>(), "b");  // the blocking way, as a task
  sender.join();

  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  EXPECT_TRUE(r.Run(ctx).Empty());  // the program stopped
  q->Close();
  EXPECT_TRUE(r.Run().Empty());
  EXPECT_FALSE(Cmd([] { return Msg(); }).CanTryNow());
}

}  // namespace
}  // namespace navri::term
