#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace navri::render {

// Where streamed answer text can be cut into blocks that render alone: just
// after a blank line (two line breaks in a row) outside code fences. A run
// of three backticks or three tildes, wherever it stands, opens a fence, and
// only a run of the same character closes it. The chat and the renderer's
// stream both cut by this one rule.
//
// The scan is resumable: feeding a growing text piece by piece finds the
// same last boundary as scanning it whole.
struct BlockScanner {
  size_t pos = 0;       // where the next Scan goes on
  char fence = 0;       // '`' or '~' inside a fence, else 0
  size_t boundary = 0;  // the last place to cut; 0 when there is none

  // Scans text from pos; stops before a piece whose meaning depends on what
  // comes next (a trailing line break, or backticks or tildes at the end).
  void Scan(std::string_view text);
  // The text before boundary was cut off.
  void Cut();
};

// Streamed text held until a block boundary closes it: what the chat and the
// renderer's stream both buffer through.
class BlockBuffer {
 public:
  // Adds text; returns the blocks it completed (everything up to the last
  // boundary), or an empty text when it completed none.
  std::string Append(std::string_view text);
  // Everything held, complete or not; the buffer starts over.
  std::string TakeAll();
  void Clear();

  const std::string& held() const { return buf_; }
  // Lines held, an unfinished last line included.
  size_t Lines() const;

 private:
  std::string buf_;
  BlockScanner scan_;
  size_t breaks_ = 0;  // line breaks in buf_
};

// The last block boundary of a whole text; 0 when there is none.
size_t LastBlockBoundary(std::string_view text);

}  // namespace navri::render
