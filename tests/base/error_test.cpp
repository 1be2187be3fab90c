#include "base/error.h"

#include <gtest/gtest.h>

namespace navri {
namespace {

struct OverflowNode : ErrorNode {
  explicit OverflowNode(int n) : tokens(n) { message = "overflow " + std::to_string(n); }
  int tokens;
};

TEST(ErrorTest, WrapPrefixesAndKeepsTypedCauseAtAnyDepth) {
  Error base = Error::Make<OverflowNode>(42);
  Error wrapped = base.Wrap("read sse stream").Wrap("provider chat");
  EXPECT_EQ(wrapped.Message(), "provider chat: read sse stream: overflow 42");
  const auto* o = wrapped.As<OverflowNode>();
  ASSERT_NE(o, nullptr);
  EXPECT_EQ(o->tokens, 42);
  EXPECT_EQ(Error("plain").Wrap("x").As<OverflowNode>(), nullptr);
}

TEST(ErrorTest, IsFindsSentinelThroughWraps) {
  Error e = ErrCanceled().Wrap("http request");
  EXPECT_TRUE(e.Is(ErrCanceled()));
  EXPECT_FALSE(e.Is(ErrDeadlineExceeded()));
  EXPECT_FALSE(Error("context canceled").Is(ErrCanceled()));
}

TEST(ErrorTest, WrapfAndResult) {
  Result<int> r = Fail(Wrapf(Error("boom"), "register {} tool", "read"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "register read tool: boom");
  EXPECT_EQ(fmt::format("{}", r.error()), "register read tool: boom");
}

}  // namespace
}  // namespace navri
