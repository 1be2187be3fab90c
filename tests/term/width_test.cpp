#include "term/width.h"

#include <gtest/gtest.h>

#include "term/controls.h"
#include "base/text.h"
#include "term/style.h"
#include "term/textarea.h"

namespace navri::term {
namespace {

TEST(WidthTest, DisplayWidth) {
  struct Case {
    std::string s;
    int want;
  };
  std::vector<Case> cases = {
      {"", 0},
      {"hello", 5},
      {"привет", 6},
      {"日本語", 6},              // wide East Asian
      {"e\u0301", 1},            // combining acute accent takes no column
      {"😀", 2},
      {"\x1b[1;38;5;36mhi\x1b[0m", 2},  // escape sequences take none
      {"\x1b]8;;http://x\x1b\\link\x1b]8;;\x1b\\", 4},
      {"a\tb", 2},               // control characters take none
  };
  for (const auto& c : cases) EXPECT_EQ(StringWidth(c.s), c.want) << c.s;
}

TEST(ControlsTest, StripAndKeepStyles) {
  struct Case {
    std::string in;
    std::string stripped;  // StripControls
    std::string kept;      // KeepStyles
  };
  std::vector<Case> cases = {
      {"plain\ttab\nline é日本", "plain\ttab\nline é日本", "plain\ttab\nline é日本"},
      {"\x1b[1;38;5;36mbold\x1b[0m", "[1;38;5;36mbold[0m", "\x1b[1;38;5;36mbold\x1b[0m"},
      {"\x1b[2J\x1b[H", "[2J[H", "[2J[H"},
      {"\x1b]0;title\x07", "]0;title", "]0;title"},
      {"\x1b[31", "[31", "[31"},                          // never closed: not a colour
      {"\xc2\x9b" "31m \xc2\x85next", "31m next", "31m next"},  // C1: CSI and NEL
      {std::string("a\x7f\x08\r\0b", 6), "ab", "ab"},
      {"bad \xff byte", "bad \xef\xbf\xbd byte", "bad \xef\xbf\xbd byte"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(StripControls(c.in), c.stripped) << text::Quote(c.in);
    EXPECT_EQ(KeepStyles(c.in), c.kept) << text::Quote(c.in);
  }
}

TEST(WidthTest, TruncateKeepsEscapes) {
  EXPECT_EQ(Truncate("hello world", 5), "hello");
  EXPECT_EQ(Truncate("日本語", 5), "日本");  // a wide character never straddles the edge
  EXPECT_EQ(Truncate("\x1b[1mbold text\x1b[0m", 4), "\x1b[1mbold\x1b[0m");
}

TEST(WidthTest, WordWrap) {
  struct Case {
    std::string in;
    int width;
    std::string want;
  };
  std::vector<Case> cases = {
      {"the quick brown fox", 10, "the quick\nbrown fox"},
      {"short", 10, "short"},
      {"abcdefghijkl", 5, "abcde\nfghij\nkl"},  // long words are cut
      {"a abcdefghij b", 5, "a\nabcde\nfghij\nb"},
      {"日本語のテキスト", 6, "日本語\nのテキ\nスト"},
      {"  indented line", 20, "  indented line"},
      {"two\nlines here", 5, "two\nlines\nhere"},
      {"\x1b[2mdim words here\x1b[0m", 9, "\x1b[2mdim words\nhere\x1b[0m"},
  };
  for (const auto& c : cases) EXPECT_EQ(Wrap(c.in, c.width), c.want) << c.in;
}

TEST(WidthTest, WrapLineCountMatchesTheTextAreaRows) {
  struct Case {
    std::string line;
    int width;
    int rows;
  };
  std::vector<Case> cases = {
      {"", 10, 1},
      {"aaaaaaaaa", 10, 1},
      {"aaaaaaaaaa", 10, 2},  // exactly full: room for the cursor on a second row
      {"hello world", 10, 2},
      {"hello worl", 10, 2},
      {"hi you", 10, 1},
      {"aaaaaaaaaaaaaaaaaaaaaaaaa", 10, 3},
      {"a aaaaaaaaaaaaaaaaaaaaaaaa", 10, 4},
      {"日本語日本語", 10, 2},   // 12 columns
      {"日本語日本", 10, 2},     // 10 columns, full
      {"word  word  word  word", 10, 4},
      {"e\u0301e\u0301e\u0301", 3, 2},
      {"tabs\tare\tspace", 8, 3},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(WrapLineCount(c.line, c.width), c.rows) << c.line << " @" << c.width;
    std::u32string runes;
    for (size_t i = 0; i < c.line.size();) {
      text::Rune r = text::DecodeRune(c.line, i);
      runes.push_back(r.value);
      i += r.size;
    }
    EXPECT_EQ(static_cast<int>(WrapRunes(runes, c.width).size()), c.rows) << "widget rows of " << c.line;
  }
}

TEST(StyleTest, RenderAndPalette) {
  EXPECT_EQ(Style().Render("x"), "x");
  EXPECT_EQ(Style().Fg(245).Render("dim"), "\x1b[38;5;245mdim\x1b[0m");
  EXPECT_EQ(Style().Bold().Reverse().Fg(252).Render("hi"), "\x1b[1;7;38;5;252mhi\x1b[0m");
  EXPECT_EQ(Style().Fg(249).Bg(236).Render("a\n\nb"), "\x1b[38;5;249;48;5;236ma\x1b[0m\n\n\x1b[38;5;249;48;5;236mb\x1b[0m");

  struct Case {
    const char* hex;
    int index;
  };
  std::vector<Case> cases = {{"#b2b2b2", 249}, {"#767676", 243}, {"#87afaf", 109}, {"#afafd7", 146},
                             {"#8a8a8a", 245}, {"#d0d0d0", 252}, {"#d7af5f", 179}, {"#87af87", 108},
                             {"#000000", 16},  {"#ffffff", 231}, {"#123456", -1},  {"b2b2b2", -1}};
  for (const auto& c : cases) EXPECT_EQ(PaletteIndex(c.hex), c.index) << c.hex;
}

}  // namespace
}  // namespace navri::term
