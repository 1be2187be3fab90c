#include "term/controls.h"

#include "base/text.h"

namespace navri::term {

namespace {

// Appends valid UTF-8 text without its control characters; keep_styles lets
// colour sequences through.
void Clean(std::string_view s, bool keep_styles, std::string& out) {
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == 0x1b && keep_styles) {
      if (size_t n = StyleSequenceLength(s, i); n > 0) {
        out.append(s.substr(i, n));
        i += n - 1;
        continue;
      }
    }
    if ((c < 0x20 && c != '\n' && c != '\t') || c == 0x7f) continue;
    // C1 controls, U+0080 to U+009F, are C2 80 to C2 9F in UTF-8.
    if (c == 0xC2 && i + 1 < s.size()) {
      unsigned char next = static_cast<unsigned char>(s[i + 1]);
      if (next >= 0x80 && next <= 0x9F) {
        ++i;
        continue;
      }
    }
    out.push_back(s[i]);
  }
}

std::string Cleaned(std::string_view text, bool keep_styles) {
  std::string out;
  out.reserve(text.size());
  if (text::IsValidUTF8(text)) {
    Clean(text, keep_styles, out);
  } else {
    Clean(text::SanitizeUTF8(text), keep_styles, out);
  }
  return out;
}

}  // namespace

size_t StyleSequenceLength(std::string_view s, size_t pos) {
  if (pos + 2 >= s.size() || s[pos] != '\x1b' || s[pos + 1] != '[') return 0;
  for (size_t i = pos + 2; i < s.size(); ++i) {
    char c = s[i];
    if (c == 'm') return i + 1 - pos;
    if ((c < '0' || c > '9') && c != ';') return 0;
  }
  return 0;
}

std::string StripControls(std::string_view text) { return Cleaned(text, false); }

std::string KeepStyles(std::string_view text) { return Cleaned(text, true); }

}  // namespace navri::term
