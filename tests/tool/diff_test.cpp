#include <gtest/gtest.h>

#include "tool/diff.h"

namespace navri::tool {
namespace {

std::string Numbered(int from, int to, std::string_view changed_at = "", int at = -1) {
  std::string out;
  for (int i = from; i <= to; ++i) out += (i == at ? std::string(changed_at) : "line " + std::to_string(i)) + "\n";
  return out;
}

TEST(DiffTest, UnifiedHunks) {
  struct Case {
    std::string name, before, after, want;
  };
  const Case cases[] = {
      {"equal texts: no diff", "a\nb\n", "a\nb\n", ""},
      {"one line changed, three lines of context",
       Numbered(1, 10),
       Numbered(1, 10, "changed", 5),
       "--- a/f\n+++ b/f\n@@ -2,7 +2,7 @@\n line 2\n line 3\n line 4\n-line 5\n+changed\n line 6\n line 7\n line 8\n"},
      {"changes far apart: two hunks",
       Numbered(1, 20),
       [] {
         std::string s = Numbered(1, 20);
         s.replace(s.find("line 2\n"), 7, "two\n");
         s.replace(s.find("line 18\n"), 8, "eighteen\n");
         return s;
       }(),
       "--- a/f\n+++ b/f\n@@ -1,5 +1,5 @@\n line 1\n-line 2\n+two\n line 3\n line 4\n line 5\n"
       "@@ -15,6 +15,6 @@\n line 15\n line 16\n line 17\n-line 18\n+eighteen\n line 19\n line 20\n"},
      {"into an empty file", "", "a\nb\n", "--- a/f\n+++ b/f\n@@ -0,0 +1,2 @@\n+a\n+b\n"},
      {"a line inserted", "a\nc\n", "a\nb\nc\n", "--- a/f\n+++ b/f\n@@ -1,2 +1,3 @@\n a\n+b\n c\n"},
      {"the last line feed dropped", "a\n", "a", "--- a/f\n+++ b/f\n(no line feed at the end any more)\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(UnifiedDiff(c.before, c.after, "f"), c.want) << c.name;
  }
}

TEST(DiffTest, NewFileSummaryAndBinary) {
  std::string twelve;
  for (int i = 1; i <= 12; ++i) twelve += "l" + std::to_string(i) + "\n";
  EXPECT_EQ(NewFileSummary(twelve, "n.txt"),
            "new file n.txt: 39 bytes, 12 lines\n+l1\n+l2\n+l3\n+l4\n+l5\n+l6\n+l7\n+l8\n+l9\n+l10\n… 2 more lines\n");
  EXPECT_EQ(NewFileSummary(std::string("\x7f" "ELF\0\1", 6), "a.out"), "new file a.out: binary content, 6 bytes");
  EXPECT_TRUE(LooksBinary("\xff\xfe"));
  EXPECT_FALSE(LooksBinary("текст"));
}

}  // namespace
}  // namespace navri::tool
