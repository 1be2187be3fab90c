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

namespace {

// Receives waiting for their queue: looked into on every turn of the loop
// (at least every kReceivePoll) until kReceivePatience has passed, then
// handed to a background task that blocks.
constexpr Duration kReceivePoll = std::chrono::milliseconds(1);
constexpr Duration kReceivePatience = std::chrono::milliseconds(20);

}  // namespace

// One run of the program: the inbox, the timers, the pending receives and
// the screen, with a method per step of a turn. A turn drains what other
// tasks posted, dispatches the inbox to the model, draws, then sleeps until
// input, a message, a signal, the context or a timer wakes it.
class Program::Loop {
 public:
  Loop(Model& model, const ProgramOptions& opts, std::shared_ptr<State> st, Context ctx, const Context& parent,
       RawTerminal& tty, const SignalHandlers& signals)
      : model_(model), opts_(opts), st_(std::move(st)), ctx_(std::move(ctx)), parent_(parent), tty_(tty),
        signals_(signals),
        frame_interval_(std::chrono::nanoseconds(1'000'000'000LL / std::max(1, opts.max_fps))) {
    WinSize size = Measure();
    screen_.SetSize(size.width, size.height);
  }

  // Turns until the model quits or an error ends the program; an exception
  // from the model ends it like any error, with the terminal restored.
  void Run() {
    try {
      Execute(model_.Init());
      inbox_.push_back(WindowSizeMsg{screen_.width(), screen_.height()});
      next_frame_ = Clock::now();
      while (!quit_ && Turn()) {
      }
    } catch (const std::exception& e) {
      exit_err_ = Errorf("terminal program: {}", e.what());
    }
  }

  // The last frame: what was printed in the final step, and the live area
  // as the model leaves it.
  Error Finish() {
    try {
      screen_.SetView(model_.View());
    } catch (const std::exception&) {
      screen_.SetView({});
    }
    Write(screen_.Finish());
    return exit_err_;
  }

 private:
  struct Timer {
    Clock::time_point at;
    uint64_t seq;
    Cmd tick;
    bool operator>(const Timer& o) const { return at != o.at ? at > o.at : seq > o.seq; }
  };
  struct Pending {
    Cmd cmd;
    Clock::time_point since;
  };
  // Indexes of the descriptors Wait polls.
  enum { kInputFd, kWakeFd, kSignalFd, kContextFd, kFdCount };

  // One turn; false when the loop must end at once.
  bool Turn() {
    Drain();
    PollReceives();
    Dispatch();
    if (quit_) return false;
    Draw();
    if (quit_) return false;
    std::array<pollfd, kFdCount> fds{};
    if (!Wait(fds)) return false;
    Clock::time_point now = Clock::now();
    if (fds[kInputFd].revents & (POLLIN | POLLHUP | POLLERR)) {
      if (!ReadInput(now)) return false;
    }
    if (fds[kWakeFd].revents & POLLIN) ClearWake();
    if (fds[kSignalFd].revents & POLLIN) ReadSignals();
    if (fds[kContextFd].revents & POLLIN) ContextEnded();
    FlushEscape(now);
    FireTimers(now);
    return true;
  }

  void Execute(const Cmd& c) {
    switch (c.kind()) {
      case Cmd::Kind::None: break;
      case Cmd::Kind::Print: screen_.Print(c.text()); break;
      case Cmd::Kind::Clear: screen_.ClearScreen(); break;
      case Cmd::Kind::Quit: quit_ = true; break;
      case Cmd::Kind::Message: inbox_.push_back(c.message()); break;
      case Cmd::Kind::Tick: timers_.push(Timer{Clock::now() + c.delay(), timer_seq_++, c}); break;
      case Cmd::Kind::Task: Start(c); break;
      case Cmd::Kind::Batch:
        for (const Cmd& child : c.children()) Execute(child);
        break;
    }
  }

  // A receive whose answer is there already is taken at once; one that is
  // not waits in the pending list; any other task runs in the background.
  void Start(const Cmd& c) {
    if (!c.CanTryNow()) {
      Submit(c);
      return;
    }
    if (Msg ready = c.TryNow(); !ready.Empty()) {
      inbox_.push_back(std::move(ready));
    } else {
      receiving_.push_back({c, Clock::now()});
    }
  }

  void Submit(const Cmd& c) {
    State::Submit(st_, [st = st_, c, task_ctx = ctx_] { st->Post(c.Run(task_ctx)); });
  }

  void Handle(const Msg& m) {
    if (m.Empty()) return;
    if (m.Is<QuitMsg>()) {
      quit_ = true;
      return;
    }
    if (const Cmd* c = m.As<Cmd>()) {
      Execute(*c);
      return;
    }
    Cmd c = model_.Update(m);
    changed_ = true;
    Execute(c);
  }

  void Write(std::string bytes) {
    if (bytes.empty() || output_broken_) return;
    if (!WriteAll(opts_.output_fd, bytes)) {
      exit_err_ = Errorf("write to terminal: {}", std::strerror(errno));
      output_broken_ = true;
      quit_ = true;
    }
  }

  WinSize Measure() const {
    if (auto s = GetWinSize(opts_.output_fd)) return *s;
    if (auto s = GetWinSize(opts_.input_fd)) return *s;
    return WinSize{};
  }

  // Moves what other tasks posted into the inbox.
  void Drain() {
    std::lock_guard lock(st_->mu);
    while (!st_->posted.empty()) {
      inbox_.push_back(std::move(st_->posted.front()));
      st_->posted.pop_front();
    }
  }

  void PollReceives() {
    if (receiving_.empty()) return;
    Clock::time_point t = Clock::now();
    std::vector<Pending> still;
    for (Pending& p : receiving_) {
      if (Msg ready = p.cmd.TryNow(); !ready.Empty()) {
        inbox_.push_back(std::move(ready));
      } else if (t - p.since >= kReceivePatience) {
        Submit(p.cmd);
      } else {
        still.push_back(std::move(p));
      }
    }
    receiving_ = std::move(still);
  }

  // Messages that keep coming (a queue that is never empty, a message that
  // emits another) must not starve drawing and input.
  void Dispatch() {
    for (size_t budget = 1024; !inbox_.empty() && !quit_ && budget > 0; --budget) {
      Msg m = std::move(inbox_.front());
      inbox_.pop_front();
      Handle(m);
    }
  }

  void Draw() {
    Clock::time_point now = Clock::now();
    if (!(changed_ || screen_.Dirty()) || now < next_frame_) return;
    if (changed_) screen_.SetView(model_.View());
    changed_ = false;
    Write(screen_.Frame());
    next_frame_ = now + frame_interval_;
  }

  // The poll time-out in milliseconds (-1: none) for the earliest of the
  // inbox, the next timer, the escape time-out, the next frame that has
  // something to show and the pending receives.
  int WaitTimeout() {
    Clock::time_point now = Clock::now();
    Clock::time_point wake = Clock::time_point::max();
    auto consider = [&](Clock::time_point t) { wake = std::min(wake, t); };
    if (!inbox_.empty()) consider(now);
    if (!timers_.empty()) consider(timers_.top().at);
    if (esc_waiting_) consider(esc_deadline_);
    if (changed_ || screen_.Dirty()) consider(next_frame_);
    for (const Pending& p : receiving_) consider(std::min(now + kReceivePoll, p.since + kReceivePatience));
    // Announce the sleep, then look once more: a message posted before the
    // announcement found no sleeper to wake.
    st_->sleeping.store(true);
    {
      std::lock_guard lock(st_->mu);
      if (!st_->posted.empty()) consider(now);
    }
    if (wake == Clock::time_point::max()) return -1;
    auto d = std::chrono::duration_cast<std::chrono::microseconds>(wake - now).count();
    return d <= 0 ? 0 : static_cast<int>((d + 999) / 1000);
  }

  // Sleeps until something wakes the loop; false when waiting failed.
  bool Wait(std::array<pollfd, kFdCount>& fds) {
    int timeout_ms = WaitTimeout();
    fds[kInputFd] = {opts_.input_fd, POLLIN, 0};
    fds[kWakeFd] = {st_->wake_fd, POLLIN, 0};
    fds[kSignalFd] = {signals_.fd(), POLLIN, 0};
    fds[kContextFd] = {ctx_.Fd(), POLLIN, 0};
    int n = poll(fds.data(), fds.size(), timeout_ms);
    st_->sleeping.store(false);
    if (n < 0 && errno != EINTR) {
      exit_err_ = Errorf("wait for input: {}", std::strerror(errno));
      return false;
    }
    if (n <= 0) {
      for (pollfd& f : fds) f.revents = 0;
    }
    return true;
  }

  // Decodes what the terminal sent into keys; false when the input is gone.
  bool ReadInput(Clock::time_point now) {
    ssize_t r = read(opts_.input_fd, buf_.data(), buf_.size());
    if (r > 0) {
      for (Key& k : decoder_.Feed(std::string_view(buf_.data(), static_cast<size_t>(r)))) {
        inbox_.push_back(std::move(k));
      }
      for (auto [mode, value] : decoder_.TakeModeReports()) {
        if (mode == kSyncMode && (value == 1 || value == 2)) screen_.SetSyncOutput(true);
      }
      esc_waiting_ = decoder_.Pending();
      esc_deadline_ = now + opts_.esc_timeout;
    } else if (r == 0 || (errno != EINTR && errno != EAGAIN)) {
      exit_err_ = Error("terminal input closed");
      return false;
    }
    return true;
  }

  void ClearWake() {
    uint64_t v;
    ssize_t r = read(st_->wake_fd, &v, sizeof v);
    (void)r;
  }

  void ReadSignals() {
    unsigned char sigs[64];
    ssize_t r = read(signals_.fd(), sigs, sizeof sigs);
    for (ssize_t i = 0; i < r; ++i) {
      int sig = sigs[i];
      if (sig == SIGWINCH) {
        Resized();
      } else if (sig == SIGCONT) {
        tty_.Reapply();
        screen_.Repaint();
      } else {
        exit_err_ = Errorf("terminated by {}", SignalName(sig));
        quit_ = true;
      }
    }
  }

  void Resized() {
    WinSize s = Measure();
    if (s.width == screen_.width() && s.height == screen_.height()) return;
    screen_.SetSize(s.width, s.height);
    inbox_.push_back(WindowSizeMsg{s.width, s.height});
  }

  void ContextEnded() {
    exit_err_ = parent_.Err();
    if (!exit_err_) exit_err_ = ErrCanceled();
    quit_ = true;
  }

  // A lone ESC (or an unfinished sequence) counts as typed once its time is up.
  void FlushEscape(Clock::time_point now) {
    if (!esc_waiting_ || now < esc_deadline_) return;
    esc_waiting_ = false;
    for (Key& k : decoder_.Flush()) inbox_.push_back(std::move(k));
  }

  void FireTimers(Clock::time_point now) {
    while (!timers_.empty() && timers_.top().at <= now) {
      Timer t = timers_.top();
      timers_.pop();
      inbox_.push_back(t.tick.Run());
    }
  }

  Model& model_;
  const ProgramOptions& opts_;
  std::shared_ptr<State> st_;
  Context ctx_;
  const Context& parent_;
  RawTerminal& tty_;
  const SignalHandlers& signals_;
  Screen screen_;

  std::deque<Msg> inbox_;
  std::priority_queue<Timer, std::vector<Timer>, std::greater<>> timers_;
  uint64_t timer_seq_ = 0;
  std::vector<Pending> receiving_;

  KeyDecoder decoder_;
  std::array<char, 65536> buf_{};
  Clock::time_point esc_deadline_{};
  bool esc_waiting_ = false;
  const Duration frame_interval_;
  Clock::time_point next_frame_{};

  bool quit_ = false;
  bool changed_ = true;
  bool output_broken_ = false;
  Error exit_err_;
};

Result<void> Program::Run(const Context& parent) {
  if (g_running.exchange(true)) return Fail(Error("a terminal program is already running"));
  struct Running {
    ~Running() { g_running.store(false); }
  } running;
  if (state_->wake_fd < 0) return Fail(Errorf("create event: {}", std::strerror(errno)));
  {
    std::lock_guard lock(state_->mu);
    if (state_->stopping) return Fail(Error("the program has already run"));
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
  } cleanup{cancel, state_, opts_.task_grace};
  SignalHandlers signals(opts_.catch_signals);
  RawTerminal tty;
  if (auto r = tty.Enter(opts_.input_fd, opts_.output_fd, std::string(kEnterSeq), std::string(kLeaveSeq)); !r) {
    cancel();
    return Fail(r.error());
  }
  auto loop = std::make_unique<Loop>(model_, opts_, state_, ctx, parent, tty, signals);
  loop->Run();
  Error exit_err = loop->Finish();
  tty.Restore();
  if (exit_err) return Fail(exit_err);
  return {};
}

}  // namespace navri::term
