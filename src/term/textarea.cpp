#include "term/textarea.h"

#include <algorithm>
#include <atomic>

#include "base/text.h"
#include "term/width.h"

namespace navri::term {

namespace {

std::atomic<int> g_next_blink_id{1};

std::u32string Decode(std::string_view s) {
  std::u32string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    text::Rune r = text::DecodeRune(s, i);
    out.push_back(r.value);
    i += r.size;
  }
  return out;
}

std::string Encode(std::u32string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char32_t r : s) text::AppendRune(out, r);
  return out;
}

bool Bound(const std::vector<std::string>& names, const std::string& name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

bool IsSpace32(char32_t r) { return text::IsSpace(r); }

}  // namespace

std::vector<std::u32string> WrapRunes(std::u32string_view line, int width) {
  std::vector<std::u32string> rows(1);
  int row_width = 0;
  std::u32string word;
  int word_width = 0;
  int spaces = 0;
  auto add_spaces = [](std::u32string& s, int n) { s.append(static_cast<size_t>(n), U' '); };
  for (char32_t r : line) {
    int w = 0;
    if (IsSpace32(r)) {
      ++spaces;
    } else {
      w = RuneWidth(r);
      word.push_back(r);
      word_width += w;
    }
    if (spaces > 0) {
      if (row_width + word_width + spaces > width) {
        rows.emplace_back(word);
        add_spaces(rows.back(), spaces);
        row_width = word_width + spaces;
      } else {
        rows.back() += word;
        add_spaces(rows.back(), spaces);
        row_width += word_width + spaces;
      }
      word.clear();
      word_width = 0;
      spaces = 0;
    } else if (word_width + w > width) {
      // A word longer than the row fills rows of its own.
      if (row_width > 0) {
        rows.emplace_back();
        row_width = 0;
      }
      rows.back() += word;
      row_width += word_width;
      word.clear();
      word_width = 0;
    }
  }
  if (row_width + word_width + spaces >= width) {
    rows.emplace_back(word);
    add_spaces(rows.back(), spaces + 1);
  } else {
    rows.back() += word;
    add_spaces(rows.back(), spaces + 1);
  }
  return rows;
}

TextArea::TextArea() : blink_id_(g_next_blink_id.fetch_add(1)) {
  SetPrompt("> ");
  FocusedStyle.Placeholder = Style().Fg(240);
  BlurredStyle.Placeholder = Style().Fg(240);
}

void TextArea::SetPrompt(std::string prompt) {
  int w = StringWidth(prompt);
  SetPromptFunc(w, [p = std::move(prompt)](int) { return p; });
}

void TextArea::SetPromptFunc(int width, std::function<std::string(int)> fn) {
  prompt_width_ = std::max(0, width);
  prompt_fn_ = std::move(fn);
  SetWidth(width_);
}

void TextArea::SetWidth(int width) {
  width_ = width;
  text_width_ = std::max(width - prompt_width_, 1);
  KeepCursorVisible();
}

void TextArea::SetHeight(int rows) {
  if (MaxHeight > 0) rows = std::min(rows, MaxHeight);
  height_ = std::max(rows, 1);
  KeepCursorVisible();
}

Cmd TextArea::Focus() {
  focused_ = true;
  cursor_on_ = true;
  ++blink_tag_;
  return BlinkTick();
}

void TextArea::Blur() { focused_ = false; }

Cmd TextArea::BlinkTick() const {
  int id = blink_id_;
  int tag = blink_tag_;
  return Tick(BlinkInterval, [id, tag](Clock::time_point) { return CursorBlinkMsg{id, tag}; });
}

std::string TextArea::Value() const {
  std::string out;
  for (size_t i = 0; i < lines_.size(); ++i) {
    if (i > 0) out.push_back('\n');
    out += Encode(lines_[i]);
  }
  return out;
}

void TextArea::SetValue(std::string_view text) {
  Reset();
  InsertString(text);
}

void TextArea::InsertString(std::string_view text) { Insert(Decode(text)); }

void TextArea::Reset() {
  lines_.assign(1, U"");
  row_ = col_ = 0;
  sticky_x_ = -1;
  offset_ = 0;
}

int TextArea::Length() const {
  int n = static_cast<int>(lines_.size()) - 1;
  for (const auto& l : lines_) n += static_cast<int>(l.size());
  return n;
}

void TextArea::CursorStart() {
  col_ = 0;
  sticky_x_ = -1;
}

