#include "render/blocks.h"

namespace navri::render {

void BlockScanner::Scan(std::string_view text) {
  size_t i = pos;
  while (i < text.size()) {
    char c = text[i];
    size_t left = text.size() - i;
    if (c == '`' || c == '~') {
      if (left < 3) {
        // One or two at the end may yet become a fence.
        if (text.substr(i).find_first_not_of(c) == std::string_view::npos) break;
      } else if (text[i + 1] == c && text[i + 2] == c) {
        if (fence == 0) {
          fence = c;
        } else if (fence == c) {
          fence = 0;
        }
        i += 3;
        continue;
      }
    }
    if (c == '\n' && fence == 0) {
      if (left < 2) break;  // a blank line may follow
      if (text[i + 1] == '\n') boundary = i + 2;
    }
    ++i;
  }
  pos = i;
}

void BlockScanner::Cut() {
  pos -= boundary;
  boundary = 0;
}

size_t LastBlockBoundary(std::string_view text) {
  BlockScanner s;
  s.Scan(text);
  return s.boundary;
}

}  // namespace navri::render
