#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "render/blocks.h"
#include "render/filters.h"
#include "render/markdown.h"

namespace navri::render {

class Stream;

// Answer text to terminal text: the filters in order, then Markdown
// rendering in the subtle style at the wrap width. Never fails: without a
// usable engine the filtered text comes back unrendered.
class Renderer {
 public:
  explicit Renderer(std::vector<Filter> filters, int width = 80);

  // Creates the engine anew for a wrap width.
  void BuildRenderer(int width);
  // The wrap width for a terminal width is max(40, width - 6); the engine is
  // rebuilt only when that changes.
  void SetWidth(int terminal_width);
  int width() const { return width_; }

  std::string Apply(std::string_view text) const;
  Stream NewStream(std::function<void(std::string_view)> writer) const;

  // The engine in use (absent when it could not be built).
  const MarkdownRenderer* engine() const { return engine_.get(); }

 private:
  std::vector<Filter> filters_;
  std::unique_ptr<MarkdownRenderer> engine_;
  int width_ = 0;
};

// Renders streamed text block by block: a block is written as soon as a
// blank line closes it, the rest waits for more text or Flush. Each block
// is written with its trailing line breaks replaced by exactly one.
class Stream {
 public:
  Stream(const Renderer* renderer, std::function<void(std::string_view)> writer)
      : renderer_(renderer), writer_(std::move(writer)) {}

  void Write(std::string_view text);
  void Flush();

 private:
  void Emit(std::string_view block);

  const Renderer* renderer_;
  std::function<void(std::string_view)> writer_;
  BlockBuffer buf_;
};

}  // namespace navri::render