void TextArea::CursorEnd() {
  col_ = static_cast<int>(lines_[row_].size());
  sticky_x_ = -1;
}

void TextArea::Insert(std::u32string_view in) {
  std::u32string text;
  text.reserve(in.size());
  for (char32_t r : in) {
    if (r == U'\n' || r == U'\t' || (r >= 0x20 && (r < 0x7F || r >= 0xA0))) text.push_back(r);
  }
  if (CharLimit > 0) {
    int room = std::max(0, CharLimit - Length());
    if (static_cast<int>(text.size()) > room) text.resize(static_cast<size_t>(room));
  }
  if (text.empty()) return;
  std::u32string tail = lines_[row_].substr(static_cast<size_t>(col_));
  lines_[row_].erase(static_cast<size_t>(col_));
  size_t start = 0;
  while (true) {
    size_t nl = text.find(U'\n', start);
    std::u32string_view piece = std::u32string_view(text).substr(start, nl == std::u32string::npos ? std::u32string::npos : nl - start);
    lines_[row_] += piece;
    if (nl == std::u32string::npos) break;
    lines_.insert(lines_.begin() + row_ + 1, U"");
    ++row_;
    start = nl + 1;
  }
  col_ = static_cast<int>(lines_[row_].size());
  lines_[row_] += tail;
  sticky_x_ = -1;
}

void TextArea::Backspace() {
  if (col_ > 0) {
    lines_[row_].erase(static_cast<size_t>(col_ - 1), 1);
    --col_;
  } else if (row_ > 0) {
    col_ = static_cast<int>(lines_[row_ - 1].size());
    lines_[row_ - 1] += lines_[row_];
    lines_.erase(lines_.begin() + row_);
    --row_;
  }
}

void TextArea::DeleteForward() {
  if (col_ < static_cast<int>(lines_[row_].size())) {
    lines_[row_].erase(static_cast<size_t>(col_), 1);
  } else if (row_ + 1 < static_cast<int>(lines_.size())) {
    lines_[row_] += lines_[row_ + 1];
    lines_.erase(lines_.begin() + row_ + 1);
  }
}

void TextArea::WordLeft() {
  if (col_ == 0 && row_ > 0) {
    --row_;
    col_ = static_cast<int>(lines_[row_].size());
  }
  const auto& l = lines_[row_];
  while (col_ > 0 && IsSpace32(l[col_ - 1])) --col_;
  while (col_ > 0 && !IsSpace32(l[col_ - 1])) --col_;
}

void TextArea::WordRight() {
  if (col_ == static_cast<int>(lines_[row_].size()) && row_ + 1 < static_cast<int>(lines_.size())) {
    ++row_;
    col_ = 0;
  }
  const auto& l = lines_[row_];
  int n = static_cast<int>(l.size());
  while (col_ < n && IsSpace32(l[col_])) ++col_;
  while (col_ < n && !IsSpace32(l[col_])) ++col_;
}

void TextArea::DeleteWordLeft() {
  if (col_ == 0) {
    Backspace();
    return;
  }
  int end = col_;
  const auto& l = lines_[row_];
  while (col_ > 0 && IsSpace32(l[col_ - 1])) --col_;
  while (col_ > 0 && !IsSpace32(l[col_ - 1])) --col_;
  lines_[row_].erase(static_cast<size_t>(col_), static_cast<size_t>(end - col_));
}

void TextArea::DeleteWordRight() {
  int n = static_cast<int>(lines_[row_].size());
  if (col_ == n) {
    DeleteForward();
    return;
  }
  int end = col_;
  const auto& l = lines_[row_];
  while (end < n && IsSpace32(l[end])) ++end;
  while (end < n && !IsSpace32(l[end])) ++end;
  lines_[row_].erase(static_cast<size_t>(col_), static_cast<size_t>(end - col_));
}

const std::vector<std::u32string>& TextArea::Rows(int line) const {
  if (wrap_cache_width_ != text_width_ || wrap_cache_.size() > 4096) {
    wrap_cache_.clear();
    wrap_cache_width_ = text_width_;
  }
  const std::u32string& l = lines_[line];
  auto it = wrap_cache_.find(l);
  if (it == wrap_cache_.end()) it = wrap_cache_.emplace(l, WrapRunes(l, text_width_)).first;
  return it->second;
}

