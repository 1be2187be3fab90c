#pragma once

#include <string>
#include <string_view>

namespace navri::text {

// What EscapeControls leaves as it is.
enum class Keep {
  kNothing,
  kTabs,          // one-line texts such as log lines
  kLinesAndTabs,  // whole answers
};

// Text for a terminal: control characters (C0, DEL, C1) and bytes that are
// not UTF-8 written as escapes (\x1b, \r, \u0085), so that the text cannot
// move the cursor, set a title or forge a line.
std::string EscapeControls(std::string_view s, Keep keep = Keep::kNothing);

}  // namespace navri::text
