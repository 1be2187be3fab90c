#include "render/filters.h"

#include <utf8proc.h>

#include <array>
#include <vector>

#include "base/text.h"

namespace navri::render {

namespace {

std::string_view TrimLeftBlanks(std::string_view s) {
  size_t i = 0;
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
  return s.substr(i);
}

// The emoji sequences, in the order their patterns are tried.
constexpr std::array<std::u32string_view, 42> kEmoji = {
    // folders and files
    U"\U0001F4C1", U"\U0001F4C2", U"\U0001F5C2\uFE0F", U"\U0001F5C2", U"\U0001F4E6", U"\U0001F4C4",
    U"\U0001F4C3", U"\U0001F4CB", U"\U0001F4D1", U"\U0001F4DD", U"\U0001F4DC", U"\U0001F4CE",
    U"\U0001F5C3\uFE0F", U"\U0001F5C3", U"\U0001F5C4\uFE0F", U"\U0001F5C4", U"\U0001F5C1", U"\U0001F5C0",
    U"\U0001F4EE",
    // books
    U"\U0001F4D5", U"\U0001F4D7", U"\U0001F4D8", U"\U0001F4D9", U"\U0001F4D2", U"\U0001F4D3",
    U"\U0001F4D4", U"\U0001F4D6",
    // status
    U"\U0001F534", U"\U0001F7E0", U"\U0001F7E1", U"\U0001F7E2", U"\u274C", U"\U0001F525",
    U"\u26A0\uFE0F", U"\u2757", U"\u2753",
    // other
    U"\U0001F680", U"\U0001F4A1", U"\U0001F527", U"\u2699\uFE0F", U"\U0001F512", U"\U0001F511",
};

// Each sequence followed by a space, then the sequence alone.
const std::vector<std::string>& Patterns() {
  static const std::vector<std::string> patterns = [] {
    std::vector<std::string> out;
    for (std::u32string_view seq : kEmoji) {
      std::string utf8;
      for (char32_t r : seq) text::AppendRune(utf8, r);
      out.push_back(utf8 + " ");
      out.push_back(utf8);
    }
    return out;
  }();
  return patterns;
}

}  // namespace

bool IsEmojiBulletLine(std::string_view line) {
  std::string_view rest = TrimLeftBlanks(line);
  if (rest.empty()) return false;
  if (rest.starts_with("- ") || rest.starts_with("* ") || rest.starts_with("+ ")) return false;
  text::Rune r = text::DecodeRune(rest, 0);
  if (r.value == text::kRuneError && r.size <= 1) return false;
  if (static_cast<size_t>(r.size) >= rest.size() || rest[static_cast<size_t>(r.size)] != ' ') return false;
  switch (r.value) {
    case U'\u2022':  // •
    case U'\u2023':  // ‣
    case U'\u2043':  // ⁃
    case U'\u2192':  // →
    case U'\u27F6':  // ⟶
    case U'\u27F9':  // ⟹
      return true;
    default:
      return utf8proc_category(static_cast<utf8proc_int32_t>(r.value)) == UTF8PROC_CATEGORY_SO;
  }
}

std::string NormalizeListMarkers(std::string_view text) {
  std::vector<std::string_view> lines = text::Split(text, "\n");
  std::vector<bool> marked(lines.size(), false);
  bool in_fence = false;
  for (size_t i = 0; i < lines.size(); ++i) {
    std::string_view trimmed = text::TrimSpace(lines[i]);
    if (trimmed.size() >= 3 && trimmed.starts_with("```")) {
      in_fence = !in_fence;
      continue;
    }
    if (!in_fence) marked[i] = IsEmojiBulletLine(lines[i]);
  }
  std::string out;
  out.reserve(text.size() + 16);
  bool rewrote = false;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out.push_back('\n');
    bool pair = marked[i] && ((i > 0 && marked[i - 1]) || (i + 1 < lines.size() && marked[i + 1]));
    if (!pair) {
      out.append(lines[i]);
      continue;
    }
    size_t indent = lines[i].size() - TrimLeftBlanks(lines[i]).size();
    out.append(lines[i].substr(0, indent));
    out.append("- ");
    out.append(lines[i].substr(indent));
    rewrote = true;
  }
  if (!rewrote) return std::string(text);
  return out;
}

std::string NeutralizeColoredEmoji(std::string_view text) {
  const std::vector<std::string>& patterns = Patterns();
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    // Every sequence starts with F0 (U+1Fxxx) or E2 (U+2xxx).
    if (c == 0xF0 || c == 0xE2) {
      bool hit = false;
      for (const std::string& p : patterns) {
        if (text.compare(i, p.size(), p) == 0) {
          i += p.size();
          hit = true;
          break;
        }
      }
      if (hit) continue;
    }
    out.push_back(text[i]);
    ++i;
  }
  return out;
}

}  // namespace navri::render
