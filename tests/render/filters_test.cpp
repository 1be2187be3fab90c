#include "render/filters.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace navri::render {
namespace {

TEST(FiltersTest, EmojiBulletLine) {
  struct Case {
    std::string line;
    bool want;
  };
  std::vector<Case> cases = {
      {"📁 src", true},
      {"  \t📁 src", true},
      {"→ next", true},
      {"• item", true},
      {"⟹ then", true},
      {"✅ done", true},         // So category
      {"→next", false},          // no space after the symbol
      {"📁", false},             // nothing after it
      {"- 📁 src", false},       // already a list item
      {"* 📁 src", false},
      {"+ 📁 src", false},
      {"a word", false},
      {"", false},
      {"   ", false},
      {"\xff src", false},       // not UTF-8
      {"⚠️ Warning", false},     // the variation selector follows, not a space
  };
  for (const Case& c : cases) EXPECT_EQ(IsEmojiBulletLine(c.line), c.want) << c.line;
}

TEST(FiltersTest, NormalizeListMarkers) {
  struct Case {
    std::string name, in, want;
  };
  std::vector<Case> cases = {
      {"one line stays", "📁 src\ntext", "📁 src\ntext"},
      {"two in a row", "📁 src\n📁 docs", "- 📁 src\n- 📁 docs"},
      {"arrows", "→ next\n→ then", "- → next\n- → then"},
      {"no space after the arrow", "→next\n→then", "→next\n→then"},
      {"indentation kept", "  📁 a\n\t📁 b", "  - 📁 a\n\t- 📁 b"},
      {"only the run is marked", "intro\n📁 a\n📁 b\nend\n📁 alone", "intro\n- 📁 a\n- 📁 b\nend\n📁 alone"},
      {"a list item does not pair", "- 📁 src\n📁 docs", "- 📁 src\n📁 docs"},
      {"inside a fence", "```\n📁 a\n📁 b\n```", "```\n📁 a\n📁 b\n```"},
      {"fence lines do not count", "📁 a\n```sh\n📁 b\n```\n📁 c", "📁 a\n```sh\n📁 b\n```\n📁 c"},
      {"after a closed fence", "```\nx\n```\n📁 a\n📁 b", "```\nx\n```\n- 📁 a\n- 📁 b"},
      {"trailing line break kept", "📁 a\n📁 b\n", "- 📁 a\n- 📁 b\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(NormalizeListMarkers(c.in), c.want) << c.name;
}

TEST(FiltersTest, NeutralizeColoredEmoji) {
  struct Case {
    std::string name, in, want;
  };
  std::vector<Case> cases = {
      {"with its space", "📁 src", "src"},
      {"alone", "x📁y", "xy"},
      {"several", "🔴 a 🟢 b 🚀", "a b "},
      {"variation selector goes with it", "⚠️ Warning", "Warning"},
      {"bare sign without the selector stays", "⚠ Warning", "⚠ Warning"},
      {"gear with selector", "⚙️ settings", "settings"},
      {"bare gear stays", "⚙ x", "⚙ x"},
      {"card index with and without selector", "🗂️ a 🗂 b", "a b"},
      {"only one space is taken", "📁  two", " two"},
      {"other emoji stay", "😀 ok ✅", "😀 ok ✅"},
      {"cross and marks", "❌ no ❗ ❓", "no "},
      {"plain text untouched", "hello, мир", "hello, мир"},
  };
  for (const Case& c : cases) EXPECT_EQ(NeutralizeColoredEmoji(c.in), c.want) << c.name;

  // The two filters together, as the chat applies them.
  EXPECT_EQ(NeutralizeColoredEmoji(NormalizeListMarkers("📁 src\n📁 docs")), "- src\n- docs");
}

}  // namespace
}  // namespace navri::render
