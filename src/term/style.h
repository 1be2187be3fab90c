#pragma once

#include <string>
#include <string_view>

namespace navri::term {

// How a text looks: colours of the 256-colour palette and SGR attributes.
// A default Style is plain. Setters return a copy, so styles compose:
//   const Style kAccentBold = Style().Fg(36).Bold();
class Style {
 public:
  Style Fg(int color) const;
  Style Bg(int color) const;
  Style Bold(bool on = true) const;
  Style Faint(bool on = true) const;
  Style Italic(bool on = true) const;
  Style Underline(bool on = true) const;
  Style Reverse(bool on = true) const;
  Style CrossedOut(bool on = true) const;

  int fg() const { return fg_; }  // -1 when unset
  int bg() const { return bg_; }
  bool IsPlain() const;

  // The SGR sequence that switches this style on; empty for a plain style.
  std::string Sequence() const;

  // The text in this style. Each line is opened and reset on its own, so a
  // styled text never bleeds into the next line or into a frame's edge.
  // Empty lines stay empty.
  std::string Render(std::string_view text) const;

  bool operator==(const Style&) const = default;

 private:
  int fg_ = -1;
  int bg_ = -1;
  bool bold_ = false;
  bool faint_ = false;
  bool italic_ = false;
  bool underline_ = false;
  bool reverse_ = false;
  bool crossed_ = false;
};

inline constexpr std::string_view kReset = "\x1b[0m";

// The palette entry of an exact xterm 256-colour value such as "#87afaf";
// -1 when the value is not one of the palette's colours.
int PaletteIndex(std::string_view hex);

}  // namespace navri::term
