#include "term/program.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <queue>
#include <thread>
#include <vector>

#include "term/key.h"
#include "term/screen.h"
#include "term/tty.h"

namespace navri::term {

namespace {

// Signals reach the loop through a pipe: the handler only writes a byte.
int g_sig_pipe[2] = {-1, -1};
std::once_flag g_sig_pipe_once;
std::atomic<bool> g_running{false};

void OnSignal(int sig) {
  int saved = errno;
  unsigned char b = static_cast<unsigned char>(sig);
  ssize_t r = write(g_sig_pipe[1], &b, 1);
  (void)r;
  errno = saved;
}

class SignalHandlers {
 public:
  explicit SignalHandlers(bool quit_signals) {
    std::call_once(g_sig_pipe_once, [] {
      if (pipe2(g_sig_pipe, O_CLOEXEC | O_NONBLOCK) != 0) g_sig_pipe[0] = g_sig_pipe[1] = -1;
    });
    Drain();
    Install(SIGWINCH);
    Install(SIGCONT);
    if (quit_signals) {
      for (int s : {SIGTERM, SIGHUP, SIGINT, SIGQUIT}) Install(s);
    }
  }
  ~SignalHandlers() {
    for (auto& [sig, old] : saved_) sigaction(sig, &old, nullptr);
  }
  int fd() const { return g_sig_pipe[0]; }
  static void Drain() {
    if (g_sig_pipe[0] < 0) return;
    unsigned char buf[64];
    while (read(g_sig_pipe[0], buf, sizeof buf) > 0) {
    }
  }

 private:
  void Install(int sig) {
    struct sigaction sa {}, old{};
    sa.sa_handler = OnSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    if (sigaction(sig, &sa, &old) == 0) saved_.emplace_back(sig, old);
  }
  std::vector<std::pair<int, struct sigaction>> saved_;
};

std::string SignalName(int sig) {
  switch (sig) {
    case SIGTERM: return "SIGTERM";
    case SIGHUP: return "SIGHUP";
    case SIGINT: return "SIGINT";
    case SIGQUIT: return "SIGQUIT";
    default: return "signal " + std::to_string(sig);
  }
}

constexpr std::string_view kEnterSeq = "\x1b[?25l\x1b[?2004h\x1b[?2026$p";
constexpr std::string_view kLeaveSeq = "\x1b[0m\x1b[?2004l\x1b[?25h";
constexpr int kSyncMode = 2026;

}  // namespace

// Shared with the background tasks, which may outlive Run when they ignore
// the program's context.
struct Program::State {
  std::mutex mu;
  std::deque<Msg> posted;
  int wake_fd = -1;
  bool closed = false;
  // Set while the loop waits (or is about to): only then does a new message
  // need a wake-up, which the poster then claims by clearing it.
  std::atomic<bool> sleeping{false};

  std::condition_variable work_cv;
  std::condition_variable done_cv;
  std::deque<std::function<void()>> jobs;
  std::vector<std::thread> threads;
  size_t idle = 0;
  size_t alive = 0;
  bool stopping = false;

  State() { wake_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK); }
  ~State() {
    if (wake_fd >= 0) close(wake_fd);
  }

  void Post(Msg m) {
    if (m.Empty()) return;
    {
      std::lock_guard lock(mu);
      if (closed) return;
      posted.push_back(std::move(m));
    }
    if (!sleeping.exchange(false)) return;
    uint64_t one = 1;
    ssize_t r = write(wake_fd, &one, sizeof one);
    (void)r;
  }

  static void Worker(std::shared_ptr<State> st) {
    std::unique_lock lock(st->mu);
    while (true) {
      ++st->idle;
      st->work_cv.wait(lock, [&] { return st->stopping || !st->jobs.empty(); });
      --st->idle;
      if (st->jobs.empty()) break;
      auto job = std::move(st->jobs.front());
      st->jobs.pop_front();
      lock.unlock();
      job();
      lock.lock();
    }
    --st->alive;
    st->done_cv.notify_all();
  }

