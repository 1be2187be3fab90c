#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "term/cmd.h"
#include "term/style.h"

namespace navri::term {

// The spinner's own timer message; other spinners ignore it.
struct SpinnerTickMsg {
  int ID = 0;
  int Tag = 0;
  Clock::time_point Time;
};

// A progress indicator cycling through frames at a fixed interval. Tick
// starts it; feeding its tick messages to Update keeps it going, and
// ignoring them stops it. Only the newest tick is followed, so starting it
// twice does not make it run twice as fast.
class Spinner {
 public:
  Spinner();
  Spinner(std::vector<std::string> frames, Duration interval);

  std::vector<std::string> Frames;
  Duration Interval;
  Style FrameStyle;

  int id() const { return id_; }
  int frame() const { return frame_; }

  // The next tick, one interval from now.
  Cmd Tick() const;
  // On its own tick: the next frame and the next tick. Anything else: no command.
  Cmd Update(const Msg& msg);
  // The current frame, or "(error)" when no frame has that index.
  std::string View() const;

 private:
  int id_;
  int tag_ = 0;
  int frame_ = 0;
};

}  // namespace navri::term
