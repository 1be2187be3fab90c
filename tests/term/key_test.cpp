#include "term/key.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace navri::term {
namespace {

std::string Describe(const Key& k) { return (k.Paste ? "paste:" : "") + k.String(); }

TEST(KeyDecoderTest, DecodesByteSequences) {
  struct Case {
    std::string name;
    std::vector<std::string> reads;  // the bytes, as the terminal delivered them
    bool timeout;                    // the escape time-out passes at the end
    std::vector<std::string> want;
  };
  std::vector<Case> cases = {
      {"arrow CSI", {"\x1b[A"}, false, {"up"}},
      {"arrow SS3", {"\x1bOB"}, false, {"down"}},
      {"arrows with modifiers", {"\x1b[1;5C\x1b[1;3D\x1b[1;2A"}, false, {"ctrl+right", "alt+left", "shift+up"}},
      {"sequence split across reads", {"\x1b", "[", "D"}, false, {"left"}},
      {"enter", {"\r"}, false, {"enter"}},
      {"alt+enter", {"\x1b\r"}, false, {"alt+enter"}},
      {"alt+enter as CSI u", {"\x1b[13;3u"}, false, {"alt+enter"}},
      {"alt+enter as modifyOtherKeys", {"\x1b[27;3;13~"}, false, {"alt+enter"}},
      {"esc alone after the time-out", {"\x1b"}, true, {"esc"}},
      {"esc alone waits without the time-out", {"\x1b"}, false, {}},
      {"esc, then a key after the time-out", {"\x1b"}, true, {"esc"}},
      {"alt+letter", {"\x1b" "b"}, false, {"alt+b"}},
      {"alt+arrow with double ESC", {"\x1b\x1b[A"}, false, {"alt+up"}},
      {"ctrl letters", {"\x01\x03\x04\x17"}, false, {"ctrl+a", "ctrl+c", "ctrl+d", "ctrl+w"}},
      {"tab, shift+tab, backspace", {"\t\x1b[Z\x7f"}, false, {"tab", "shift+tab", "backspace"}},
      {"editing keys", {"\x1b[3~\x1b[5~\x1b[6~\x1b[H\x1bOF\x1b[1~\x1b[4~"}, false,
       {"delete", "pgup", "pgdown", "home", "end", "home", "end"}},
      {"function keys", {"\x1bOP\x1b[15~\x1b[24~"}, false, {"f1", "f5", "f12"}},
      {"typed characters group", {"hi there"}, false, {"hi there"}},
      {"a lone space", {" "}, false, {"space"}},
      {"characters around a key", {"a\x1b[Bb"}, false, {"a", "down", "b"}},
      {"UTF-8 character split across reads", {"\xd0", "\xbf"}, false, {"п"}},
      {"4-byte character split in three", {"\xf0\x9f", "\x98", "\x80"}, false, {"😀"}},
      {"invalid byte dropped", {"\xff" "a"}, false, {"a"}},
      {"paste with line breaks", {"\x1b[200~line1\r\nline2\rline3\x1b[201~"}, false, {"paste:line1\nline2\nline3"}},
      {"paste end marker split", {"\x1b[200~ab\x1b[2", "01~c"}, false, {"paste:ab", "c"}},
      {"paste waits through the time-out", {"\x1b[200~abc"}, true, {}},
      {"paste keeps tabs, drops escapes", {"\x1b[200~a\tb\x1b[31mc\x1b[201~"}, false, {"paste:a\tb[31mc"}},
      {"focus report ignored", {"\x1b[I\x1b[O"}, false, {}},
      {"broken sequence after time-out", {"\x1b[1;"}, true, {"esc", "[1;"}},
  };
  for (const Case& c : cases) {
    KeyDecoder d;
    std::vector<std::string> got;
    for (const std::string& r : c.reads) {
      for (const Key& k : d.Feed(r)) got.push_back(Describe(k));
    }
    if (c.timeout) {
      for (const Key& k : d.Flush()) got.push_back(Describe(k));
    }
    EXPECT_EQ(got, c.want) << c.name;
  }
}

TEST(KeyDecoderTest, KeyFieldsAndModeReports) {
  KeyDecoder d;
  std::vector<Key> keys = d.Feed("\x1b\r\x1b[?2026;2$y\x03");
  ASSERT_EQ(keys.size(), 2u);
  EXPECT_EQ(keys[0].Type, KeyType::Enter);
  EXPECT_TRUE(keys[0].Alt);
  EXPECT_EQ(keys[1].Type, KeyType::CtrlC);
  EXPECT_FALSE(keys[1].Alt);
  auto reports = d.TakeModeReports();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0], (std::pair<int, int>{2026, 2}));
  EXPECT_TRUE(d.TakeModeReports().empty());

  // Pending tells the caller to arm the escape time-out, except inside a paste.
  EXPECT_TRUE(d.Feed("\x1b").empty());
  EXPECT_TRUE(d.Pending());
  EXPECT_EQ(d.Feed("[200~x").size(), 0u);
  EXPECT_FALSE(d.Pending());
}

TEST(KeyTest, ParseKeyReadsTheNames) {
  for (const char* name : {"enter", "alt+enter", "ctrl+c", "ctrl+d", "alt+ctrl+w", "esc", "tab", "shift+tab", "up",
                           "ctrl+left", "alt+shift+down", "space", "backspace", "delete", "pgdown", "f1", "f12",
                           "ctrl+@", "h", "alt+b", "привет", "alt+<"}) {
    EXPECT_EQ(ParseKey(name).String(), name);
  }
  EXPECT_EQ(ParseKey("ctrl+c").Type, KeyType::CtrlC);
  Key alt_enter = ParseKey("alt+enter");
  EXPECT_EQ(alt_enter.Type, KeyType::Enter);
  EXPECT_TRUE(alt_enter.Alt);
  EXPECT_EQ(ParseKey("y").Type, KeyType::Runes);
  EXPECT_EQ(ParseKey("y").Text, "y");
  // The same keys as the decoder gives for the bytes.
  KeyDecoder d;
  EXPECT_EQ(d.Feed("\x1b\r")[0], ParseKey("alt+enter"));
  EXPECT_EQ(d.Feed("\x1b[1;5D")[0], ParseKey("ctrl+left"));
  EXPECT_EQ(d.Feed(" ")[0], ParseKey("space"));
}

}  // namespace
}  // namespace navri::term