  // Runs job on an idle worker, or on a new one: a task may wait as long as
  // it likes without holding up the others.
  static void Submit(const std::shared_ptr<State>& st, std::function<void()> job) {
    std::lock_guard lock(st->mu);
    if (st->stopping) return;
    st->jobs.push_back(std::move(job));
    if (st->jobs.size() > st->idle) {
      ++st->alive;
      st->threads.emplace_back(Worker, st);
    } else {
      st->work_cv.notify_one();
    }
  }

  void StopWorkers(Duration grace) {
    std::unique_lock lock(mu);
    stopping = true;
    closed = true;
    jobs.clear();
    work_cv.notify_all();
    bool all_done = done_cv.wait_for(lock, grace, [&] { return alive == 0; });
    std::vector<std::thread> ts = std::move(threads);
    threads.clear();
    lock.unlock();
    for (std::thread& t : ts) {
      if (all_done) {
        t.join();
      } else {
        t.detach();  // they hold this state alive until they return
      }
    }
  }
};

Program::Program(Model& model, ProgramOptions opts)
    : state_(std::make_shared<State>()), model_(model), opts_(opts) {}

Program::~Program() = default;

void Program::Send(Msg msg) { state_->Post(std::move(msg)); }
void Program::Quit() { state_->Post(QuitMsg{}); }

