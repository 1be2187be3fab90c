#include "render/blocks.h"

#include <algorithm>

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

std::string BlockBuffer::Append(std::string_view text) {
  buf_.append(text);
  breaks_ += static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
  scan_.Scan(buf_);
  if (scan_.boundary == 0) return {};
  std::string block = buf_.substr(0, scan_.boundary);
  buf_.erase(0, scan_.boundary);
  scan_.Cut();
  breaks_ -= static_cast<size_t>(std::count(block.begin(), block.end(), '\n'));
  return block;
}

std::string BlockBuffer::TakeAll() {
  std::string all = std::move(buf_);
  Clear();
  return all;
}

void BlockBuffer::Clear() {
  buf_.clear();
  scan_ = BlockScanner{};
  breaks_ = 0;
}

size_t BlockBuffer::Lines() const {
  if (buf_.empty()) return 0;
  return breaks_ + (buf_.back() == '\n' ? 0 : 1);
}

size_t LastBlockBoundary(std::string_view text) {
  BlockScanner s;
  s.Scan(text);
  return s.boundary;
}

}  // namespace navri::render
