#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "base/context.h"
#include "handler/handler.h"

namespace navri::service {

// A streamed body between the run's task, which writes it, and the
// connection's strand, which sends it as chunks. A writer that gets too far
// ahead of a slow client waits.
class StreamOut : public handler::BodyWriter {
 public:
  static constexpr size_t kMaxPending = 1 << 20;

  // Deltas that come faster than this apart go out together: a token per
  // write would cost a system call each.
  static constexpr Duration kCoalesce = std::chrono::milliseconds(2);

  // pump(soon) asks the strand to send what is pending: at once, or (soon set)
  // after kCoalesce, when something was sent just now.
  explicit StreamOut(std::function<void(bool soon)> pump) : pump_(std::move(pump)) {}

  bool Write(std::string_view data) override {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return failed_ || pending_.size() < kMaxPending; });
    if (failed_) return false;
    pending_.append(data);
    Kick();
    return true;
  }
  // The task is done: the last chunk follows what it wrote.
  void Finish() {
    std::lock_guard lock(mu_);
    finished_ = true;
    Kick();
  }
  void Fail() {
    {
      std::lock_guard lock(mu_);
      failed_ = true;
    }
    cv_.notify_all();
  }

  // On the strand: what to send next. Empty with end unset: nothing for now.
  struct Next {
    std::string data;
    bool end = false;
    bool failed = false;
  };
  Next Take() {
    Next n;
    {
      std::lock_guard lock(mu_);
      n.failed = failed_;
      n.data.swap(pending_);
      n.end = finished_ && n.data.empty();
      if (n.data.empty() && !n.end) sending_ = false;
      if (!n.data.empty()) last_out_ = Clock::now();
    }
    cv_.notify_all();
    return n;
  }
  // On the strand: the head is out, or a keep-alive is due.
  void HeadSent() {
    std::lock_guard lock(mu_);
    sending_ = false;
    last_out_ = Clock::now();
    if (!pending_.empty() || finished_) Kick();
  }
  bool KeepAlive(Duration every, std::string_view filler) {
    std::lock_guard lock(mu_);
    if (failed_ || finished_) return false;
    if (!sending_ && pending_.empty() && Clock::now() - last_out_ >= every) {
      pending_.append(filler);
      Kick();
    }
    return true;
  }

 private:
  void Kick() {
    if (sending_) return;
    sending_ = true;
    pump_(!finished_ && Clock::now() - last_out_ < kCoalesce);
  }

  std::function<void(bool)> pump_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string pending_;
  bool sending_ = true;  // the head goes first
  bool finished_ = false;
  bool failed_ = false;
  Clock::time_point last_out_ = Clock::now();
};

}  // namespace navri::service
