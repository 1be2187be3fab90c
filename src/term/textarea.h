#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "term/cmd.h"
#include "term/key.h"
#include "term/style.h"

namespace navri::term {

struct TextAreaStyle {
  Style Text;
  Style Prompt;
  Style Placeholder;
  Style EndOfBuffer;
  Style Cursor = Style().Reverse();
};

// Key names (as Key::String gives them) bound to each editing action.
struct TextAreaKeyMap {
  std::vector<std::string> CharacterForward{"right", "ctrl+f"};
  std::vector<std::string> CharacterBackward{"left", "ctrl+b"};
  std::vector<std::string> WordForward{"alt+right", "ctrl+right", "alt+f"};
  std::vector<std::string> WordBackward{"alt+left", "ctrl+left", "alt+b"};
  std::vector<std::string> LineNext{"down", "ctrl+n"};
  std::vector<std::string> LinePrevious{"up", "ctrl+p"};
  std::vector<std::string> LineStart{"home", "ctrl+a"};
  std::vector<std::string> LineEnd{"end", "ctrl+e"};
  std::vector<std::string> InputBegin{"alt+<", "ctrl+home"};
  std::vector<std::string> InputEnd{"alt+>", "ctrl+end"};
  std::vector<std::string> DeleteCharacterBackward{"backspace", "ctrl+h"};
  std::vector<std::string> DeleteCharacterForward{"delete", "ctrl+d"};
  std::vector<std::string> DeleteWordBackward{"alt+backspace", "ctrl+w"};
  std::vector<std::string> DeleteWordForward{"alt+delete", "alt+d"};
  std::vector<std::string> DeleteBeforeCursor{"ctrl+u"};
  std::vector<std::string> DeleteAfterCursor{"ctrl+k"};
  std::vector<std::string> InsertNewline{"enter"};
};

// The text area's cursor-blink timer message.
struct CursorBlinkMsg {
  int ID = 0;
  int Tag = 0;
};

// A multi-line text editor for the live area. Lines are soft-wrapped at the
// text width (the width minus the prompt) as WrapLineCount counts them;
// the view shows Height() rows and scrolls to keep the cursor in sight.
// Editing works on characters, never on bytes. Typed and pasted text is
// inserted as it is, line breaks and tabs included; other control
// characters are dropped.
class TextArea {
 public:
  TextArea();

  std::string Placeholder;
  int CharLimit = 0;  // characters, line breaks included; 0 for none
  int MaxHeight = 0;  // rows; 0 for none
  char32_t EndOfBufferCharacter = U' ';
  TextAreaStyle FocusedStyle;
  TextAreaStyle BlurredStyle;
  TextAreaKeyMap KeyMap;
  Duration BlinkInterval = std::chrono::milliseconds(530);

  // The same prompt on every row.
  void SetPrompt(std::string prompt);
  // A prompt per displayed row (0 is the top row of the text), all of the
  // given width.
  void SetPromptFunc(int width, std::function<std::string(int row)> fn);

  // The whole width, prompt included.
  void SetWidth(int width);
  // The width available to the text.
  int Width() const { return text_width_; }
  // Rows shown, bounded by 1 and MaxHeight.
  void SetHeight(int rows);
  int Height() const { return height_; }

  Cmd Focus();
  void Blur();
  bool Focused() const { return focused_; }

  std::string Value() const;
  void SetValue(std::string_view text);
  void InsertString(std::string_view text);
  void Reset();
  // Characters, line breaks included.
  int Length() const;
  int LineCount() const { return static_cast<int>(lines_.size()); }
  // The cursor: line index and character index within the line.
  int Line() const { return row_; }
  int Column() const { return col_; }
  void CursorStart();
  void CursorEnd();

  // Keys edit, CursorBlinkMsg blinks; other messages are ignored.
  Cmd Update(const Msg& msg);
  std::string View() const;

 private:
  struct VisualRow {
    int line;
    int start;  // first character of the line in this row
    int len;    // characters of the line in this row
    bool last;  // last row of its line
  };
  const std::vector<std::u32string>& Rows(int line) const;
  std::vector<VisualRow> Layout() const;
  int CursorVisualRow(const std::vector<VisualRow>& layout) const;
  void KeepCursorVisible();
  void Insert(std::u32string_view text);
  void MoveVertical(int delta);
  void WordLeft();
  void WordRight();
  void DeleteWordLeft();
  void DeleteWordRight();
  void Backspace();
  void DeleteForward();
  bool Handle(const Key& key);
  bool HandleEdit(const std::string& name);
  bool HandleMove(const std::string& name, int& sticky);
  Cmd BlinkTick() const;

  std::vector<std::u32string> lines_{U""};
  int row_ = 0;
  int col_ = 0;
  int sticky_x_ = -1;  // display column kept while moving up and down
  int offset_ = 0;     // first visual row shown
  int width_ = 40;
  int text_width_ = 40;
  int height_ = 6;
  int prompt_width_ = 2;
  std::function<std::string(int)> prompt_fn_;
  bool focused_ = false;
  bool cursor_on_ = true;
  int blink_id_;
  int blink_tag_ = 0;

  mutable std::unordered_map<std::u32string, std::vector<std::u32string>> wrap_cache_;
  mutable int wrap_cache_width_ = -1;
};

// The text area's soft wrap of one line: rows of characters, white space
// shown as spaces, with one extra space at the end for the cursor.
std::vector<std::u32string> WrapRunes(std::u32string_view line, int width);

}  // namespace navri::term
