#include "base/escape.h"

#include <fmt/format.h>

#include <cstdint>

#include "base/text.h"

namespace navri::text {

std::string EscapeControls(std::string_view s, Keep keep) {
  const bool keep_lines = keep == Keep::kLinesAndTabs;
  const bool keep_tabs = keep != Keep::kNothing;
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      if ((keep_lines && b == '\n') || (keep_tabs && b == '\t')) {
        out += static_cast<char>(b);
      } else if (b == '\n') {
        out += "\\n";
      } else if (b == '\r') {
        out += "\\r";
      } else if (b < 0x20 || b == 0x7F) {
        out += fmt::format("\\x{:02x}", b);
      } else {
        out += static_cast<char>(b);
      }
      ++i;
      continue;
    }
    Rune r = DecodeRune(s, i);
    if (r.value == kRuneError && r.size == 1) {
      out += fmt::format("\\x{:02x}", b);
    } else if (r.value >= 0x80 && r.value <= 0x9F) {
      out += fmt::format("\\u{:04x}", static_cast<uint32_t>(r.value));
    } else {
      out.append(s.substr(i, static_cast<size_t>(r.size)));
    }
    i += static_cast<size_t>(r.size);
  }
  return out;
}

}  // namespace navri::text
