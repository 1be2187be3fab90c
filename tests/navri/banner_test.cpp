/*
 * Checks the terminal banner: a framed header 42 columns wide with the localised title, aligned
 * build information, and the start screen that lists the model, MCP servers and instruction files.
 * Widths are counted in visible characters, so a multibyte letter counts once and SGR style
 * sequences count for nothing. Tests switch the locale between en and ru, and the fixture puts ru
 * back after each test.
 */
#include "navri/banner.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/text.h"
#include "locale/locale.h"
#include "navri/build_info.h"
#include "navri/help.h"

namespace navri {
namespace {

// The dim and reset sequences that wrap every frame character and every dimmed line in the
// expected output.
const std::string D = "\033[2m";
const std::string R = "\033[0m";

// Splits at every line feed, so text that ends in a line feed gives a final empty element, and the
// line counts below include it.
std::vector<std::string> Lines(const std::string& s) {
  std::vector<std::string> out;
  for (auto piece : text::Split(s, "\n")) out.emplace_back(piece);
  return out;
}

class BannerTest : public ::testing::Test {
 protected:
  // Restoring ru matters because StartBanner expects Russian output before it sets any language
  // itself.
  void TearDown() override { locale::Set("ru"); }
};

// The text area is 36 columns wide: abc gets 33 spaces of padding and the six Cyrillic letters get
// 30. The styled title has nine visible characters and gets 27. Text of 36 characters or more gets
// no padding and widens the line instead of being cut.
TEST_F(BannerTest, BoxLinePadsByVisibleCharacters) {
  struct Case {
    std::string text;
    size_t pad;
  };
  const Case cases[] = {
      {"abc", 33},
      {"привет", 30},                              // 12 bytes, 6 characters
      {"\033[1;36mН А В Р И\033[0m", 27},         // SGR sequences take no room
      {std::string(36, 'x'), 0},
      {std::string(40, 'x'), 0},                   // sticks out of the frame
      {"", 36},
  };
  for (const auto& c : cases) {
    std::string w;
    BoxLine(w, c.text);
    EXPECT_EQ(w, "  " + D + "│" + R + " " + c.text + std::string(c.pad, ' ') + " " + D + "│" + R + "\n")
        << c.text;
  }
  std::string wide;
  BoxLine(wide, std::string(40, 'x'));
  EXPECT_EQ(VisibleWidth(wide), 2 + 1 + 1 + 40 + 1 + 1 + 1u);  // four columns past the 42 of a full line
}

// The top border has 38 horizontal lines between its corners; with the two-space indent that makes
// 42 columns. Every framed line must measure the same in both languages.
TEST_F(BannerTest, HeaderIsEquallyWideInBothLanguages) {
  for (const char* lang : {"en", "ru"}) {
    locale::Set(lang);
    std::string w;
    PrintHeader(w);
    auto lines = Lines(w);
    ASSERT_EQ(lines.size(), 6u) << lang;  // empty, top, title, subtitle, bottom, ""
    EXPECT_EQ(lines[0], "");
    EXPECT_EQ(lines[1], "  " + D + "╭" + text::ReplaceAll(std::string(38, '-'), "-", "─") + "╮" + R);
    for (int i = 1; i <= 4; ++i) EXPECT_EQ(VisibleWidth(lines[i]), 42u) << lang << " line " << i;
    // The title is printed bold cyan and followed by a reset.
    EXPECT_NE(lines[2].find("\033[1;36m" + std::string(locale::Current().Title) + R), std::string::npos);
  }
}

// Labels are padded by characters, so values start in the same column in
// both languages.
TEST_F(BannerTest, BannerAlignsBuildInformation) {
  // Values in lines[5] to lines[7] start at column 13. On the commit line, the branch label starts
  // three columns after the commit, and its value starts seven columns after the label. The commit
  // is measured in runes, so these columns stay right whatever the commit holds.
  for (const char* lang : {"en", "ru"}) {
    locale::Set(lang);
    const auto& m = locale::Current();
    auto lines = Lines(BannerText());
    ASSERT_EQ(lines.size(), 11u) << lang;
    // lines[4] is the divider between the title block and the build information.
    EXPECT_NE(lines[4].find("├"), std::string::npos);
    auto column = [](const std::string& line, std::string_view value) {
      size_t at = line.find(value);
      return at == std::string::npos ? 0 : VisibleWidth(line.substr(0, at));
    };
    EXPECT_EQ(column(lines[5], build::kVersion), 13u) << lang;
    EXPECT_EQ(column(lines[6], build::kCommit), 13u) << lang;
    EXPECT_EQ(column(lines[7], build::kTime), 13u) << lang;
    EXPECT_EQ(column(lines[6], build::kBranch), 13 + text::RuneCount(build::kCommit) + 3 + 7) << lang;
    EXPECT_EQ(column(lines[6], m.Branch), 13 + text::RuneCount(build::kCommit) + 3) << lang;
    EXPECT_EQ(lines[8], "  " + D + "╰" + text::ReplaceAll(std::string(38, '-'), "-", "─") + "╯" + R);
    EXPECT_EQ(lines[9], "");
  }
}

// Each start screen is the header, then label lines whose labels are padded to ten characters
// (модель plus four spaces, model plus five), then the quit hint, then the hint for the other
// language, and finally a 40-column rule after an empty line. MCP servers are shown as not
// connected, followed after an empty line by the /connect hint. Instruction files are listed under
// agents with their marks, such as (cut), kept.
TEST_F(BannerTest, StartBanner) {
  std::string header;
  PrintHeader(header);
  const std::string rule = "\n  " + D + text::ReplaceAll(std::string(40, '-'), "-", "─") + R;

  // In Russian the first screen says how to get English.
  EXPECT_EQ(RenderBanner("Qwen3", {}), header + "  " + D + "модель    " + R + "Qwen3\n" + "  " + D +
                                           "/exit или Ctrl+D для выхода" + R + "\n" + "  " + D +
                                           "in English: navri --lang en" + R + "\n" + rule);

  // From here on the test runs in English; TearDown sets ru again.
  locale::Set("en");
  header.clear();
  PrintHeader(header);
  EXPECT_EQ(RenderBanner("gpt-oss", {"fs", "web"}),
            header + "  " + D + "model     " + R + "gpt-oss\n" +           //
                "  " + D + "mcp       fs (not connected)" + R + "\n" +     //
                "  " + D + "mcp       web (not connected)" + R + "\n" +    //
                "\n  " + D + "/connect <name> to enable MCP tools" + R + "\n" +  //
                "  " + D + "/exit or Ctrl+D to quit" + R + "\n" + "  " + D + "по-русски: navri --lang ru" + R + "\n" +
                rule);

  EXPECT_EQ(RenderBanner("gpt-oss", {}, {"/repo/AGENTS.md", "/repo/pkg/AGENTS.md (cut)"}),
            header + "  " + D + "model     " + R + "gpt-oss\n" +                 //
                "  " + D + "agents    /repo/AGENTS.md" + R + "\n" +              //
                "  " + D + "agents    /repo/pkg/AGENTS.md (cut)" + R + "\n" +    //
                "  " + D + "/exit or Ctrl+D to quit" + R + "\n" + "  " + D + "по-русски: navri --lang ru" + R + "\n" +
                rule);
}

// Help screens are plain text where colour is not wanted: every style
// sequence goes, and nothing else.
TEST_F(BannerTest, WithoutStylesRemovesOnlyStyleSequences) {
  // Only complete ESC [ sequences are removed. A bracket without the escape stays. A sequence cut
  // off at the end of the string is dropped together with its tail.
  EXPECT_EQ(WithoutStyles(BannerText()).find('\033'), std::string::npos);
  EXPECT_EQ(WithoutStyles("a\033[1;36mН А\033[0m b\033[2m"), "aН А b");
  EXPECT_EQ(WithoutStyles("plain [1m text"), "plain [1m text");
  EXPECT_EQ(WithoutStyles("cut \033[1"), "cut ");
}

}  // namespace
}  // namespace navri
