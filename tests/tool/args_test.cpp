#include "tool/args.h"

#include <gtest/gtest.h>

#include "tool/path.h"

namespace navri::tool {
namespace {

TEST(ArgsTest, DecodesLikeATypedRecord) {
  auto a = Args::Parse(R"({"path":"x","limit":5.0,"flag":true,"tags":["a","b"],"gone":null,"extra":{}})");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->String("path"), "x");
  EXPECT_EQ(a->Int("limit"), 5);
  EXPECT_TRUE(a->Bool("flag"));
  EXPECT_EQ(a->OptBool("gone"), std::nullopt);
  EXPECT_EQ(a->OptBool("missing"), std::nullopt);
  EXPECT_EQ(a->Strings("tags"), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(a->String("gone"), "");
  EXPECT_FALSE(a->Err());

  for (std::string_view empty : {"", "  ", "null", "{}"}) {
    auto e = Args::Parse(empty);
    ASSERT_TRUE(e) << empty;
    EXPECT_EQ(e->String("path"), "");
  }
}

TEST(ArgsTest, ReportsTheFirstMismatch) {
  struct Case {
    std::string raw;
    std::string want;
  };
  std::vector<Case> cases = {
      {R"({"path":42})", R"("path": expected string, got number)"},
      {R"({"limit":"10"})", R"("limit": expected integer, got string)"},
      {R"({"limit":2.5})", R"("limit": expected integer, got 2.5)"},
      {R"({"limit":1e300})", R"("limit": expected integer, got 1e+300)"},
      {R"({"limit":18446744073709551615})", R"("limit": expected integer in range, got number)"},
      {R"({"flag":"true"})", R"("flag": expected boolean, got string)"},
      {R"({"tags":["a",1]})", R"("tags": expected array of strings, got number)"},
  };
  for (const auto& c : cases) {
    auto a = Args::Parse(c.raw);
    ASSERT_TRUE(a);
    (void)a->String("path");
    (void)a->Int("limit");
    (void)a->Bool("flag");
    (void)a->Strings("tags");
    EXPECT_EQ(a->Err().Message(), c.want) << c.raw;
    EXPECT_EQ(InvalidParams(a->Err()).Content, "invalid parameters: " + c.want);
  }
  EXPECT_FALSE(Args::Parse("[1]"));
  EXPECT_FALSE(Args::Parse("{\"a\":"));
}

// A NUL would cut a path or a command where the system reads it.
TEST(ArgsTest, NulCharactersOnlyInDataMembers) {
  struct Case {
    std::string raw;
    std::string want;  // "" when accepted
  };
  std::vector<Case> cases = {
      {R"({"path":"notes.txt\u0000/etc/passwd"})", R"("path": contains a NUL character)"},
      {R"({"tags":["a","\u0000"]})", R"("tags": contains a NUL character)"},
      {R"({"steps":[{"id":"1","description":{"deep":"x\u0000"}}]})", R"("steps": contains a NUL character)"},
      {R"({"content":"a\u0000b","path":"p"})", ""},
      {R"({"path":"a\\u0000b"})", ""},  // an escaped backslash, then text
  };
  for (const auto& c : cases) {
    auto a = Args::Parse(c.raw, {"content"});
    if (c.want.empty()) {
      EXPECT_TRUE(a) << c.raw;
    } else {
      ASSERT_FALSE(a) << c.raw;
      EXPECT_EQ(InvalidParams(a.error()).Content, "invalid parameters: " + c.want);
    }
  }
}

TEST(PathTest, CleanAndAbs) {
  struct Case {
    std::string in, want;
  };
  std::vector<Case> cases = {
      {"", "."},          {"/", "/"},         {"/a//b/", "/a/b"},  {"/a/./b/../c", "/a/c"},
      {"/../a", "/a"},    {"a/../..", ".."},  {"./x/", "x"},
  };
  for (const auto& c : cases) EXPECT_EQ(CleanPath(c.in), c.want) << c.in;
  EXPECT_EQ(AbsPath("/tmp/../etc").value(), "/etc");
  auto rel = AbsPath("sub/file.txt");
  ASSERT_TRUE(rel);
  EXPECT_TRUE(rel->starts_with("/") && rel->ends_with("/sub/file.txt")) << *rel;
}

}  // namespace
}  // namespace navri::tool
