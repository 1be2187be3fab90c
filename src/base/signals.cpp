#include "base/signals.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

namespace navri {

namespace {
// The handler may only do async-signal-safe work: it writes the signal
// number into a pipe that a watcher thread reads.
std::atomic<int> g_pipe_write{-1};

void OnSignal(int sig) {
  int fd = g_pipe_write.load();
  if (fd >= 0) {
    unsigned char b = static_cast<unsigned char>(sig);
    [[maybe_unused]] auto n = ::write(fd, &b, 1);
  }
}
}  // namespace

struct SignalBinding::State {
  int pipe_r = -1, pipe_w = -1, stop_r = -1, stop_w = -1;
  std::vector<std::pair<int, struct sigaction>> previous;
  std::thread watcher;
  std::atomic<int> received{0};
  CancelFunc cancel;
};

std::unique_ptr<SignalBinding> SignalBinding::Bind(const Context& parent, std::initializer_list<int> signals) {
  std::unique_ptr<SignalBinding> b(new SignalBinding());
  b->state_ = std::make_unique<State>();
  State& s = *b->state_;
  auto [ctx, cancel] = WithCancel(parent);
  b->ctx_ = ctx;
  s.cancel = cancel;
  int p[2], q[2];
  if (::pipe2(p, O_CLOEXEC | O_NONBLOCK) != 0 || ::pipe2(q, O_CLOEXEC) != 0) return b;
  s.pipe_r = p[0];
  s.pipe_w = p[1];
  s.stop_r = q[0];
  s.stop_w = q[1];
  g_pipe_write.store(s.pipe_w);
  // A hang-up or a user signal would otherwise end the process without
  // stopping its children: they clean up as a termination does.
  std::vector<int> bound(signals);
  if (std::find(bound.begin(), bound.end(), SIGTERM) != bound.end()) {
    for (int extra : {SIGHUP, SIGUSR1}) {
      if (std::find(bound.begin(), bound.end(), extra) == bound.end()) bound.push_back(extra);
    }
  }
  for (int sig : bound) {
    struct sigaction sa{}, old{};
    sa.sa_handler = OnSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    if (::sigaction(sig, &sa, &old) == 0) s.previous.emplace_back(sig, old);
  }
  State* st = &s;
  s.watcher = std::thread([st] {
    pollfd fds[2] = {{st->pipe_r, POLLIN, 0}, {st->stop_r, POLLIN, 0}};
    for (;;) {
      if (::poll(fds, 2, -1) < 0) continue;
      if (fds[1].revents != 0) return;
      unsigned char b = 0;
      while (::read(st->pipe_r, &b, 1) == 1) {
        int expected = 0;
        st->received.compare_exchange_strong(expected, b);
        st->cancel();
      }
    }
  });
  return b;
}

SignalBinding::~SignalBinding() {
  if (!state_) return;
  State& s = *state_;
  for (auto& [sig, old] : s.previous) ::sigaction(sig, &old, nullptr);
  g_pipe_write.store(-1);
  if (s.watcher.joinable()) {
    [[maybe_unused]] auto n = ::write(s.stop_w, "x", 1);
    s.watcher.join();
  }
  for (int fd : {s.pipe_r, s.pipe_w, s.stop_r, s.stop_w}) {
    if (fd >= 0) ::close(fd);
  }
}

int SignalBinding::received() const { return state_ ? state_->received.load() : 0; }

}  // namespace navri
