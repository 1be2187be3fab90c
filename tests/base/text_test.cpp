#include "base/text.h"

#include <gtest/gtest.h>

#include <initializer_list>

namespace navri::text {
namespace {

using namespace std::chrono_literals;

TEST(TextTest, QuoteMatchesGo) {
  struct Case {
    std::string in, want;
  };
  std::vector<Case> cases = {
      {"", R"("")"},
      {"hello", R"("hello")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"tab\tnl\ncr\r", R"("tab\tnl\ncr\r")"},
      {"\x01\x7f", R"("\x01\x7f")"},
      {"привет", "\"привет\""},
      {"\xff", R"("\xff")"},
      {"a\xc3", R"("a\xc3")"},
      {"\u00a0", R"("\u00a0")"},
      {"\u200b", R"("\u200b")"},
      {"😀", "\"😀\""},
      {"\U000E0001", R"("\U000e0001")"},
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.in;
}

TEST(TextTest, DurationTextMatchesGo) {
  struct Case {
    Duration d;
    std::string want;
  };
  std::vector<Case> cases = {
      {0ns, "0s"},         {1ns, "1ns"},           {1500ns, "1.5µs"},      {15ms, "15ms"},
      {1234ms, "1.234s"},  {65s, "1m5s"},          {2h, "2h0m0s"},         {-1500ms, "-1.5s"},
      {3723s, "1h2m3s"},   {100ms + 1ns, "100.000001ms"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.d), c.want);
}

TEST(TextTest, ParseDuration) {
  EXPECT_EQ(*ParseDuration("1m30s"), 90s);
  EXPECT_EQ(*ParseDuration("10s"), 10s);
  EXPECT_EQ(*ParseDuration("1.5h"), 90min);
  EXPECT_EQ(*ParseDuration("300ms"), 300ms);
  EXPECT_EQ(*ParseDuration("-2us"), -2us);
  EXPECT_EQ(*ParseDuration("0"), 0s);
  for (const char* bad : {"", "10", "s", "1x", "abc", "1.s2"}) {
    auto r = ParseDuration(bad);
    EXPECT_FALSE(r) << bad;
  }
  EXPECT_EQ(ParseDuration("10").error().Message(), "time: missing unit in duration \"10\"");
}

TEST(TextTest, Cuts) {
  EXPECT_EQ(CutBytes("hello", 5), "hello");
  EXPECT_EQ(CutBytes("hello", 3), "hel...");
  EXPECT_EQ(CutRunes("привет", 3), "при...");
  EXPECT_EQ(CutRunes("при", 3), "при");
  EXPECT_EQ(CutBytes("при", 3), "п\xd1...");  // a byte cut may split a character
  EXPECT_EQ(CutNoted("hello", 5), "hello");
  EXPECT_EQ(CutNoted("hello", 3), "hel ... [cut at 3 bytes]");
  EXPECT_EQ(CutNoted("при", 3), "п ... [cut at 3 bytes]");  // never half a character
  EXPECT_EQ(CutNoted("\x80\x80\x80\x80\x80", 2), "\x80\x80 ... [cut at 2 bytes]");
}

TEST(TextTest, LowerUpperLatinAndCyrillic) {
  EXPECT_EQ(ToLower("Hello МИР Ёж"), "hello мир ёж");
  EXPECT_EQ(ToUpper("hello мир"), "HELLO МИР");
  EXPECT_EQ(ToLower("A\xff" "B"), "a\xff" "b");
  EXPECT_TRUE(EqualFold("ПРИВЕТ", "привет"));
}

TEST(TextTest, TrimFieldsSplit) {
  EXPECT_EQ(TrimSpace(" \t\u00a0 x y \n\u3000"), "x y");
  auto f = Fields("  a b\u00a0c\n\nd  ");
  ASSERT_EQ(f.size(), 4u);
  EXPECT_EQ(f[2], "c");
  auto s = Split("a,b,,c", ",");
  ASSERT_EQ(s.size(), 4u);
  EXPECT_EQ(s[2], "");
  EXPECT_EQ(Split("", ",").size(), 1u);
  EXPECT_EQ(ReplaceAll("aXbXc", "X", "--"), "a--b--c");
}

TEST(TextTest, Utf8Decoding) {
  EXPECT_TRUE(IsValidUTF8("привет 😀"));
  EXPECT_FALSE(IsValidUTF8("\xed\xa0\x80"));  // surrogate
  EXPECT_FALSE(IsValidUTF8("\xc0\xaf"));      // overlong
  EXPECT_EQ(SanitizeUTF8("a\xff" "z"), "a\uFFFDz");
  EXPECT_EQ(RuneCount("при😀"), 4u);
  EXPECT_EQ(DecodeLastRune("ab😀").size, 4);
  EXPECT_EQ(PrefixRunes("при", 2), "пр");
}

}  // namespace
// A typo in a settings key is answered with the key meant; a word far from
// every candidate gets no guess.
TEST(TextTest, NearestCandidate) {
  const std::vector<std::string> keys = {"llm-model", "llm-base-url", "context-size", "command", "args", "env"};
  struct Case {
    std::string_view word, want;
  };
  for (const auto& c : std::initializer_list<Case>{
           {"llm-modle", "llm-model"},
           {"llm-base-ur", "llm-base-url"},
           {"contextsize", "context-size"},
           {"comand", "command"},
           {"evn", "env"},
           {"arg", "args"},
           {"temperature", ""},
           {"x", ""},
       }) {
    EXPECT_EQ(Nearest(c.word, keys), c.want) << c.word;
  }
  EXPECT_EQ(DidYouMean("comand", keys), " (did you mean \"command\"?)");
  EXPECT_EQ(DidYouMean("zzz", keys), "");
}

}  // namespace navri::text
