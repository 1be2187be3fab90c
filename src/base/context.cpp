#include "base/context.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace navri {
namespace detail {

struct ContextState {
  std::shared_ptr<ContextState> parent;
  std::optional<Clock::time_point> deadline;
  std::string key;  // empty unless a value context
  std::any value;

  mutable std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  Error err;
  int fd = -1;
  uint64_t next_id = 1;
  std::map<uint64_t, std::function<void()>> callbacks;
  std::thread::id running_on;  // thread currently running callbacks
  uint64_t running_id = 0;
  std::condition_variable callback_cv;
  // Keeps the link to the parent's cancellation alive.
  Context::Registration parent_reg;

  ~ContextState() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace detail

namespace {

using detail::ContextState;

void Cancel(const std::shared_ptr<ContextState>& s, const Error& err) {
  {
    std::lock_guard lock(s->mu);
    if (s->done) return;
    s->done = true;
    s->err = err;
    if (s->fd >= 0) {
      uint64_t one = 1;
      [[maybe_unused]] auto n = ::write(s->fd, &one, sizeof one);
    }
    s->running_on = std::this_thread::get_id();
  }
  s->cv.notify_all();
  // Callbacks stay registered until their turn, so a Registration reset in the
  // meantime (even from another callback) never runs.
  for (;;) {
    std::function<void()> fn;
    {
      std::lock_guard lock(s->mu);
      if (s->callbacks.empty()) {
        s->running_id = 0;
        s->running_on = std::thread::id();
        break;
      }
      auto it = s->callbacks.begin();
      s->running_id = it->first;
      fn = std::move(it->second);
      s->callbacks.erase(it);
    }
    s->callback_cv.notify_all();
    fn();
  }
  s->callback_cv.notify_all();
}

// One thread fires deadlines for all contexts.
class DeadlineTimer {
 public:
  static DeadlineTimer& Get() {
    static auto* t = new DeadlineTimer();  // never destroyed: contexts may outlive statics
    return *t;
  }

  void Add(Clock::time_point when, std::weak_ptr<ContextState> s) {
    {
      std::lock_guard lock(mu_);
      queue_.emplace(when, std::move(s));
      if (!started_) {
        // Under a task limit the thread may not start: the deadline then
        // waits for a later Add that succeeds, instead of ending the process.
        try {
          std::thread([this] { Loop(); }).detach();
          started_ = true;
        } catch (const std::system_error&) {
        }
      }
    }
    cv_.notify_one();
  }

