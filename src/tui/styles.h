#pragma once

#include "term/style.h"

// The looks of the interactive interface (256-colour palette indices).
namespace navri::tui::styles {

inline const term::Style dim = term::Style().Fg(245);
inline const term::Style errorText = term::Style().Fg(131);
inline const term::Style warnText = term::Style().Fg(179);
inline const term::Style debugText = term::Style().Fg(133);
inline const term::Style label = term::Style().Fg(109);
inline const term::Style accent = term::Style().Fg(36);
inline const term::Style accentBold = term::Style().Fg(36).Bold();
inline const term::Style green = term::Style().Fg(32);
inline const term::Style greenBold = term::Style().Fg(32).Bold();
inline const term::Style bright = term::Style().Fg(252);
inline const term::Style brightBold = term::Style().Fg(252).Bold();
inline const term::Style warnBold = term::Style().Fg(179).Bold();
inline const term::Style errorBold = term::Style().Fg(131).Bold();
inline const term::Style highlight = term::Style().Fg(252).Bold().Reverse();

}  // namespace navri::tui::styles
