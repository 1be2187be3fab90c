#include "term/width.h"

#include <utf8proc.h>

#include "base/text.h"

namespace navri::term {

int RuneWidth(char32_t r) {
  if (r < 0x20 || (r >= 0x7F && r < 0xA0)) return 0;
  if (r < 0x7F) return 1;
  int w = utf8proc_charwidth(static_cast<utf8proc_int32_t>(r));
  return w < 0 ? 0 : w;
}

size_t EscapeLength(std::string_view s, size_t pos) {
  size_t n = s.size();
  if (pos + 1 >= n) return 1;
  char kind = s[pos + 1];
  size_t i = pos + 2;
  if (kind == '[') {
    while (i < n) {
      unsigned char c = static_cast<unsigned char>(s[i++]);
      if (c >= 0x40 && c <= 0x7E) break;
    }
    return i - pos;
  }
  if (kind == ']' || kind == 'P' || kind == '_' || kind == '^' || kind == 'X') {
    // String sequences end with BEL or ST (ESC \).
    while (i < n) {
      if (s[i] == '\a') return i + 1 - pos;
      if (s[i] == '\x1b' && i + 1 < n && s[i + 1] == '\\') return i + 2 - pos;
      ++i;
    }
    return n - pos;
  }
  return 2;
}

int StringWidth(std::string_view s) {
  int w = 0;
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == 0x1b) {
      i += EscapeLength(s, i);
      continue;
    }
    if (c < 0x80) {
      w += RuneWidth(c);
      ++i;
      continue;
    }
    text::Rune r = text::DecodeRune(s, i);
    w += RuneWidth(r.value);
    i += r.size;
  }
  return w;
}

std::string StripAnsi(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    if (s[i] == '\x1b') {
      i += EscapeLength(s, i);
      continue;
    }
    out.push_back(s[i++]);
  }
  return out;
}

std::string Truncate(std::string_view s, int width) {
  std::string out;
  int w = 0;
  for (size_t i = 0; i < s.size();) {
    if (s[i] == '\x1b') {
      size_t len = EscapeLength(s, i);
      out.append(s.substr(i, len));
      i += len;
      continue;
    }
    text::Rune r = text::DecodeRune(s, i);
    int cw = RuneWidth(r.value);
    if (w + cw > width) {
      // Skip the remaining text but keep its escape sequences.
      i += r.size;
      continue;
    }
    w += cw;
    out.append(s.substr(i, r.size));
    i += r.size;
  }
  return out;
}

namespace {

class LineWrapper {
 public:
  LineWrapper(int width, std::vector<std::string>& out) : width_(width < 1 ? 1 : width), out_(out) {}

  void Place(std::string_view spaces, std::string_view word, int word_width) {
    int sw = static_cast<int>(spaces.size());
    if (row_width_ + sw + word_width <= width_) {
      row_.append(spaces);
      row_.append(word);
      row_width_ += sw + word_width;
      return;
    }
    if (word_width == 0) {  // only escape sequences: they stay with the row
      row_.append(word);
      return;
    }
    if (row_width_ > 0) Break();
    if (word_width <= width_) {
      row_.append(word);
      row_width_ = word_width;
      return;
    }
    for (size_t i = 0; i < word.size();) {
      if (word[i] == '\x1b') {
        size_t len = EscapeLength(word, i);
        row_.append(word.substr(i, len));
        i += len;
        continue;
      }
      text::Rune r = text::DecodeRune(word, i);
      int cw = RuneWidth(r.value);
      if (row_width_ > 0 && row_width_ + cw > width_) Break();
      row_.append(word.substr(i, r.size));
      row_width_ += cw;
      i += r.size;
    }
  }

  void Finish() { out_.push_back(std::move(row_)); }

 private:
  void Break() {
    out_.push_back(std::move(row_));
    row_.clear();
    row_width_ = 0;
  }

  int width_;
  std::vector<std::string>& out_;
  std::string row_;
  int row_width_ = 0;
};

void WrapLine(std::string_view line, int width, std::vector<std::string>& out) {
  LineWrapper w(width, out);
  size_t n = line.size();
  size_t i = 0;
  while (i < n) {
    size_t s0 = i;
    while (i < n && line[i] == ' ') ++i;
    std::string_view spaces = line.substr(s0, i - s0);
    size_t w0 = i;
    int ww = 0;
    while (i < n && line[i] != ' ') {
      if (line[i] == '\x1b') {
        i += EscapeLength(line, i);
        continue;
      }
      text::Rune r = text::DecodeRune(line, i);
      ww += RuneWidth(r.value);
      i += r.size;
    }
    std::string_view word = line.substr(w0, i - w0);
    if (word.empty()) break;  // trailing spaces are dropped
    w.Place(spaces, word, ww);
  }
  w.Finish();
}

}  // namespace

std::vector<std::string> WrapLines(std::string_view s, int width) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    size_t nl = s.find('\n', start);
    WrapLine(s.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start), width, out);
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return out;
}

std::string Wrap(std::string_view s, int width) {
  std::vector<std::string> rows = WrapLines(s, width);
  std::string out;
  for (size_t i = 0; i < rows.size(); ++i) {
    if (i > 0) out.push_back('\n');
    out += rows[i];
  }
  return out;
}

int WrapLineCount(std::string_view line, int width) {
  if (line.empty()) return 1;
  int rows = 1;
  int line_width = 0;
  int word_width = 0;
  int spaces = 0;
  for (size_t i = 0; i < line.size();) {
    text::Rune r = text::DecodeRune(line, i);
    i += r.size;
    int w = 0;
    if (text::IsSpace(r.value)) {
      ++spaces;
    } else {
      w = RuneWidth(r.value);
      word_width += w;
    }
    if (spaces > 0) {
      if (line_width + word_width + spaces > width) {
        ++rows;
        line_width = word_width + spaces;
      } else {
        line_width += word_width + spaces;
      }
      word_width = 0;
      spaces = 0;
    } else if (word_width + w > width) {
      if (line_width > 0) ++rows;
      line_width = word_width;
      word_width = 0;
    }
  }
  if (line_width + word_width + spaces >= width) ++rows;
  return rows;
}

}  // namespace navri::term
