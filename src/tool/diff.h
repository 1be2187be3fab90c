#pragma once

#include <string>
#include <string_view>

namespace navri::tool {

// A unified diff of two texts ("--- a/path", "+++ b/path", hunks with three
// lines of context); "" when they are equal. Texts too large to compare line
// by line are shown as one hunk replacing the part that differs.
std::string UnifiedDiff(std::string_view before, std::string_view after, std::string_view path);

// True when the text is not something to show as lines: it holds a NUL byte
// or is not valid UTF-8.
bool LooksBinary(std::string_view text);

// What a new file would hold: its size, line count and first lines.
std::string NewFileSummary(std::string_view content, std::string_view path);

}  // namespace navri::tool
