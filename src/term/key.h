#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace navri::term {

enum class KeyType {
  Runes,  // typed or pasted characters, in Text
  Space,
  Enter,
  Tab,
  ShiftTab,
  Backspace,
  Delete,
  Insert,
  Esc,
  Up,
  Down,
  Left,
  Right,
  Home,
  End,
  PgUp,
  PgDown,
  F1, F2, F3, F4, F5, F6, F7, F8, F9, F10, F11, F12,
  CtrlAt,
  CtrlA, CtrlB, CtrlC, CtrlD, CtrlE, CtrlF, CtrlG, CtrlH, CtrlI, CtrlJ, CtrlK, CtrlL, CtrlM,
  CtrlN, CtrlO, CtrlP, CtrlQ, CtrlR, CtrlS, CtrlT, CtrlU, CtrlV, CtrlW, CtrlX, CtrlY, CtrlZ,
  CtrlBackslash,
  CtrlCloseBracket,
  CtrlCaret,
  CtrlUnderscore,
};

// One key press, or one paste. Tab arrives as Tab and Enter as Enter, never
// as CtrlI or CtrlM.
struct Key {
  KeyType Type = KeyType::Runes;
  std::string Text;     // the characters of Runes and Space keys, UTF-8
  bool Alt = false;     // pressed with Alt (or sent after ESC)
  bool Paste = false;   // the whole text of a bracketed paste; line breaks as "\n"
  bool Ctrl = false;    // modifiers reported with navigation and function keys
  bool Shift = false;

  // The key's name: "enter", "alt+enter", "ctrl+c", "left", "ctrl+left",
  // "space", "tab", "esc", "backspace", "pgup", "f1", or the typed
  // characters themselves ("h", "alt+h", "привет"). A paste is named by its text.
  std::string String() const;

  bool operator==(const Key&) const = default;
};

// The key a name stands for, as Key::String writes it: "ctrl+c",
// "alt+enter", "shift+tab", "f5", "space", "h". Any other text is typed
// characters. Handy for driving Update in tests.
Key ParseKey(std::string_view name);

// Turns terminal input bytes into keys. Bytes may arrive in any pieces: an
// unfinished escape sequence or UTF-8 character waits for the next Feed.
// A lone ESC cannot be told from the start of a sequence until a short
// time passes without more input; the caller then calls Flush.
class KeyDecoder {
 public:
  std::vector<Key> Feed(std::string_view bytes);

  // Input stopped while a sequence was unfinished: a lone ESC is the Esc
  // key; the rest of a broken sequence is read as plain keys. Does nothing
  // inside a bracketed paste, whose end is still awaited.
  std::vector<Key> Flush();

  // Unfinished bytes wait (outside a paste): the caller should Flush after
  // the escape time-out unless more input comes.
  bool Pending() const { return !paste_ && !buf_.empty(); }

  // Replies to mode queries (CSI ? mode ; value $ y) seen since the last call.
  std::vector<std::pair<int, int>> TakeModeReports() { return std::exchange(reports_, {}); }

 private:
  enum class Status { Ok, Incomplete, Skip };
  struct Step {
    Status status;
    size_t len;
    Key key;
    bool emits;
  };
  Step DecodeOne(std::string_view s, size_t pos, bool allow_alt);
  Step DecodeCsi(std::string_view s, size_t pos);
  Step CsiKey(unsigned char final, const std::vector<int>& p, size_t len);
  Step DecodeEscape(std::string_view s, size_t pos, bool allow_alt);
  static Step DecodeSs3(std::string_view s, size_t pos);
  static Step DecodeUtf8(std::string_view s, size_t pos);
  void Emit(std::vector<Key>& out, Key k);
  void EndPaste(std::vector<Key>& out);

  std::string buf_;
  bool paste_ = false;
  std::string paste_text_;
  std::vector<std::pair<int, int>> reports_;
};

}  // namespace navri::term
