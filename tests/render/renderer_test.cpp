#include "render/renderer.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "base/text.h"
#include "render/highlight.h"
#include "support/terminal_safety.h"
#include "term/width.h"

namespace navri::render {
namespace {

// Golden files show ESC as "\e" so that escape codes read in a diff.
// NAVRI_UPDATE_GOLDEN=1 writes them anew from the current output.
std::string Visible(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == '\x1b') {
      out += "\\e";
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::filesystem::path GoldenDir() {
  const char* src = std::getenv("NAVRI_SOURCE_DIR");
  std::filesystem::path root = src ? src : std::filesystem::path(__FILE__).parent_path().parent_path().parent_path();
  return root / "tests" / "render" / "testdata";
}

void ExpectGolden(const std::string& name, const std::string& got) {
  std::filesystem::path file = GoldenDir() / (name + ".golden");
  std::string visible = Visible(got);
  if (std::getenv("NAVRI_UPDATE_GOLDEN") != nullptr) {
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << visible;
    return;
  }
  std::ifstream in(file, std::ios::binary);
  ASSERT_TRUE(in) << "missing golden file " << file;
  std::stringstream want;
  want << in.rdbuf();
  EXPECT_EQ(visible, want.str()) << name;
}

TEST(RendererTest, GoldenOutputPerElement) {
  struct Case {
    std::string name;
    std::string markdown;
    int width;  // wrap width
  };
  std::vector<Case> cases = {
      {"paragraph", "A paragraph long enough to be wrapped at forty columns, with\nsoft breaks joined.", 40},
      {"headings", "# Title\n\n## Two\n\n### Three\n\n#### Four\n\n##### Five\n\n###### Six", 40},
      {"inline_styles", "Some *emphasis*, **strong**, ~~struck words~~, ***both*** and `code span` here.", 60},
      {"links", "A [link](https://example.com), <https://auto.example/x>, www.example.org, "
                "<me@example.com> and ![alt text](img.png).", 60},
      {"bullet_list", "- one\n- two, a longer item that has to wrap onto the next row\n- three", 40},
      {"numbered_list", "3. three\n4. four\n5. five", 40},
      {"nested_lists", "- outer\n  - inner one\n  - inner two\n    1. deep\n- back out", 40},
      {"loose_list", "- first\n\n- second\n\n  with a second paragraph", 40},
      {"task_list", "- [x] done\n- [ ] open", 40},
      {"block_quote", "> quoted text that runs long enough to wrap inside the quote\n>\n> - and a list", 40},
      {"table", "| Name | Count | Note |\n|:-----|:-----:|-----:|\n| a | 1 | short |\n| longer | 22 | x |", 60},
      {"table_narrow", "| Key | Description |\n|---|---|\n| a | a description that cannot fit in the width |", 30},
      {"code_known", "```go\npackage main\n\nfunc main() {\n\tfmt.Println(\"hi\", 42) // say hi\n}\n```", 60},
      {"code_unknown", "```nosuchlang\nplain <text> here\n```", 60},
      {"code_plain", "```\nno language\n```\n\n    indented code", 60},
      {"rule", "above\n\n---\n\nbelow", 40},
      {"wide_characters", "日本語のテキストはここで折り返されます。表示幅は二列です。", 24},
      {"html_block", "<div>\nraw html\n</div>", 40},
      {"control_characters", "safe \x1b[31mred\x1b[0m \x07" "bell\x1b]52;c;aGk=\x07 end", 40},
  };
  for (const Case& c : cases) {
    Renderer r({});
    r.BuildRenderer(c.width);
    ExpectGolden(c.name, r.Apply(c.markdown));
  }
}

// Markdown a model could write to take over the terminal: control characters
// as character references (decoded by the parser), as raw bytes, in every
// place where text can stand, link targets and code included.
std::string RandomHostileMarkdown(std::mt19937& rng) {
  static const std::vector<std::string> payloads = {
      "&#27;]0;PWNED&#7;", "&#x1b;[2J",  "&#X1B;[31m",    "&#155;2J", "&#x9b;H",         "&#27;]52;c;aGk=&#x07;",
      "&#27;P1$r&#27;\\", "&#27;c",      "&#8;&#8;",      "&#13;",    "&#127;",          "&#x85;",
      "&#0;",              "&#x7;",      "\x1b]0;raw\x07", "\x1b[2J", "\xc2\x9b" "31m", "\x9b" "2J",
      "\r\x08",           "&amp;#27;",  "plain",         "",
  };
  static const std::vector<std::string> shapes = {
      "@@ text @@",         "# @@",         "- @@\n- item",        "1. @@",             "> @@",
      "*@@* **@@** ~~@@~~", "`@@`",         "[@@](http://x/@@)",    "[t](<http://x/@@>)", "![@@](@@ \"@@\")",
      "<http://x/@@>",      "www.x.org/@@", "```@@\ncode @@\n```",  "~~~go\n@@\n~~~",    "    indented @@",
      "| @@ | b |\n|---|---|\n| x | @@ |", "<span>@@</span>", "<div>\n@@\n</div>", "[r]\n\n[r]: http://x/@@",
      "- [ ] @@",           "@@  \nnext",   "@@\n===",             "[@@]",
  };
  std::string doc;
  for (size_t parts = 1 + rng() % 6; parts > 0; --parts) {
    std::string shape = shapes[rng() % shapes.size()];
    for (size_t at = shape.find("@@"); at != std::string::npos; at = shape.find("@@")) {
      shape.replace(at, 2, payloads[rng() % payloads.size()]);
    }
    doc += shape + (rng() % 3 == 0 ? "\n" : "\n\n");
  }
  return doc;
}

TEST(RendererTest, NothingTheModelWritesReachesTheTerminalAsAControl) {
  // Plain looks: not one escape byte may come out. The chat's looks: only
  // the colour sequences of the styles.
  auto plain = MarkdownRenderer::New(StyleConfig{}, 60);
  ASSERT_TRUE(plain.has_value());
  Renderer chat({NormalizeListMarkers, NeutralizeColoredEmoji}, 60);
  std::mt19937 rng(20240611);
  for (int i = 0; i < 400; ++i) {
    std::string doc = RandomHostileMarkdown(rng);
    auto bare = (*plain)->Render(doc);
    ASSERT_TRUE(bare.has_value());
    size_t at = testing::FindTerminalControl(*bare, false);
    ASSERT_EQ(at, std::string::npos) << testing::ShowControls(doc) << "\n->\n" << testing::ShowControls(*bare);
    std::string styled = chat.Apply(doc);
    at = testing::FindTerminalControl(styled, true);
    ASSERT_EQ(at, std::string::npos) << testing::ShowControls(doc) << "\n->\n" << testing::ShowControls(styled);
  }
}

TEST(RendererTest, RenderedRowsFitTheWidth) {
  Renderer r({});
  r.BuildRenderer(40);
  std::string out = r.Apply(
      "A paragraph with a verylongwordthatdoesnotfitintoanyrowatallbecauseitistoolong and more text.\n\n"
      "- a list item whose text is long enough to need two rows\n\n> a quote whose text is long enough too\n\n"
      "| a | b |\n|---|---|\n| some long cell text | other long cell text here |");
  for (std::string_view line : text::Split(out, "\n")) EXPECT_LE(term::StringWidth(line), 40) << line;
}

TEST(RendererTest, FiltersRunInOrderBeforeRendering) {
  std::vector<std::string> calls;
  Filter first = [&](std::string_view s) {
    calls.push_back("first");
    return std::string(s) + " one";
  };
  Filter second = [&](std::string_view s) {
    calls.push_back("second");
    return std::string(s) + " two";
  };
  Renderer r({first, second});
  std::string out = r.Apply("text");
  EXPECT_EQ(calls, (std::vector<std::string>{"first", "second"}));
  EXPECT_NE(term::StripAnsi(out).find("text one two"), std::string::npos);

  Renderer chat({NormalizeListMarkers, NeutralizeColoredEmoji});
  EXPECT_EQ(term::StripAnsi(chat.Apply("📁 src\n📁 docs")), "\n  • src\n  • docs\n\n");
}

TEST(RendererTest, WithoutAnEngineTheFilteredTextComesBackPlain) {
  Renderer r({[](std::string_view s) { return std::string(s) + "!"; }});
  r.BuildRenderer(0);  // no engine can be built for this width
  EXPECT_EQ(r.engine(), nullptr);
  EXPECT_EQ(r.Apply("**bold** \x1b[2Jclear"), "**bold** [2Jclear!");
}

TEST(RendererTest, WidthFollowsTheTerminalAndRebuildsOnlyOnChange) {
  Renderer r({});
  EXPECT_EQ(r.width(), 80);
  struct Case {
    int terminal;
    int wrap;
  };
  std::vector<Case> cases = {{200, 194}, {46, 40}, {40, 40}, {30, 40}, {100, 94}};
  for (const Case& c : cases) {
    r.SetWidth(c.terminal);
    EXPECT_EQ(r.width(), c.wrap) << c.terminal;
    EXPECT_EQ(r.engine()->word_wrap(), c.wrap);
  }
  const MarkdownRenderer* before = r.engine();
  r.SetWidth(100);  // the same wrap width: the engine stays
  EXPECT_EQ(r.engine(), before);
  r.SetWidth(101);
  EXPECT_NE(r.engine(), nullptr);
  EXPECT_EQ(r.width(), 95);
}

TEST(RendererTest, BlockBoundaries) {
  struct Case {
    std::string text;
    size_t want;
  };
  std::vector<Case> cases = {
      {"Hello", 0},
      {"Hello\n\n", 7},
      {"Hello\n\nWorld", 7},
      {"a\n\nb\n\nc", 6},
      {"a\n\n\nb", 4},
      {"```\ncode\n\nmore\n```", 0},          // a blank line inside a fence does not cut
      {"```\ncode\n\nmore\n```\n\nafter", 20},
      {"text ``` inline\n\nstill open", 0},   // three backticks anywhere open a fence
      {"~~~\ncode\n\nmore\n~~~", 0},          // tildes fence as backticks do
      {"~~~\ncode\n\nmore\n~~~\n\nafter", 20},
      {"~~~\n```\n\ncode\n~~~\n\nx", 19},    // only the opening character closes
      {"```\n~~~\n\ncode\n```\n\nx", 19},
      {"~~struck~~\n\nnext", 12},             // two tildes are not a fence
  };
  for (const Case& c : cases) EXPECT_EQ(LastBlockBoundary(c.text), c.want) << c.text;
}

TEST(RendererTest, PiecesFindTheSameBoundaryAsTheWholeText) {
  const std::vector<std::string> texts = {
      "Hello\n\nWorld",
      "a\n\n\nb\n\nc",
      "```go\nx\n\ny\n```\n\nafter\n\n",
      "text ``` inline fence\n\nstill inside ``` out\n\nend",
      "``\n\n`` two ticks are not a fence\n\n",
      "````\n\n````\n\nx",
      "~~~\na\n\n```\n\nb\n~~~\n\nc",
      "~~ two ~~\n\n~",
      "no boundary at all\n",
      "\n\n",
  };
  std::mt19937 rng(7);
  for (const std::string& t : texts) {
    for (int trial = 0; trial < 50; ++trial) {
      BlockScanner s;
      size_t at = 0;
      while (at < t.size()) {
        size_t n = 1 + rng() % 4;
        at = std::min(t.size(), at + n);
        s.Scan(std::string_view(t).substr(0, at));
        ASSERT_EQ(s.boundary, LastBlockBoundary(std::string_view(t).substr(0, at)))
            << text::Quote(t) << " after " << at;
      }
    }
  }
}

TEST(RendererTest, BufferHandsOutWholeBlocksAndCountsTheLinesHeld) {
  struct Case {
    std::vector<std::string> pieces;
    std::vector<std::string> blocks;  // what the Appends returned, in order
    std::string held;
    size_t lines;
  };
  const Case cases[] = {
      {{"Hel", "lo\n", "\nWor", "ld"}, {"Hello\n\n"}, "World", 1},
      {{"a\n\nb\n", "\nc\n"}, {"a\n\n", "b\n\n"}, "c\n", 1},
      {{"a\n\nb\n\n"}, {"a\n\nb\n\n"}, "", 0},
      {{"```\nx\n\n", "y\n"}, {}, "```\nx\n\ny\n", 4},
      {{"x\n\n```\n", "code"}, {"x\n\n"}, "```\ncode", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pieces.front());
    BlockBuffer b;
    std::vector<std::string> blocks;
    for (const std::string& p : c.pieces) {
      if (std::string out = b.Append(p); !out.empty()) blocks.push_back(out);
    }
    EXPECT_EQ(blocks, c.blocks);
    EXPECT_EQ(b.held(), c.held);
    EXPECT_EQ(b.Lines(), c.lines);
    EXPECT_EQ(b.TakeAll(), c.held);
    EXPECT_EQ(b.Lines(), 0u);
    // Taking all starts over: a fence left open before does not hold back
    // the next block.
    EXPECT_EQ(b.Append("next\n\nmore"), "next\n\n");
  }
}

TEST(RendererTest, StreamWritesCompleteBlocks) {
  Renderer r({});
  std::vector<std::string> written;
  Stream s = r.NewStream([&](std::string_view b) { written.push_back(term::StripAnsi(b)); });
  s.Write("Hel");
  s.Write("lo\n");
  EXPECT_TRUE(written.empty());
  s.Write("\nWor");
  ASSERT_EQ(written.size(), 1u);
  EXPECT_EQ(written[0], "\n  Hello\n");  // trailing line breaks become exactly one
  s.Write("ld\n\n```\ncode\n\n");
  EXPECT_EQ(written.size(), 2u);  // "World" is out, the open fence waits
  s.Write("more\n```\n");
  EXPECT_EQ(written.size(), 2u);
  s.Flush();
  ASSERT_EQ(written.size(), 3u);
  EXPECT_EQ(written[2], "\n    code\n\n    more\n");
  s.Flush();  // nothing buffered, nothing written
  EXPECT_EQ(written.size(), 3u);
}

}  // namespace
}  // namespace navri::render
