#include "term/screen.h"

#include <fmt/format.h>

#include "term/controls.h"
#include "term/width.h"

namespace navri::term {

namespace {

// A live-area line made safe to draw in one row: only colour sequences
// and printable characters (a tab becomes a space), no trailing blanks (a
// reflowing terminal would count them), cut at the width, and its style
// closed.
std::string CleanLine(std::string_view line, int width) {
  std::string s = KeepStyles(line);
  for (char& c : s) {
    if (c == '\t') c = ' ';
  }
  while (!s.empty() && s.back() == ' ') s.pop_back();
  if (StringWidth(s) > width) s = Truncate(s, width);
  if (s.find('\x1b') != std::string::npos) s.append("\x1b[0m");
  return s;
}

// Printed text keeps its colours and nothing else that talks to the terminal.
void AppendPrinted(std::string& out, std::string_view text) {
  size_t start = 0;
  while (true) {
    size_t nl = text.find('\n', start);
    std::string_view line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    std::string clean = KeepStyles(line);
    out.append(clean);
    if (clean.find('\x1b') != std::string::npos) out.append("\x1b[0m");
    out.append("\r\n");
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
}

}  // namespace

void Screen::SetSize(int width, int height) {
  if (width < 1) width = 1;
  if (height < 1) height = 1;
  if (width == width_ && height == height_) return;
  width_ = width;
  height_ = height;
  dirty_ = true;
}

void Screen::Print(std::string text) {
  ops_.push_back({false, std::move(text)});
  dirty_ = true;
}

void Screen::ClearScreen() {
  ops_.push_back({true, {}});
  dirty_ = true;
}

void Screen::SetView(std::string view) {
  if (view == view_) return;
  view_ = std::move(view);
  dirty_ = true;
}

int Screen::RowsOfPrevious() const {
  int rows = 0;
  for (int w : drawn_widths_) rows += w <= width_ ? 1 : (w + width_ - 1) / width_;
  return rows;
}

std::string Screen::Frame() {
  if (!dirty_) return {};
  dirty_ = false;
  std::string out;
  out.reserve(256 + view_.size() * 2);
  if (sync_) out.append("\x1b[?2026h");

  int rows = RowsOfPrevious();
  if (rows > 0) {
    out.push_back('\r');
    if (rows > 1) out.append(fmt::format("\x1b[{}A", rows - 1));
  }
  bool erased = false;  // everything from the cursor down is blank
  for (const Op& op : ops_) {
    if (op.clear) {
      out.append("\x1b[H\x1b[2J");
      erased = true;
      continue;
    }
    if (!erased) {
      out.append("\x1b[J");
      erased = true;
    }
    AppendPrinted(out, op.text);
  }
  ops_.clear();

  std::vector<std::string> lines;
  if (!view_.empty()) {
    size_t start = 0;
    while (true) {
      size_t nl = view_.find('\n', start);
      lines.push_back(CleanLine(
          std::string_view(view_).substr(start, nl == std::string::npos ? std::string::npos : nl - start), width_));
      if (nl == std::string::npos) break;
      start = nl + 1;
    }
  }
  // A live area taller than the screen shows its bottom: the cursor could
  // not climb back over rows that scrolled away.
  if (static_cast<int>(lines.size()) > height_) lines.erase(lines.begin(), lines.end() - height_);

  drawn_widths_.clear();
  for (size_t i = 0; i < lines.size(); ++i) {
    bool last = i + 1 == lines.size();
    if (!erased) out.append(last ? "\x1b[J" : "\x1b[2K");
    out.append(lines[i]);
    if (!last) out.append("\r\n");
    drawn_widths_.push_back(StringWidth(lines[i]));
  }
  if (lines.empty() && !erased && rows > 0) out.append("\x1b[J");
  drawn_ = std::move(lines);
  if (sync_) out.append("\x1b[?2026l");
  return out;
}

std::string Screen::Finish() {
  dirty_ = true;
  std::string out = Frame();
  if (!drawn_.empty()) out.append("\r\n");
  drawn_.clear();
  drawn_widths_.clear();
  return out;
}

}  // namespace navri::term