 private:
  void Loop() {
    std::unique_lock lock(mu_);
    for (;;) {
      if (queue_.empty()) {
        cv_.wait(lock);
        continue;
      }
      auto it = queue_.begin();
      if (Clock::now() < it->first) {
        cv_.wait_until(lock, it->first);
        continue;
      }
      auto weak = std::move(it->second);
      queue_.erase(it);
      lock.unlock();
      if (auto s = weak.lock()) Cancel(s, ErrDeadlineExceeded());
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::multimap<Clock::time_point, std::weak_ptr<ContextState>> queue_;
  bool started_ = false;
};

std::shared_ptr<ContextState> NewChild(const Context& parent) {
  auto s = std::make_shared<ContextState>();
  s->parent = parent.state();
  if (s->parent) s->deadline = s->parent->deadline;
  return s;
}

// Links s to its nearest cancellable ancestor.
void LinkToParent(const std::shared_ptr<ContextState>& s, const Context& parent) {
  if (!parent.state()) return;
  std::weak_ptr<ContextState> weak = s;
  s->parent_reg = parent.OnDone([weak, parent_state = std::weak_ptr<ContextState>(parent.state())] {
    auto child = weak.lock();
    auto p = parent_state.lock();
    if (!child) return;
    Error err = ErrCanceled();
    if (p) {
      std::lock_guard lock(p->mu);
      err = p->err;
    }
    Cancel(child, err);
  });
}

}  // namespace

Context Context::Background() { return Context(nullptr); }

bool Context::Done() const {
  if (!state_) return false;
  std::lock_guard lock(state_->mu);
  return state_->done;
}

Error Context::Err() const {
  if (!state_) return Error();
  std::lock_guard lock(state_->mu);
  return state_->err;
}

std::optional<Clock::time_point> Context::Deadline() const {
  if (!state_) return std::nullopt;
  return state_->deadline;
}

std::optional<Duration> Context::Remaining() const {
  auto d = Deadline();
  if (!d) return std::nullopt;
  auto left = *d - Clock::now();
  if (left < Duration::zero()) left = Duration::zero();
  return std::chrono::duration_cast<Duration>(left);
}

const std::any* Context::Value(const std::string& key) const {
  for (const ContextState* s = state_.get(); s != nullptr; s = s->parent.get()) {
    if (!s->key.empty() && s->key == key) return &s->value;
  }
  return nullptr;
}

bool Context::WaitFor(Duration d) const {
  if (!state_) {
    std::this_thread::sleep_for(d);
    return false;
  }
  std::unique_lock lock(state_->mu);
  return state_->cv.wait_for(lock, d, [&] { return state_->done; });
}

void Context::Wait() const {
  if (!state_) {
    // The background context never ends; callers should not wait on it.
    for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
  }
  std::unique_lock lock(state_->mu);
  state_->cv.wait(lock, [&] { return state_->done; });
}

int Context::Fd() const {
  if (!state_) {
    // Never readable: a shared eventfd that is never written.
    static int never = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    return never;
  }
  std::lock_guard lock(state_->mu);
  if (state_->fd < 0) {
    state_->fd = ::eventfd(state_->done ? 1 : 0, EFD_CLOEXEC | EFD_NONBLOCK);
  }
  return state_->fd;
}

Context::Registration Context::OnDone(std::function<void()> fn) const {
  Registration reg;
  if (!state_) return reg;
  {
    std::lock_guard lock(state_->mu);
    if (!state_->done) {
      reg.state_ = state_;
      reg.id_ = state_->next_id++;
      state_->callbacks.emplace(reg.id_, std::move(fn));
      return reg;
    }
  }
  fn();
  return reg;
}

Context::Registration::Registration(Registration&& o) noexcept
    : state_(std::move(o.state_)), id_(std::exchange(o.id_, 0)) {}

Context::Registration& Context::Registration::operator=(Registration&& o) noexcept {
  if (this != &o) {
    Reset();
    state_ = std::move(o.state_);
    id_ = std::exchange(o.id_, 0);
  }
  return *this;
}

Context::Registration::~Registration() { Reset(); }

void Context::Registration::Reset() {
  auto s = state_.lock();
  state_.reset();
  uint64_t id = std::exchange(id_, 0);
  if (!s || id == 0) return;
  std::unique_lock lock(s->mu);
  if (s->callbacks.erase(id) > 0) return;
  // Taken by Cancel: wait until it has finished, unless it is us calling from inside it.
  if (s->running_on == std::this_thread::get_id()) return;
  s->callback_cv.wait(lock, [&] { return s->running_id != id; });
}

void CancelFunc::operator()() const {
  if (auto s = state_.lock()) Cancel(s, ErrCanceled());
}

std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
  auto s = NewChild(parent);
  LinkToParent(s, parent);
  return {Context(s), CancelFunc(s)};
}

std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Clock::time_point deadline) {
  auto s = NewChild(parent);
  if (!s->deadline || deadline < *s->deadline) s->deadline = deadline;
  LinkToParent(s, parent);
  if (deadline <= Clock::now()) {
    Cancel(s, ErrDeadlineExceeded());
  } else {
    DeadlineTimer::Get().Add(deadline, s);
  }
  return {Context(s), CancelFunc(s)};
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Duration timeout) {
  return WithDeadline(parent, Clock::now() + timeout);
}

Context WithValue(const Context& parent, std::string key, std::any value) {
  auto s = NewChild(parent);
  s->key = std::move(key);
  s->value = std::move(value);
  LinkToParent(s, parent);
  return Context(s);
}

}  // namespace navri
