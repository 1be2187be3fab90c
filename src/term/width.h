#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace navri::term {

// Terminal columns of one character: 2 for wide East Asian characters and
// emoji, 0 for combining marks, format and control characters, 1 otherwise.
int RuneWidth(char32_t r);

// Columns of a text; escape sequences take none.
int StringWidth(std::string_view s);

// Length in bytes of the escape sequence starting at s[pos] (s[pos] is ESC),
// or 1 for a lone ESC.
size_t EscapeLength(std::string_view s, size_t pos);

// The text without its escape sequences.
std::string StripAnsi(std::string_view s);

// The text cut to at most width columns. Escape sequences are kept, so a
// style opened before the cut is still closed by a later reset.
std::string Truncate(std::string_view s, int width);

// Word wrap: every line of s broken into rows of at most width columns,
// at spaces where possible and inside words longer than a row. Escape
// sequences are kept and take no room. Rows are joined with "\n".
std::string Wrap(std::string_view s, int width);
std::vector<std::string> WrapLines(std::string_view s, int width);

// The number of rows the text area's soft wrap gives one line at the
// given text width. A line exactly as wide as the row counts two rows:
// the widget keeps room for the cursor after it.
int WrapLineCount(std::string_view line, int width);

}  // namespace navri::term