std::vector<TextArea::VisualRow> TextArea::Layout() const {
  std::vector<VisualRow> out;
  for (int i = 0; i < static_cast<int>(lines_.size()); ++i) {
    const auto& rows = Rows(i);
    int start = 0;
    for (size_t r = 0; r < rows.size(); ++r) {
      bool last = r + 1 == rows.size();
      int len = static_cast<int>(rows[r].size()) - (last ? 1 : 0);
      out.push_back({i, start, len, last});
      start += len;
    }
  }
  return out;
}

int TextArea::CursorVisualRow(const std::vector<VisualRow>& layout) const {
  for (int v = 0; v < static_cast<int>(layout.size()); ++v) {
    const VisualRow& r = layout[v];
    if (r.line != row_) continue;
    if (col_ < r.start + r.len || r.last) return v;
  }
  return 0;
}

void TextArea::KeepCursorVisible() {
  std::vector<VisualRow> layout = Layout();
  int v = CursorVisualRow(layout);
  if (v < offset_) offset_ = v;
  if (v >= offset_ + height_) offset_ = v - height_ + 1;
  int max_offset = std::max(0, static_cast<int>(layout.size()) - height_);
  offset_ = std::clamp(offset_, 0, max_offset);
}

void TextArea::MoveVertical(int delta) {
  std::vector<VisualRow> layout = Layout();
  int v = CursorVisualRow(layout);
  int t = v + delta;
  if (t < 0 || t >= static_cast<int>(layout.size())) return;
  const VisualRow& cur = layout[v];
  // Display column of the cursor in its row.
  int x = 0;
  {
    const auto& rows = Rows(cur.line);
    int ri = 0;
    for (int k = v; k > 0 && layout[k - 1].line == cur.line; --k) ++ri;
    const std::u32string& chars = rows[static_cast<size_t>(ri)];
    for (int c = 0; c < col_ - cur.start && c < static_cast<int>(chars.size()); ++c) x += RuneWidth(chars[c]);
  }
  if (sticky_x_ > x) x = sticky_x_;
  const VisualRow& target = layout[t];
  int ri = 0;
  for (int k = t; k > 0 && layout[k - 1].line == target.line; --k) ++ri;
  const std::u32string& chars = Rows(target.line)[static_cast<size_t>(ri)];
  int max_col = target.last ? target.len : std::max(0, target.len - 1);
  int c = 0;
  int w = 0;
  while (c < max_col && c < static_cast<int>(chars.size())) {
    int cw = RuneWidth(chars[c]);
    if (w + cw > x) break;
    w += cw;
    ++c;
  }
  row_ = target.line;
  col_ = target.start + c;
  sticky_x_ = x;
}

// An editing key of the key map; false when name is bound to none.
bool TextArea::HandleEdit(const std::string& name) {
  const TextAreaKeyMap& km = KeyMap;
  if (Bound(km.InsertNewline, name)) {
    Insert(U"\n");
  } else if (Bound(km.DeleteCharacterBackward, name)) {
    Backspace();
  } else if (Bound(km.DeleteCharacterForward, name)) {
    DeleteForward();
  } else if (Bound(km.DeleteWordBackward, name)) {
    DeleteWordLeft();
  } else if (Bound(km.DeleteWordForward, name)) {
    DeleteWordRight();
  } else if (Bound(km.DeleteBeforeCursor, name)) {
    lines_[row_].erase(0, static_cast<size_t>(col_));
    col_ = 0;
  } else if (Bound(km.DeleteAfterCursor, name)) {
    lines_[row_].erase(static_cast<size_t>(col_));
  } else {
    return false;
  }
  return true;
}

// A movement key of the key map; sticky becomes the column kept across
// lines of different length (-1 for none).
bool TextArea::HandleMove(const std::string& name, int& sticky) {
  const TextAreaKeyMap& km = KeyMap;
  int len = static_cast<int>(lines_[row_].size());
  if (Bound(km.CharacterForward, name)) {
    if (col_ < len) {
      ++col_;
    } else if (row_ + 1 < static_cast<int>(lines_.size())) {
      ++row_;
      col_ = 0;
    }
  } else if (Bound(km.CharacterBackward, name)) {
    if (col_ > 0) {
      --col_;
    } else if (row_ > 0) {
      --row_;
      col_ = static_cast<int>(lines_[row_].size());
    }
  } else if (Bound(km.WordForward, name)) {
    WordRight();
  } else if (Bound(km.WordBackward, name)) {
    WordLeft();
  } else if (Bound(km.LineNext, name) || Bound(km.LinePrevious, name)) {
    MoveVertical(Bound(km.LineNext, name) ? 1 : -1);
    sticky = sticky_x_;
  } else if (Bound(km.LineStart, name)) {
    col_ = 0;
  } else if (Bound(km.LineEnd, name)) {
    col_ = len;
  } else if (Bound(km.InputBegin, name)) {
    row_ = 0;
    col_ = 0;
  } else if (Bound(km.InputEnd, name)) {
    row_ = static_cast<int>(lines_.size()) - 1;
    col_ = static_cast<int>(lines_[row_].size());
  } else {
    return false;
  }
  return true;
}

