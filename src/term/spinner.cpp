#include "term/spinner.h"

#include <atomic>

namespace navri::term {

namespace {
std::atomic<int> g_next_id{1};
}

Spinner::Spinner()
    : Spinner({"⣾", "⣽", "⣻", "⢿", "⡿", "⣟", "⣯", "⣷"}, std::chrono::milliseconds(100)) {}

Spinner::Spinner(std::vector<std::string> frames, Duration interval)
    : Frames(std::move(frames)), Interval(interval), id_(g_next_id.fetch_add(1)) {}

Cmd Spinner::Tick() const {
  int id = id_;
  int tag = tag_;
  return term::Tick(Interval, [id, tag](Clock::time_point t) { return SpinnerTickMsg{id, tag, t}; });
}

Cmd Spinner::Update(const Msg& msg) {
  const SpinnerTickMsg* t = msg.As<SpinnerTickMsg>();
  if (t == nullptr || t->ID != id_ || t->Tag != tag_) return {};
  ++frame_;
  if (frame_ >= static_cast<int>(Frames.size())) frame_ = 0;
  ++tag_;
  return Tick();
}

std::string Spinner::View() const {
  if (frame_ < 0 || frame_ >= static_cast<int>(Frames.size())) return "(error)";
  return FrameStyle.Render(Frames[frame_]);
}

}  // namespace navri::term
