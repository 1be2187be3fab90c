#include "base/signals.h"

#include <signal.h>

#include <gtest/gtest.h>

namespace navri {
namespace {

using namespace std::chrono_literals;

// A hang-up or a user signal stops the work as a termination does, instead
// of ending the process and leaving its children behind.
TEST(SignalsTest, SignalCancelsTheContextInsteadOfEndingTheProcess) {
  for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGUSR1}) {
    SCOPED_TRACE(sig);
    auto binding = SignalBinding::Bind(Context::Background(), {SIGINT, SIGTERM});
    EXPECT_FALSE(binding->context().Done());
    ::kill(::getpid(), sig);
    EXPECT_TRUE(binding->context().WaitFor(5s));
    EXPECT_EQ(binding->received(), sig);
  }
}

TEST(SignalsTest, ReleaseRestoresTheEarlierHandler) {
  struct sigaction ign{}, old{};
  ign.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGUSR1, &ign, &old), 0);
  {
    auto binding = SignalBinding::Bind(Context::Background(), {SIGUSR1});
    struct sigaction now{};
    ::sigaction(SIGUSR1, nullptr, &now);
    EXPECT_NE(now.sa_handler, SIG_IGN);
  }
  struct sigaction after{};
  ::sigaction(SIGUSR1, nullptr, &after);
  EXPECT_EQ(after.sa_handler, SIG_IGN);
  ::sigaction(SIGUSR1, &old, nullptr);
}

}  // namespace
}  // namespace navri
