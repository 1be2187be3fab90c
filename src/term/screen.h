#pragma once

#include <string>
#include <vector>

namespace navri::term {

// Inline drawing on the normal screen: permanent lines are printed above a
// live area at the bottom, which is redrawn in place. Everything between
// two frames goes out as one piece of bytes, so the terminal never shows a
// half-drawn frame (and with synchronized output not even a torn one).
//
// The cursor rests at the end of the live area's last line. To redraw, it
// climbs back over the rows the previous frame takes now: after the
// terminal narrowed, a reflowing terminal has broken each wider line into
// several rows, and that is counted.
class Screen {
 public:
  void SetSize(int width, int height);
  int width() const { return width_; }
  int height() const { return height_; }

  // Bracket frames with the synchronized-output mode (2026).
  void SetSyncOutput(bool on) { sync_ = on; }

  void Print(std::string text);
  void ClearScreen();
  void SetView(std::string view);
  // Draw the next frame even if nothing changed (after the terminal was
  // disturbed from outside).
  void Repaint() { dirty_ = true; }

  bool Dirty() const { return dirty_; }

  // The bytes of the next frame; empty when nothing changed.
  std::string Frame();
  // The last frame, then the cursor put on a fresh line below it.
  std::string Finish();

  // Rows of the live area as drawn last (for tests).
  const std::vector<std::string>& drawn() const { return drawn_; }

 private:
  struct Op {
    bool clear;
    std::string text;
  };
  int RowsOfPrevious() const;

  int width_ = 80;
  int height_ = 24;
  bool sync_ = false;
  bool dirty_ = true;
  std::vector<Op> ops_;
  std::string view_;
  std::vector<std::string> drawn_;
  std::vector<int> drawn_widths_;
};

}  // namespace navri::term
