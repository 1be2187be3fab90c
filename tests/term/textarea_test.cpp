#include "term/textarea.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/text.h"
#include "term/key.h"
#include "term/spinner.h"
#include "term/width.h"

namespace navri::term {
namespace {

// The editor as the chat's input uses it: a four-column prompt, newline on
// Alt+Enter only, ten rows at most.
TextArea NewEditor(int width = 14) {
  TextArea ta;
  ta.SetPromptFunc(4, [](int row) { return row == 0 ? "  > " : "    "; });
  ta.KeyMap.InsertNewline = {"alt+enter"};
  ta.MaxHeight = 10;
  ta.SetWidth(width);
  ta.SetHeight(1);
  (void)ta.Focus();
  return ta;
}

// Keys written as a script: plain text is typed, "<name>" is a named key.
std::vector<Key> Script(const std::string& s) {
  KeyDecoder d;
  std::vector<Key> out;
  static const std::vector<std::pair<std::string, std::string>> names = {
      {"<left>", "\x1b[D"},  {"<right>", "\x1b[C"},   {"<up>", "\x1b[A"},      {"<down>", "\x1b[B"},
      {"<bs>", "\x7f"},      {"<del>", "\x1b[3~"},    {"<home>", "\x1b[H"},    {"<end>", "\x1b[F"},
      {"<enter>", "\r"},     {"<alt-enter>", "\x1b\r"}, {"<ctrl-w>", "\x17"},  {"<ctrl-u>", "\x15"},
      {"<ctrl-k>", "\x0b"},  {"<alt-b>", "\x1b" "b"}, {"<alt-f>", "\x1b" "f"}, {"<alt-d>", "\x1b" "d"},
  };
  size_t i = 0;
  while (i < s.size()) {
    bool named = false;
    for (const auto& [n, bytes] : names) {
      if (s.compare(i, n.size(), n) == 0) {
        for (Key& k : d.Feed(bytes)) out.push_back(k);
        i += n.size();
        named = true;
        break;
      }
    }
    if (named) continue;
    size_t j = s.find('<', i + 1);
    // One key per character, as typed one at a time.
    std::string chunk = s.substr(i, j == std::string::npos ? std::string::npos : j - i);
    for (size_t k = 0; k < chunk.size();) {
      text::Rune r = text::DecodeRune(chunk, k);
      for (Key& key : d.Feed(chunk.substr(k, r.size))) out.push_back(key);
      k += r.size;
    }
    i += chunk.size();
  }
  return out;
}

std::vector<std::string> Lines(const std::string& s) {
  std::vector<std::string> out;
  for (std::string_view l : text::Split(s, "\n")) out.emplace_back(l);
  return out;
}

TEST(TextAreaTest, Editing) {
  struct Case {
    std::string name;
    std::string script;
    std::string value;
    int line, col;
  };
  std::vector<Case> cases = {
      {"typing", "hello", "hello", 0, 5},
      {"insert in the middle", "hello<left><left>X", "helXlo", 0, 4},
      {"backspace removes a letter, not a byte", "привет<bs>", "приве", 0, 5},
      {"delete a wide character", "日本<left><left><del>", "本", 0, 0},
      {"alt+enter breaks the line", "a<alt-enter>b", "a\nb", 1, 1},
      {"plain enter is not a newline", "a<enter>b", "ab", 0, 2},
      {"backspace at a line start joins lines", "ab<alt-enter>cd<home><bs>", "abcd", 0, 2},
      {"delete at a line end joins lines", "ab<alt-enter>cd<up><end><del>", "abcd", 0, 2},
      {"left at a line start goes up", "ab<alt-enter><left>", "ab\n", 0, 2},
      {"word back and forth", "one two three<alt-b><alt-b>X", "one Xtwo three", 0, 5},
      {"delete word backward", "foo bar<ctrl-w>", "foo ", 0, 4},
      {"delete word forward", "foo bar<home><alt-d>", " bar", 0, 0},
      {"delete to line start and end", "abcdef<left><left><ctrl-u>X<ctrl-k>", "X", 0, 1},
      {"up keeps the column", "abcdefgh<alt-enter>ab<alt-enter>abcdefghi<up><up>", "abcdefgh\nab\nabcdefghi", 0, 8},
      {"down past the last line stays", "ab<down>", "ab", 0, 2},
      // Text width 10: "aaaa bbbb cccc" wraps as "aaaa bbbb " and "cccc".
      {"up moves between wrapped rows", "aaaa bbbb cccc<up>", "aaaa bbbb cccc", 0, 4},
      {"down moves between wrapped rows", "aaaa bbbb cccc<home><down>", "aaaa bbbb cccc", 0, 10},
  };
  for (const Case& c : cases) {
    TextArea ta = NewEditor();
    for (const Key& k : Script(c.script)) (void)ta.Update(k);
    EXPECT_EQ(ta.Value(), c.value) << c.name;
    EXPECT_EQ(ta.Line(), c.line) << c.name;
    EXPECT_EQ(ta.Column(), c.col) << c.name;
  }
}

TEST(TextAreaTest, PasteAndLimits) {
  TextArea ta = NewEditor();
  Key paste;
  paste.Paste = true;
  paste.Text = "l1\nl2\tx\x1b\nl3";
  (void)ta.Update(paste);
  EXPECT_EQ(ta.Value(), "l1\nl2\tx\nl3");  // line breaks and tabs kept, ESC dropped
  EXPECT_EQ(ta.Line(), 2);

  TextArea limited = NewEditor();
  limited.CharLimit = 5;
  for (const Key& k : Script("abc<alt-enter>defg")) (void)limited.Update(k);
  EXPECT_EQ(limited.Value(), "abc\nd");

  TextArea blurred = NewEditor();
  blurred.Blur();
  for (const Key& k : Script("abc")) (void)blurred.Update(k);
  EXPECT_EQ(blurred.Value(), "");

  EXPECT_EQ(ta.Length(), 10);
  ta.Reset();
  EXPECT_EQ(ta.Value(), "");
  EXPECT_EQ(ta.Line(), 0);
}

TEST(TextAreaTest, ViewShowsPromptsCursorAndScrolls) {
  TextArea ta = NewEditor();
  ta.SetValue("hi");
  EXPECT_EQ(ta.View(), "  > hi\x1b[7m \x1b[0m");

  // Height follows the rows as the chat's editor counts them.
  ta.SetValue("hello world");
  ta.SetHeight(WrapLineCount("hello world", ta.Width()));
  EXPECT_EQ(ta.View(), "  > hello \n    world\x1b[7m \x1b[0m");

  // Fifteen lines in a ten-row editor: the rows around the cursor are shown.
  std::string text;
  for (int i = 1; i <= 15; ++i) text += (i > 1 ? "\n" : "") + std::string("line") + std::to_string(i);
  ta.SetValue(text);
  ta.SetHeight(15);
  EXPECT_EQ(ta.Height(), 10);
  std::vector<std::string> rows = Lines(ta.View());
  ASSERT_EQ(rows.size(), 10u);
  EXPECT_EQ(StripAnsi(rows.front()), "    line6 ");
  EXPECT_EQ(StripAnsi(rows.back()), "    line15 ");
  for (int i = 0; i < 14; ++i) (void)ta.Update(Script("<up>")[0]);
  rows = Lines(ta.View());
  EXPECT_EQ(StripAnsi(rows.front()), "  > line1 ");

  // Rows below the text show the prompt and the end-of-buffer character.
  TextArea tall = NewEditor();
  tall.SetHeight(3);
  tall.Blur();
  EXPECT_EQ(tall.View(), "  >  \n     \n     ");

  TextArea ph = NewEditor(40);
  ph.Placeholder = "Ask anything";
  ph.FocusedStyle.Placeholder = Style();
  EXPECT_EQ(ph.View(), "  > \x1b[7mA\x1b[0msk anything");
}

TEST(TextAreaTest, CursorBlinksOnItsOwnTicksOnly) {
  TextArea ta = NewEditor();
  ta.SetValue("x");
  Cmd tick = ta.Focus();
  ASSERT_EQ(tick.kind(), Cmd::Kind::Tick);
  Msg blink = tick.Run();
  Cmd next = ta.Update(blink);
  EXPECT_EQ(ta.View(), "  > x ");  // cursor hidden
  EXPECT_FALSE(ta.Update(blink));   // a stale tick is ignored
  (void)ta.Update(next.Run());
  EXPECT_EQ(ta.View(), "  > x\x1b[7m \x1b[0m");
}

TEST(SpinnerTest, FramesAdvanceOnOwnTicks) {
  Spinner s({"a", "b", "c"}, std::chrono::milliseconds(100));
  Spinner other;
  EXPECT_EQ(s.View(), "a");
  Cmd t = s.Tick();
  ASSERT_EQ(t.kind(), Cmd::Kind::Tick);
  EXPECT_EQ(t.delay(), std::chrono::milliseconds(100));
  Msg first = t.Run();
  EXPECT_FALSE(other.Update(first));
  Cmd next = s.Update(first);
  EXPECT_EQ(s.View(), "b");
  EXPECT_FALSE(s.Update(first));  // the same tick twice does not double the speed
  (void)s.Update(next.Run());
  (void)s.Update(s.Tick().Run());
  EXPECT_EQ(s.View(), "a");  // wrapped around
  s.Frames.clear();
  EXPECT_EQ(s.View(), "(error)");
}

}  // namespace
}  // namespace navri::term
