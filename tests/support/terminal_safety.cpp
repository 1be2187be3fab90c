#include "support/terminal_safety.h"

#include <fmt/format.h>

namespace navri::testing {

namespace {

size_t ColourSequenceLength(std::string_view s, size_t pos) {
  if (pos + 2 >= s.size() || s[pos + 1] != '[') return 0;
  for (size_t i = pos + 2; i < s.size(); ++i) {
    if (s[i] == 'm') return i + 1 - pos;
    if ((s[i] < '0' || s[i] > '9') && s[i] != ';') return 0;
  }
  return 0;
}

}  // namespace

size_t FindTerminalControl(std::string_view text, bool styles_allowed) {
  for (size_t i = 0; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c == 0x1b) {
      size_t n = styles_allowed ? ColourSequenceLength(text, i) : 0;
      if (n == 0) return i;
      i += n - 1;
      continue;
    }
    if ((c < 0x20 && c != '\n' && c != '\t') || c == 0x7f) return i;
    if (c == 0xC2 && i + 1 < text.size()) {
      auto next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9F) return i;
    }
  }
  return std::string_view::npos;
}

std::string ShowControls(std::string_view text) {
  std::string out;
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    if (c == 0x1b) {
      out += "\\e";
    } else if ((c < 0x20 && c != '\n') || c == 0x7f) {
      out += fmt::format("\\x{:02x}", c);
    } else {
      out.push_back(ch);
    }
  }
  return out;
}

}  // namespace navri::testing
