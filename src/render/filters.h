#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace navri::render {

// A text filter applied to an answer block before it is rendered. The
// filter that strips a model's template markers is built by the caller from
// the model profile and plugged in like any other.
using Filter = std::function<std::string(std::string_view)>;

// A line that starts (after indentation) with a symbol or arrow and a space,
// as models write list items without a Markdown marker.
bool IsEmojiBulletLine(std::string_view line);

// Two or more such lines in a row, outside code fences, become Markdown
// list items: "- " is inserted after their indentation.
std::string NormalizeListMarkers(std::string_view text);

// Removes the colourful emoji that break the alignment of terminal output
// (with the space after each), in one left-to-right pass.
std::string NeutralizeColoredEmoji(std::string_view text);

}  // namespace navri::render