bool TextArea::Handle(const Key& key) {
  if (key.Paste) {
    InsertString(key.Text);
    return true;
  }
  const std::string name = key.String();
  int sticky = -1;
  if (!HandleEdit(name) && !HandleMove(name, sticky)) {
    if ((key.Type != KeyType::Runes && key.Type != KeyType::Space) || key.Alt) return false;
    InsertString(key.Text);
  }
  sticky_x_ = sticky;
  return true;
}

Cmd TextArea::Update(const Msg& msg) {
  if (const CursorBlinkMsg* b = msg.As<CursorBlinkMsg>()) {
    if (!focused_ || b->ID != blink_id_ || b->Tag != blink_tag_) return {};
    cursor_on_ = !cursor_on_;
    ++blink_tag_;
    return BlinkTick();
  }
  const Key* key = msg.As<Key>();
  if (key == nullptr || !focused_) return {};
  if (!Handle(*key)) return {};
  KeepCursorVisible();
  // The cursor stays solid while the user types.
  cursor_on_ = true;
  ++blink_tag_;
  return BlinkTick();
}

std::string TextArea::View() const {
  const TextAreaStyle& st = focused_ ? FocusedStyle : BlurredStyle;
  bool show_cursor = focused_ && cursor_on_;
  auto prompt = [&](int row) { return st.Prompt.Render(prompt_fn_ ? prompt_fn_(row) : std::string()); };
  std::string out;
  auto eob_row = [&](int row) {
    out.push_back('\n');
    out += prompt(row);
    std::u32string eob(1, EndOfBufferCharacter);
    out += st.EndOfBuffer.Render(Encode(eob));
  };

  if (lines_.size() == 1 && lines_[0].empty() && !Placeholder.empty()) {
    std::u32string ph = Decode(Truncate(Placeholder, text_width_));
    out += prompt(0);
    if (show_cursor && !ph.empty()) {
      out += st.Cursor.Render(Encode(ph.substr(0, 1)));
      out += st.Placeholder.Render(Encode(ph.substr(1)));
    } else {
      out += st.Placeholder.Render(Encode(ph));
    }
    for (int r = 1; r < height_; ++r) eob_row(r);
    return out;
  }

  std::vector<VisualRow> layout = Layout();
  int v_cursor = CursorVisualRow(layout);
  int total = static_cast<int>(layout.size());
  int offset = offset_;
  if (v_cursor < offset) offset = v_cursor;
  if (v_cursor >= offset + height_) offset = v_cursor - height_ + 1;
  offset = std::clamp(offset, 0, std::max(0, total - height_));

  int ri = 0;
  for (int v = 0; v < std::min(total, offset + height_); ++v) {
    ri = (v > 0 && layout[v - 1].line == layout[v].line) ? ri + 1 : 0;
    if (v < offset) continue;
    if (v > offset) out.push_back('\n');
    out += prompt(v);
    const std::u32string& chars = Rows(layout[v].line)[static_cast<size_t>(ri)];
    if (show_cursor && v == v_cursor) {
      size_t k = static_cast<size_t>(std::max(0, col_ - layout[v].start));
      out += st.Text.Render(Encode(std::u32string_view(chars).substr(0, std::min(k, chars.size()))));
      out += st.Cursor.Render(k < chars.size() ? Encode(std::u32string(1, chars[k])) : " ");
      if (k + 1 < chars.size()) out += st.Text.Render(Encode(std::u32string_view(chars).substr(k + 1)));
    } else {
      out += st.Text.Render(Encode(chars));
    }
  }
  for (int r = std::max(total, offset) - offset; r < height_; ++r) eob_row(offset + r);
  return out;
}

}  // namespace navri::term
