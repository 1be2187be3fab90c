#include "render/highlight.h"

#include <gtest/gtest.h>
#include <srchilite/formatter.h>
#include <srchilite/formattermanager.h>
#include <srchilite/formatterparams.h>
#include <srchilite/instances.h>
#include <srchilite/langdefmanager.h>
#include <srchilite/settings.h>
#include <srchilite/sourcehighlighter.h>

#include <string>
#include <vector>

#include "base/text.h"
#include "term/style.h"

namespace navri::render {
namespace {

// source-highlight's own highlighter, recording element names.
class Recorder : public srchilite::Formatter {
 public:
  Recorder(std::string elem, Pieces** line) : elem_(std::move(elem)), line_(line) {}
  void format(const std::string& s, const srchilite::FormatterParams*) override {
    if (s.empty()) return;
    Pieces& l = **line_;
    if (!l.empty() && l.back().first == elem_) {
      l.back().second += s;
    } else {
      l.emplace_back(elem_, s);
    }
  }

 private:
  std::string elem_;
  Pieces** line_;
};

std::vector<Pieces> Reference(const std::string& file, const std::vector<std::string>& lines) {
  std::vector<Pieces> out;
  Pieces* line = nullptr;
  srchilite::FormatterManager fm(srchilite::FormatterPtr(new Recorder("?unlisted", &line)));
  for (const char* e : {"normal", "keyword", "type", "usertype", "classname", "string", "regexp", "specialchar",
                        "comment", "todo", "number", "preproc", "symbol", "cbracket", "function", "predef_var",
                        "predef_func", "variable", "vardef", "label", "url", "date", "time", "file", "ip", "name",
                        "oldfile", "newfile", "difflines", "attribute", "keyquote", "key", "colon", "valquote",
                        "selector", "property", "value", "atom", "meta", "path", "error", "warning", "subst"}) {
    fm.addFormatter(e, srchilite::FormatterPtr(new Recorder(e, &line)));
  }
  auto state = srchilite::Instances::getLangDefManager()->getHighlightState(srchilite::Settings::retrieveDataDir(), file);
  srchilite::SourceHighlighter h(state);
  h.setFormatterManager(&fm);
  srchilite::FormatterParams params;
  h.setFormatterParams(&params);
  for (const std::string& l : lines) {
    line = &out.emplace_back();
    h.highlightParagraph(l);
  }
  return out;
}

// Our loop over source-highlight's rules gives the same pieces as its own
// highlighter, states that span lines included.
TEST(HighlightTest, SameTokensAsSourceHighlight) {
  struct Case {
    std::string lang, code;
  };
  std::vector<Case> cases = {
      {"cpp",
       "#include <vector>\n#define MAX(a, b) ((a) > (b) ? (a) : (b))\n/* a comment\n   over lines */\n"
       "template <class T> class Box : public Base {\n public:\n  explicit Box(T v) : v_(v) {}\n"
       "  const char* Name() const { return \"box\\n\"; }  // name\n  mutable std::mutex mu_;\n"
       "  static constexpr int kSize = 0x1F + 3.5e2;\n};\n"},
      {"python",
       "@decorator\ndef parse(lines: list[str]) -> dict:\n    \"\"\"Docstring\n    on two lines.\"\"\"\n"
       "    out = {'a': 1, \"b\": 2.5}\n    for n, line in enumerate(lines, 1):  # count\n"
       "        if not line or line.startswith('#'):\n            continue\n    return out\n"},
      {"go",
       "package main\n\nimport \"fmt\"\n\ntype Server struct {\n\tname string // the name\n}\n\n"
       "func (s *Server) Run(ctx context.Context) error {\n\tfmt.Printf(\"%s\\n\", `raw\nstring`)\n\treturn nil\n}\n"},
      {"js",
       "const re = /ab+c/g;\nlet s = `template ${x}`;\nfunction f(a, b) { return a === b ? 'yes' : \"no\"; }\n"
       "/* block */ class A extends B {}\n"},
      {"sh",
       "#!/bin/sh\nset -eu\nfor f in *.txt; do\n  echo \"file: $f ${HOME}\" >&2\ndone\nexport PATH=/usr/bin\n"},
      {"json", "{\n  \"name\": \"navri\",\n  \"count\": 3,\n  \"ok\": true,\n  \"list\": [1, 2, null]\n}\n"},
      {"diff", "--- a/x.c\n+++ b/x.c\n@@ -1,3 +1,3 @@\n-old line\n+new line\n context\n"},
      {"java", "public class Main {\n  public static void main(String[] args) {\n    System.out.println(\"hi\");\n  }\n}\n"},
      {"rust", "fn main() {\n    let v: Vec<i32> = vec![1, 2];\n    println!(\"{:?}\", v); // print\n}\n"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> lines;
    for (std::string_view l : text::Split(c.code, "\n")) lines.emplace_back(l);
    auto ours = Tokenize(c.lang, lines);
    ASSERT_TRUE(ours) << c.lang;
    std::vector<Pieces> want = Reference(LanguageFile(c.lang), lines);
    ASSERT_EQ(ours->size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) EXPECT_EQ((*ours)[i], want[i]) << c.lang << " line " << i + 1 << ": " << lines[i];
  }
}

TEST(HighlightTest, LanguagesAndColours) {
  struct Case {
    std::string lang, file;
  };
  std::vector<Case> cases = {
      {"go", "go.lang"},     {"Python", "python.lang"}, {"c++", "cpp.lang"}, {"ts", "javascript.lang"},
      {"bash", "sh.lang"},   {"rust", "rust.lang"},     {"json", "json.lang"}, {"diff", "diff.lang"},
      {"nosuch", ""},        {"../etc/passwd", ""},     {"", ""},              {"c.lang", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(LanguageFile(c.lang), c.file) << c.lang;

  // Every colour of the scheme is an exact palette entry.
  StyleConfig s = SubtleStyle();
  for (const auto& [token, prim] : s.CodeBlock.Tokens) {
    if (!prim.Color.empty()) {
      EXPECT_GE(term::PaletteIndex(prim.Color), 0) << prim.Color;
    }
  }

  CodeStyles cs;
  cs.base = term::Style().Fg(249);
  cs.tokens[Token::Keyword] = term::Style().Fg(109);
  cs.tokens[Token::LiteralString] = term::Style().Fg(108);
  auto lines = Highlight("python", {"def f():", "    return \"x\""}, cs);
  ASSERT_TRUE(lines);
  ASSERT_EQ(lines->size(), 2u);
  EXPECT_NE((*lines)[0].find("\x1b[38;5;109mdef\x1b[0m"), std::string::npos) ;
  EXPECT_NE((*lines)[1].find("\x1b[38;5;108m\"x\"\x1b[0m"), std::string::npos) ;
  EXPECT_FALSE(Highlight("nosuch", {"x"}, cs));
}

}  // namespace
}  // namespace navri::render
