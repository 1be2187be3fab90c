#include "render/renderer.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/text.h"
#include "render/highlight.h"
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
    r.buildRenderer(c.width);
    ExpectGolden(c.name, r.Apply(c.markdown));
  }
}

TEST(RendererTest, RenderedRowsFitTheWidth) {
  Renderer r({});
  r.buildRenderer(40);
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
  r.buildRenderer(0);  // no engine can be built for this width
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
  };
  for (const Case& c : cases) EXPECT_EQ(LastBlockBoundary(c.text), c.want) << c.text;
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
