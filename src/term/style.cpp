#include "term/style.h"

#include <array>


namespace navri::term {

Style Style::Fg(int color) const {
  Style s = *this;
  s.fg_ = color;
  return s;
}
Style Style::Bg(int color) const {
  Style s = *this;
  s.bg_ = color;
  return s;
}
Style Style::Bold(bool on) const {
  Style s = *this;
  s.bold_ = on;
  return s;
}
Style Style::Faint(bool on) const {
  Style s = *this;
  s.faint_ = on;
  return s;
}
Style Style::Italic(bool on) const {
  Style s = *this;
  s.italic_ = on;
  return s;
}
Style Style::Underline(bool on) const {
  Style s = *this;
  s.underline_ = on;
  return s;
}
Style Style::Reverse(bool on) const {
  Style s = *this;
  s.reverse_ = on;
  return s;
}
Style Style::CrossedOut(bool on) const {
  Style s = *this;
  s.crossed_ = on;
  return s;
}

bool Style::IsPlain() const { return *this == Style(); }

std::string Style::Sequence() const {
  if (IsPlain()) return {};
  // Built by hand: this runs for every styled run of every rendered line.
  std::string seq = "\x1b[";
  auto add = [&](std::string_view p) {
    if (seq.size() > 2) seq.push_back(';');
    seq.append(p);
  };
  auto add_color = [&](std::string_view prefix, int c) {
    add(prefix);
    char buf[4];
    int n = 0;
    if (c >= 100) buf[n++] = static_cast<char>('0' + c / 100);
    if (c >= 10) buf[n++] = static_cast<char>('0' + c / 10 % 10);
    buf[n++] = static_cast<char>('0' + c % 10);
    seq.append(buf, static_cast<size_t>(n));
  };
  if (bold_) add("1");
  if (faint_) add("2");
  if (italic_) add("3");
  if (underline_) add("4");
  if (reverse_) add("7");
  if (crossed_) add("9");
  if (fg_ >= 0) add_color("38;5;", fg_ & 0xff);
  if (bg_ >= 0) add_color("48;5;", bg_ & 0xff);
  seq.push_back('m');
  return seq;
}

std::string Style::Render(std::string_view text) const {
  if (IsPlain()) return std::string(text);
  std::string seq = Sequence();
  std::string out;
  out.reserve(text.size() + 16);
  size_t start = 0;
  while (true) {
    size_t nl = text.find('\n', start);
    std::string_view line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    if (!line.empty()) {
      out += seq;
      out.append(line);
      out.append(kReset);
    }
    if (nl == std::string_view::npos) break;
    out.push_back('\n');
    start = nl + 1;
  }
  return out;
}

int PaletteIndex(std::string_view hex) {
  if (hex.size() != 7 || hex[0] != '#') return -1;
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::array<int, 3> rgb{};
  for (int i = 0; i < 3; ++i) {
    int hi = nibble(hex[1 + 2 * i]);
    int lo = nibble(hex[2 + 2 * i]);
    if (hi < 0 || lo < 0) return -1;
    rgb[i] = hi * 16 + lo;
  }
  // The 6x6x6 cube first, then the grey ramp; the 16 system colours vary by
  // terminal and are never chosen.
  static constexpr std::array<int, 6> kLevels = {0x00, 0x5f, 0x87, 0xaf, 0xd7, 0xff};
  std::array<int, 3> idx{-1, -1, -1};
  for (int c = 0; c < 3; ++c) {
    for (int l = 0; l < 6; ++l) {
      if (kLevels[l] == rgb[c]) idx[c] = l;
    }
  }
  if (idx[0] >= 0 && idx[1] >= 0 && idx[2] >= 0) return 16 + 36 * idx[0] + 6 * idx[1] + idx[2];
  if (rgb[0] == rgb[1] && rgb[1] == rgb[2] && rgb[0] >= 8 && (rgb[0] - 8) % 10 == 0 && (rgb[0] - 8) / 10 < 24) {
    return 232 + (rgb[0] - 8) / 10;
  }
  return -1;
}

}  // namespace navri::term