Result<void> Program::Run(const Context& parent) {
  if (g_running.exchange(true)) return Fail(Error("a terminal program is already running"));
  struct Running {
    ~Running() { g_running.store(false); }
  } running;
  if (state_->wake_fd < 0) return Fail(Errorf("create event: {}", std::strerror(errno)));

  std::shared_ptr<State> st = state_;
  {
    std::lock_guard lock(st->mu);
    if (st->stopping) return Fail(Error("the program has already run"));
  }
  auto [ctx, cancel] = WithCancel(parent);
  // However Run ends (an exception from the model included), the tasks are
  // told to stop and the workers are joined or left behind.
  struct Cleanup {
    CancelFunc cancel;
    std::shared_ptr<State> st;
    Duration grace;
    ~Cleanup() {
      cancel();
      st->StopWorkers(grace);
    }
  } cleanup{cancel, st, opts_.task_grace};
  SignalHandlers signals(opts_.catch_signals);
  RawTerminal tty;
  if (auto r = tty.Enter(opts_.input_fd, opts_.output_fd, std::string(kEnterSeq), std::string(kLeaveSeq)); !r) {
    cancel();
    return Fail(r.error());
  }

  Screen screen;
  auto measure = [&]() -> WinSize {
    if (auto s = GetWinSize(opts_.output_fd)) return *s;
    if (auto s = GetWinSize(opts_.input_fd)) return *s;
    return WinSize{};
  };
  WinSize size = measure();
  screen.SetSize(size.width, size.height);

  struct Timer {
    Clock::time_point at;
    uint64_t seq;
    std::function<Msg(Clock::time_point)> fn;
    bool operator>(const Timer& o) const { return at != o.at ? at > o.at : seq > o.seq; }
  };
  std::priority_queue<Timer, std::vector<Timer>, std::greater<>> timers;
  uint64_t timer_seq = 0;

  std::deque<Msg> inbox;
  // Receives waiting for their queue: looked into on every turn of the loop
  // (at least every kReceivePoll) until kReceivePatience has passed, then
  // handed to a background task that blocks.
  struct Pending {
    Cmd cmd;
    Clock::time_point since;
  };
  std::vector<Pending> receiving;
  constexpr Duration kReceivePoll = std::chrono::milliseconds(1);
  constexpr Duration kReceivePatience = std::chrono::milliseconds(20);
  bool quit = false;
  bool changed = true;
  Error exit_err;
  bool output_broken = false;

  std::function<void(const Cmd&)> execute = [&](const Cmd& c) {
    switch (c.kind()) {
      case Cmd::Kind::None: break;
      case Cmd::Kind::Print: screen.Print(c.text()); break;
      case Cmd::Kind::Clear: screen.ClearScreen(); break;
      case Cmd::Kind::Quit: quit = true; break;
      case Cmd::Kind::Message: inbox.push_back(c.message()); break;
      case Cmd::Kind::Tick: {
        Cmd tick = c;
        timers.push(Timer{Clock::now() + c.delay(), timer_seq++, [tick](Clock::time_point) { return tick.Run(); }});
        break;
      }
      case Cmd::Kind::Task: {
        if (c.CanTryNow()) {
          if (Msg ready = c.TryNow(); !ready.Empty()) {
            inbox.push_back(std::move(ready));
          } else {
            receiving.push_back({c, Clock::now()});
          }
          break;
        }
        Context task_ctx = ctx;
        State::Submit(st, [st, c, task_ctx] { st->Post(c.Run(task_ctx)); });
        break;
      }
      case Cmd::Kind::Batch:
        for (const Cmd& child : c.children()) execute(child);
        break;
    }
  };
  auto handle = [&](const Msg& m) {
    if (m.Empty()) return;
    if (m.Is<QuitMsg>()) {
      quit = true;
      return;
    }
    if (const Cmd* c = m.As<Cmd>()) {
      execute(*c);
      return;
    }
    Cmd c = model_.Update(m);
    changed = true;
    execute(c);
  };
  auto draw = [&](std::string bytes) {
    if (bytes.empty() || output_broken) return;
    if (!WriteAll(opts_.output_fd, bytes)) {
      exit_err = Errorf("write to terminal: {}", std::strerror(errno));
      output_broken = true;
      quit = true;
    }
  };

  // An exception from the model ends the program like any error, with the
  // terminal restored.
  try {
    execute(model_.Init());
    inbox.push_back(WindowSizeMsg{screen.width(), screen.height()});

    KeyDecoder decoder;
    const Duration frame_interval = std::chrono::nanoseconds(1'000'000'000LL / std::max(1, opts_.max_fps));
    Clock::time_point next_frame = Clock::now();
    Clock::time_point esc_deadline{};
    bool esc_waiting = false;
    std::array<char, 65536> buf{};

    while (!quit) {
      {
        std::lock_guard lock(st->mu);
        while (!st->posted.empty()) {
          inbox.push_back(std::move(st->posted.front()));
          st->posted.pop_front();
        }
      }
      if (!receiving.empty()) {
        Clock::time_point t = Clock::now();
        std::vector<Pending> still;
        for (Pending& p : receiving) {
          if (Msg ready = p.cmd.TryNow(); !ready.Empty()) {
            inbox.push_back(std::move(ready));
          } else if (t - p.since >= kReceivePatience) {
            Context task_ctx = ctx;
            State::Submit(st, [st, c = p.cmd, task_ctx] { st->Post(c.Run(task_ctx)); });
          } else {
            still.push_back(std::move(p));
          }
        }
        receiving = std::move(still);
      }
      // Messages that keep coming (a queue that is never empty, a message
      // that emits another) must not starve drawing and input.
      for (size_t budget = 1024; !inbox.empty() && !quit && budget > 0; --budget) {
        Msg m = std::move(inbox.front());
        inbox.pop_front();
        handle(m);
      }
      if (quit) break;

      Clock::time_point now = Clock::now();
      if ((changed || screen.Dirty()) && now >= next_frame) {
        if (changed) screen.SetView(model_.View());
        changed = false;
        draw(screen.Frame());
        next_frame = now + frame_interval;
        if (quit) break;
      }

      // Sleep until input, a posted message, a signal, the context, the next
      // timer, the escape time-out or the next frame that has something to show.
      Clock::time_point wake = Clock::time_point::max();
      auto consider = [&](Clock::time_point t) { wake = std::min(wake, t); };
      if (!inbox.empty()) consider(now);
      if (!timers.empty()) consider(timers.top().at);
      if (esc_waiting) consider(esc_deadline);
      if (changed || screen.Dirty()) consider(next_frame);
      for (const Pending& p : receiving) consider(std::min(now + kReceivePoll, p.since + kReceivePatience));
      // Announce the sleep, then look once more: a message posted before the
      // announcement found no sleeper to wake.
      st->sleeping.store(true);
      {
        std::lock_guard lock(st->mu);
        if (!st->posted.empty()) consider(now);
      }
      int timeout_ms = -1;
      if (wake != Clock::time_point::max()) {
        auto d = std::chrono::duration_cast<std::chrono::microseconds>(wake - now).count();
        timeout_ms = d <= 0 ? 0 : static_cast<int>((d + 999) / 1000);
      }
      std::array<pollfd, 4> fds{{
          {opts_.input_fd, POLLIN, 0},
          {st->wake_fd, POLLIN, 0},
          {signals.fd(), POLLIN, 0},
          {ctx.Fd(), POLLIN, 0},
      }};
      int n = poll(fds.data(), fds.size(), timeout_ms);
      st->sleeping.store(false);
      if (n < 0 && errno != EINTR) {
        exit_err = Errorf("wait for input: {}", std::strerror(errno));
        break;
      }
      now = Clock::now();

      if (n > 0 && (fds[0].revents & (POLLIN | POLLHUP | POLLERR))) {
        ssize_t r = read(opts_.input_fd, buf.data(), buf.size());
        if (r > 0) {
          for (Key& k : decoder.Feed(std::string_view(buf.data(), static_cast<size_t>(r)))) inbox.push_back(std::move(k));
          for (auto [mode, value] : decoder.TakeModeReports()) {
            if (mode == kSyncMode && (value == 1 || value == 2)) screen.SetSyncOutput(true);
          }
          esc_waiting = decoder.Pending();
          esc_deadline = now + opts_.esc_timeout;
        } else if (r == 0 || (errno != EINTR && errno != EAGAIN)) {
          exit_err = Error("terminal input closed");
          break;
        }
      }
      if (n > 0 && (fds[1].revents & POLLIN)) {
        uint64_t v;
        ssize_t r = read(st->wake_fd, &v, sizeof v);
        (void)r;
      }
      if (n > 0 && (fds[2].revents & POLLIN)) {
        unsigned char sigs[64];
        ssize_t r = read(signals.fd(), sigs, sizeof sigs);
        for (ssize_t i = 0; i < r; ++i) {
          int sig = sigs[i];
          if (sig == SIGWINCH) {
            WinSize s = measure();
            if (s.width != screen.width() || s.height != screen.height()) {
              screen.SetSize(s.width, s.height);
              inbox.push_back(WindowSizeMsg{s.width, s.height});
            }
          } else if (sig == SIGCONT) {
            tty.Reapply();
            screen.Repaint();
          } else {
            exit_err = Errorf("terminated by {}", SignalName(sig));
            quit = true;
          }
        }
      }
      if (n > 0 && (fds[3].revents & POLLIN)) {
        exit_err = parent.Err();
        if (!exit_err) exit_err = ErrCanceled();
        quit = true;
      }
      if (esc_waiting && now >= esc_deadline) {
        esc_waiting = false;
        for (Key& k : decoder.Flush()) inbox.push_back(std::move(k));
      }
      while (!timers.empty() && timers.top().at <= now) {
        Timer t = timers.top();
        timers.pop();
        inbox.push_back(t.fn(now));
      }
    }

  } catch (const std::exception& e) {
    exit_err = Errorf("terminal program: {}", e.what());
  }

  // The last frame: what was printed in the final step, and the live area
  // as the model leaves it.
  try {
    screen.SetView(model_.View());
  } catch (const std::exception&) {
    screen.SetView({});
  }
  draw(screen.Finish());
  tty.Restore();
  if (exit_err) return Fail(exit_err);
  return {};
}

}  // namespace navri::term
