#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "render/highlight.h"
#include "render/style.h"

namespace navri::render {

// Markdown to terminal text: GitHub-flavoured Markdown (tables,
// strikethrough, task lists, autolinks) parsed by cmark-gfm and laid out
// element by element in the given style set, word-wrapped at the given
// width; code blocks in syntax colours. Control characters of the input
// never reach the output.
class MarkdownRenderer {
 public:
  static Result<std::unique_ptr<MarkdownRenderer>> New(StyleConfig style, int word_wrap);

  Result<std::string> Render(std::string_view markdown) const;
  int word_wrap() const { return wrap_; }

 private:
  MarkdownRenderer(StyleConfig style, int word_wrap);

  StyleConfig style_;
  int wrap_;
  CodeStyles code_;
};

}  // namespace navri::render
