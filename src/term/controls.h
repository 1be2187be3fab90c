#pragma once

#include <string>
#include <string_view>

namespace navri::term {

// The text with every control character removed: C0 but line break and
// tab, DEL, and C1 (U+0080 to U+009F, the 8-bit forms of ESC sequences and
// CSI); invalid UTF-8 is replaced. What is left cannot move the cursor,
// change colours or talk to the terminal. Text from a model, a tool or a
// server goes through this before it is styled.
std::string StripControls(std::string_view text);

// The text as it may reach the terminal: colour and attribute sequences
// (ESC [ digits and semicolons m) stay, every other control character goes,
// the ESC that would start any other sequence included. The last guard
// before bytes are written: whatever slipped past StripControls can at most
// change colours.
std::string KeepStyles(std::string_view text);

// Is s[pos] the ESC of a colour and attribute sequence? Its length, or 0.
size_t StyleSequenceLength(std::string_view s, size_t pos);

}  // namespace navri::term
