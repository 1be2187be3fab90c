#pragma once

#include <string>
#include <string_view>

namespace navri::testing {

// Where text holds something that makes a terminal act rather than show a
// character: a control character other than line break and tab, DEL, a C1
// control, or an ESC, except (with styles_allowed) one that starts a colour
// sequence "ESC [ digits and semicolons m". npos when there is none.
size_t FindTerminalControl(std::string_view text, bool styles_allowed);

// The text with ESC written as "\e" and other controls as "\xNN", for failure messages.
std::string ShowControls(std::string_view text);

}  // namespace navri::testing
