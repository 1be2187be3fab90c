#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>

#include "base/context.h"

namespace navri {

// A bounded blocking queue between tasks. Send blocks while the queue is full,
// Receive while it is empty; both give up when the context ends or the channel
// is closed. Values already queued can still be received after Close.
template <class T>
class Channel {
 public:
  explicit Channel(size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // False when the channel is closed or the context ended before there was room.
  bool Send(const Context& ctx, T value) {
    auto reg = ctx.OnDone([this] { Wake(); });
    std::unique_lock lock(mu_);
    not_full_.wait(lock, [&] { return closed_ || queue_.size() < capacity_ || ctx.Done(); });
    if (closed_ || queue_.size() >= capacity_) return false;
    queue_.push_back(std::move(value));
    lock.unlock();
    not_empty_.notify_one();
    return true;
  }

  bool TrySend(T value) {
    std::unique_lock lock(mu_);
    if (closed_ || queue_.size() >= capacity_) return false;
    queue_.push_back(std::move(value));
    lock.unlock();
    not_empty_.notify_one();
    return true;
  }

  // nullopt when the channel is closed and drained, or the context ended first.
  std::optional<T> Receive(const Context& ctx) {
    auto reg = ctx.OnDone([this] { Wake(); });
    std::unique_lock lock(mu_);
    not_empty_.wait(lock, [&] { return closed_ || !queue_.empty() || ctx.Done(); });
    return PopLocked(lock);
  }

  // Like Receive, giving up after timeout as well.
  std::optional<T> ReceiveFor(const Context& ctx, Duration timeout) {
    auto reg = ctx.OnDone([this] { Wake(); });
    std::unique_lock lock(mu_);
    not_empty_.wait_for(lock, timeout, [&] { return closed_ || !queue_.empty() || ctx.Done(); });
    return PopLocked(lock);
  }

  std::optional<T> TryReceive() {
    std::unique_lock lock(mu_);
    return PopLocked(lock);
  }

  void Close() {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
    }
    Wake();
  }

  bool Closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }

  size_t Size() const {
    std::lock_guard lock(mu_);
    return queue_.size();
  }

  size_t Capacity() const { return capacity_; }

 private:
  std::optional<T> PopLocked(std::unique_lock<std::mutex>& lock) {
    if (queue_.empty()) return std::nullopt;
    T v = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    not_full_.notify_one();
    return v;
  }

  void Wake() {
    { std::lock_guard lock(mu_); }
    not_full_.notify_all();
    not_empty_.notify_all();
  }

  const size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable not_full_;
  std::condition_variable not_empty_;
  std::deque<T> queue_;
  bool closed_ = false;
};

}  // namespace navri
