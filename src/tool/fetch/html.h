#pragma once

#include <gumbo.h>

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace navri::tool::fetch {

// Deeper documents are refused before parsing: the HTML parser slows down
// with the square of the nesting depth.
inline constexpr int kMaxNesting = 2000;

// A parsed HTML document. The parse tree points into the text, which the
// document keeps.
class Document {
 public:
  const GumboNode* root() const { return out_ ? out_->root : nullptr; }

 private:
  friend navri::Result<Document> ParseHTML(std::string_view html);
  struct Free {
    void operator()(GumboOutput* o) const;
  };
  std::shared_ptr<const std::string> text_;
  std::unique_ptr<GumboOutput, Free> out_;
};

navri::Result<Document> ParseHTML(std::string_view html);

// A rough upper bound of the element nesting of a page, counted up to stop_at.
int EstimateNesting(std::string_view html, int stop_at = kMaxNesting + 1);

// The value of an attribute, or "".
std::string_view Attribute(const GumboNode* node, const char* name);
// True when the element's class list (split at white space) holds cls.
bool HasClass(const GumboNode* node, std::string_view cls);
// The text of a text node, or the texts of all descendants joined in order.
std::string TextContent(const GumboNode* node);
// Trimmed, with every run of spaces, tabs and line breaks made one space.
std::string CleanText(std::string_view s);

// Markdown for a page: headings, paragraphs, emphasis, links, images, nested
// lists, code, quotes, tables, breaks and rules; scripts and styles are dropped.
navri::Result<std::string> HTMLToMarkdown(std::string_view html);

}  // namespace navri::tool::fetch
