#pragma once

#include <string>
#include <string_view>

namespace navri::text {

// Text for a terminal: control characters (C0, DEL, C1) and bytes that are
// not UTF-8 written as escapes (\x1b, \r, \u0085), so that the text cannot
// move the cursor, set a title or forge a line. keep_lines leaves line feeds
// and tabs as they are.
std::string EscapeControls(std::string_view s, bool keep_lines = false);

}  // namespace navri::text
