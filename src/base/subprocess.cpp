#include "base/subprocess.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "base/sandbox.h"
#include "base/text.h"

extern char** environ;

namespace navri::process {

namespace {

using namespace std::chrono_literals;

std::string ErrnoText(int e) { return text::LowerFirst(std::strerror(e)); }

void CloseFd(int& fd) {
  if (fd >= 0) {
    ::close(fd);
    fd = -1;
  }
}

// A descriptor that becomes readable when the child exits, or -1 when the
// kernel has no pidfd_open.
int PidFd(pid_t pid) {
#ifdef SYS_pidfd_open
  long fd = ::syscall(SYS_pidfd_open, pid, 0);
  if (fd >= 0) {
    ::fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
    return static_cast<int>(fd);
  }
#endif
  (void)pid;
  return -1;
}

std::optional<std::string_view> EnvValue(const std::vector<std::string>& env, std::string_view key) {
  std::optional<std::string_view> found;
  for (const auto& e : env) {
    if (e.size() > key.size() && e.compare(0, key.size(), key) == 0 && e[key.size()] == '=') {
      found = std::string_view(e).substr(key.size() + 1);  // the last one wins, as in a shell
    }
  }
  return found;
}

bool IsExecutableFile(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

struct Spawned {
  pid_t pid = -1;
  int in = -1, out = -1, err = -1;
};

struct Pipe {
  int r = -1, w = -1;
  ~Pipe() {
    CloseFd(r);
    CloseFd(w);
  }
};

// The program to start: argv[0] itself when it holds a slash, else looked up
// in the PATH the child will see.
Result<std::string> ResolveProgram(const Options& opts) {
  if (opts.argv.empty() || opts.argv[0].empty()) return Fail(Error("no program to run"));
  std::optional<std::string_view> path_var;
  if (opts.env) path_var = EnvValue(*opts.env, "PATH");
  std::string program = opts.argv[0];
  if (program.find('/') == std::string::npos) {
    auto found = LookPath(program, opts.env ? path_var.value_or("") : std::optional<std::string_view>());
    if (!found) return Fail(Error("exec: " + text::Quote(program) + ": executable file not found in $PATH"));
    program = *found;
  }
  if (!opts.dir.empty()) {
    struct stat st{};
    if (::stat(opts.dir.c_str(), &st) != 0) {
      return Fail(Error("chdir " + opts.dir + ": " + ErrnoText(errno)));
    }
    if (!S_ISDIR(st.st_mode)) return Fail(Error("chdir " + opts.dir + ": not a directory"));
  }
  return program;
}

// The child's streams and folder, and its own process group with the
// signals it would have after exec of a fresh program.
struct SpawnSetup {
  posix_spawn_file_actions_t fa;
  posix_spawnattr_t attr;

  SpawnSetup(const Options& opts, const Pipe* in, const Pipe& out, const Pipe& err) {
    posix_spawn_file_actions_init(&fa);
    if (in != nullptr) {
      posix_spawn_file_actions_adddup2(&fa, in->r, 0);
    } else {
      posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    }
    posix_spawn_file_actions_adddup2(&fa, out.w, 1);
    posix_spawn_file_actions_adddup2(&fa, err.w, 2);
    if (!opts.dir.empty()) posix_spawn_file_actions_addchdir_np(&fa, opts.dir.c_str());

    posix_spawnattr_init(&attr);
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    for (int s : {SIGPIPE, SIGINT, SIGTERM, SIGQUIT, SIGHUP, SIGCHLD, SIGWINCH}) sigaddset(&defaults, s);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
  }
};

// What a forked child needs, all prepared before the fork: between fork and
// exec only async-signal-safe calls may run.
struct ChildPlan {
  const char* program;
  char* const* argv;
  char* const* envp;
  const char* dir;  // nullptr: stay here
  int in, out, err;  // in -1: /dev/null
  int sandbox_fd;
  int report;        // close-on-exec pipe for a failure: the step and errno
};

enum class ChildStep : int { kExec = 1, kChdir = 2, kSandbox = 3 };

[[noreturn]] void ChildFail(const ChildPlan& p, ChildStep step) noexcept {
  int msg[2] = {static_cast<int>(step), errno};
  ssize_t n = ::write(p.report, msg, sizeof msg);
  (void)n;  // nobody is left to tell
  ::_exit(127);
}

// The child's side: the signals a fresh program expects, its own group, its
// streams and folder, the sandbox, then the program.
[[noreturn]] void ChildRun(const ChildPlan& p, const sigset_t& mask) noexcept {
  struct sigaction dfl{};
  dfl.sa_handler = SIG_DFL;
  for (int s : {SIGPIPE, SIGINT, SIGTERM, SIGQUIT, SIGHUP, SIGCHLD, SIGWINCH}) ::sigaction(s, &dfl, nullptr);
  ::setpgid(0, 0);
  int in = p.in >= 0 ? p.in : ::open("/dev/null", O_RDONLY);
  ::dup2(in, 0);
  ::dup2(p.out, 1);
  ::dup2(p.err, 2);
  if (p.dir != nullptr && ::chdir(p.dir) != 0) ChildFail(p, ChildStep::kChdir);
  if (int e = sandbox::Enter(p.sandbox_fd); e != 0) {
    errno = e;
    ChildFail(p, ChildStep::kSandbox);
  }
  ::sigprocmask(SIG_SETMASK, &mask, nullptr);
  ::execve(p.program, p.argv, p.envp);
  ChildFail(p, ChildStep::kExec);
}

// vfork and exec for a sandboxed child (posix_spawn cannot enter a
// sandbox): like posix_spawn, the child borrows our memory until it execs,
// so no page tables are copied and it runs at once. Signals stay blocked
// across it so that no handler of ours runs in the child; the child
// unblocks them once their dispositions are reset.
Result<pid_t> ForkSandboxed(const Options& opts, ChildPlan plan) {
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return Fail(Error("pipe: " + ErrnoText(errno)));
  plan.report = report[1];
  sigset_t all, old, none;
  sigfillset(&all);
  sigemptyset(&none);
  ::pthread_sigmask(SIG_SETMASK, &all, &old);
  pid_t pid = ::vfork();
  if (pid == 0) ChildRun(plan, none);
  int fork_errno = errno;
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ::close(report[1]);
  if (pid < 0) {
    ::close(report[0]);
    return Fail(Error("vfork: " + ErrnoText(fork_errno)));
  }
  int msg[2] = {0, 0};
  ssize_t n;
  do {
    n = ::read(report[0], msg, sizeof msg);
  } while (n < 0 && errno == EINTR);
  ::close(report[0]);
  if (n != static_cast<ssize_t>(sizeof msg)) return pid;  // the program runs
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  switch (static_cast<ChildStep>(msg[0])) {
    case ChildStep::kChdir:
      return Fail(Error("chdir " + opts.dir + ": " + ErrnoText(msg[1])));
    case ChildStep::kSandbox:
      return Fail(Error("enter sandbox: " + ErrnoText(msg[1])));
    case ChildStep::kExec:
      break;
  }
  return Fail(Error("exec: " + text::Quote(opts.argv[0]) + ": " + ErrnoText(msg[1])));
}

// Starts the program in its own process group. Pipes are made for the
// streams asked for; standard input is /dev/null otherwise.
Result<Spawned> Spawn(const Options& opts, bool pipe_stdin) {
  auto program = ResolveProgram(opts);
  if (!program) return Fail(program.error());

  Pipe in, out, err;
  if (::pipe2(&out.r, O_CLOEXEC) != 0 || ::pipe2(&err.r, O_CLOEXEC) != 0) {
    return Fail(Error("pipe: " + ErrnoText(errno)));
  }
  if (pipe_stdin && ::pipe2(&in.r, O_CLOEXEC) != 0) return Fail(Error("pipe: " + ErrnoText(errno)));

  std::vector<char*> argv;
  for (const auto& a : opts.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  char** env = environ;
  if (opts.env) {
    for (const auto& e : *opts.env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    env = envp.data();
  }

  pid_t pid = -1;
  if (opts.sandbox_fd >= 0) {
    ChildPlan plan{program->c_str(), argv.data(), env, opts.dir.empty() ? nullptr : opts.dir.c_str(),
                   pipe_stdin ? in.r : -1, out.w, err.w, opts.sandbox_fd, -1};
    auto forked = ForkSandboxed(opts, plan);
    if (!forked) return Fail(forked.error());
    pid = *forked;
  } else {
    int rc = 0;
    SpawnSetup setup(opts, pipe_stdin ? &in : nullptr, out, err);
    rc = ::posix_spawn(&pid, program->c_str(), &setup.fa, &setup.attr, argv.data(), env);
    if (rc != 0) return Fail(Error("exec: " + text::Quote(opts.argv[0]) + ": " + ErrnoText(rc)));
  }

  Spawned s;
  s.pid = pid;
  std::swap(s.out, out.r);
  std::swap(s.err, err.r);
  if (pipe_stdin) std::swap(s.in, in.w);
  return s;
}

// Keeps at most cap bytes in total (0: no cap); the rest is dropped.
void AppendCapped(std::string& into, std::string_view data, size_t cap, bool& truncated) {
  if (cap > 0) {
    size_t room = cap > into.size() ? cap - into.size() : 0;
    if (data.size() > room) {
      data = data.substr(0, room);
      truncated = true;
    }
  }
  into.append(data);
}

// A child that closes its input must give us EPIPE, not kill the program.
void IgnoreSigpipe() {
  static const bool done = [] {
    struct sigaction old{};
    if (::sigaction(SIGPIPE, nullptr, &old) == 0 && old.sa_handler == SIG_DFL) ::signal(SIGPIPE, SIG_IGN);
    return true;
  }();
  (void)done;
}

void KillGroup(pid_t pid, int sig) {
  if (pid > 0) ::kill(-pid, sig);
}

// A process as /proc shows it: enough to know it is still the same one.
struct ProcStat {
  pid_t pid = 0;
  char state = 0;
  pid_t pgrp = 0;
  unsigned long long start = 0;  // clock ticks after boot
};

std::optional<ProcStat> ReadProcStat(pid_t pid) {
  std::string stat;
  char buf[1024];
  int fd = ::open(("/proc/" + std::to_string(pid) + "/stat").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  ssize_t n = ::read(fd, buf, sizeof buf - 1);
  ::close(fd);
  if (n <= 0) return std::nullopt;
  stat.assign(buf, static_cast<size_t>(n));
  // The command name may hold blanks and parentheses: fields follow the last ")".
  size_t paren = stat.rfind(')');
  if (paren == std::string::npos) return std::nullopt;
  std::vector<std::string_view> fields = text::Fields(std::string_view(stat).substr(paren + 1));
  if (fields.size() < 20) return std::nullopt;
  ProcStat ps;
  ps.pid = pid;
  ps.state = fields[0].empty() ? 0 : fields[0][0];
  ps.pgrp = static_cast<pid_t>(std::strtol(std::string(fields[2]).c_str(), nullptr, 10));
  ps.start = std::strtoull(std::string(fields[19]).c_str(), nullptr, 10);
  return ps;
}

bool Running(const ProcStat& ps) { return ps.state != 'Z' && ps.state != 'X'; }

// The running members of a process group; nullopt when /proc cannot tell.
std::optional<std::vector<ProcStat>> GroupMembers(pid_t pgid) {
  DIR* dir = ::opendir("/proc");
  if (dir == nullptr) return std::nullopt;
  std::vector<ProcStat> out;
  while (dirent* e = ::readdir(dir)) {
    char* end = nullptr;
    long pid = std::strtol(e->d_name, &end, 10);
    if (pid <= 0 || *end != '\0') continue;
    auto ps = ReadProcStat(static_cast<pid_t>(pid));
    if (ps && ps->pgrp == pgid && Running(*ps)) out.push_back(*ps);
  }
  ::closedir(dir);
  return out;
}

// The process groups of Run calls: while a call runs, and afterwards while
// children it left in the background live on. They are ended when the
// program exits. A finished call's group is remembered with its members, so
// that a group number reused by an unrelated program is never signalled.
class Groups {
 public:
  static Groups& Get() {
    static Groups* groups = [] {
      std::atexit([] { Groups::Get().EndAll(); });
      return new Groups();  // never destroyed: the exit handler needs it
    }();
    return *groups;
  }

  void Started(pid_t pgid) {
    std::lock_guard lock(mu_);
    std::erase_if(groups_, [](const Entry& e) { return !e.running && !StillOurs(e); });
    groups_.push_back({pgid, true, {}});
  }

  void Finished(pid_t pgid) {
    std::optional<std::vector<ProcStat>> members;
    if (::kill(-pgid, 0) == 0) members = GroupMembers(pgid);
    std::lock_guard lock(mu_);
    auto it = std::find_if(groups_.begin(), groups_.end(), [&](const Entry& e) { return e.pgid == pgid; });
    if (it == groups_.end()) return;
    if (!members || members->empty()) {
      groups_.erase(it);
      return;
    }
    it->running = false;
    it->members = std::move(*members);
  }

  void EndAll() {
    std::vector<pid_t> targets;
    {
      std::lock_guard lock(mu_);
      for (const auto& e : groups_) {
        if (e.running || StillOurs(e)) targets.push_back(e.pgid);
      }
      groups_.clear();
    }
    if (targets.empty()) return;
    for (pid_t g : targets) KillGroup(g, SIGTERM);
    auto until = Clock::now() + 500ms;
    auto alive = [](pid_t g) {
      auto members = GroupMembers(g);
      return members ? !members->empty() : ::kill(-g, 0) == 0;
    };
    while (Clock::now() < until && std::any_of(targets.begin(), targets.end(), alive)) ::usleep(10000);
    for (pid_t g : targets) {
      if (alive(g)) KillGroup(g, SIGKILL);
    }
  }

 private:
  struct Entry {
    pid_t pgid;
    bool running;                   // the call has not returned yet
    std::vector<ProcStat> members;  // what was left when it returned
  };

  // Some member left behind is still alive, the same process, in the group.
  static bool StillOurs(const Entry& e) {
    return std::any_of(e.members.begin(), e.members.end(), [&](const ProcStat& m) {
      auto now = ReadProcStat(m.pid);
      return now && Running(*now) && now->start == m.start && now->pgrp == e.pgid;
    });
  }

  std::mutex mu_;
  std::vector<Entry> groups_;
};

// One Run call from spawn to exit: the pipes are read, the input written,
// the child reaped, and the group killed on cancellation or at the time limit.
class Runner {
 public:
  Runner(const Context& ctx, const Options& opts, Spawned s, Clock::time_point start)
      : ctx_(ctx), opts_(opts), s_(s), start_(start), pidfd_(PidFd(s.pid)) {
    Groups::Get().Started(s_.pid);
    if (opts_.timeout > Duration::zero()) deadline_ = start_ + opts_.timeout;
    if (s_.in >= 0) ::fcntl(s_.in, F_SETFL, O_NONBLOCK);
    if (s_.in >= 0 && opts_.stdin_data->empty()) CloseFd(s_.in);
  }
  Runner(const Runner&) = delete;
  Runner& operator=(const Runner&) = delete;

  Output Run() {
    for (;;) {
      if (!exited_) Reap(false);
      if (exited_ && s_.out < 0 && s_.err < 0) break;
      auto now = Clock::now();
      if (KillIfDue(now)) {
        // The group is dead; collect what is already in the pipes and stop.
        Reap(true);
        Drain(s_.out, result_.out, result_.out_truncated);
        Drain(s_.err, result_.err, result_.err_truncated);
        break;
      }
      if (exited_ && now >= *exit_seen_ + opts_.exit_grace) break;  // background children keep the pipes
      if (!Wait(now)) break;
    }
    return Finish();
  }

 private:
  // Kills the group once the context is done or the time limit has passed.
  bool KillIfDue(Clock::time_point now) {
    if (ctx_.Done()) {
      result_.canceled = true;
    } else if (deadline_ && now >= *deadline_) {
      result_.timed_out = true;
    } else {
      return false;
    }
    killed_ = true;
    KillGroup(s_.pid, SIGKILL);
    return true;
  }

  // One poll over the context, the pipes and the child; false when poll fails.
  bool Wait(Clock::time_point now) {
    std::vector<pollfd> fds;
    fds.push_back({ctx_.Fd(), POLLIN, 0});
    if (s_.out >= 0) fds.push_back({s_.out, POLLIN, 0});
    if (s_.err >= 0) fds.push_back({s_.err, POLLIN, 0});
    if (s_.in >= 0) fds.push_back({s_.in, POLLOUT, 0});
    if (pidfd_ >= 0 && !exited_) fds.push_back({pidfd_, POLLIN, 0});

    Duration wait = std::chrono::hours(1);
    if (deadline_) wait = std::min<Duration>(wait, *deadline_ - now);
    if (exited_) wait = std::min<Duration>(wait, *exit_seen_ + opts_.exit_grace - now);
    if (pidfd_ < 0 && !exited_) wait = std::min<Duration>(wait, 10ms);
    int ms = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(std::max(wait, Duration::zero())).count());
    int rc = ::poll(fds.data(), fds.size(), ms);
    if (rc < 0 && errno != EINTR) return false;
    for (const auto& p : fds) {
      if (p.revents == 0) continue;
      if (p.fd == s_.out) {
        Take(s_.out, result_.out, result_.out_truncated);
      } else if (p.fd == s_.err) {
        Take(s_.err, result_.err, result_.err_truncated);
      } else if (p.fd == s_.in) {
        Feed(p.revents);
      }
    }
    return true;
  }

  void Reap(bool block) {
    if (exited_) return;
    pid_t r;
    do {
      r = ::waitpid(s_.pid, &status_, block ? 0 : WNOHANG);
    } while (r < 0 && errno == EINTR);
    if (r == s_.pid) {
      exited_ = true;
      exit_seen_ = Clock::now();
    }
  }

  void Take(int& fd, std::string& into, bool& truncated) {
    char buf[65536];
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      AppendCapped(into, std::string_view(buf, static_cast<size_t>(n)), opts_.max_output, truncated);
    } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
      CloseFd(fd);
    }
  }

  // Reads what is already buffered without waiting, then closes: a process
  // that escaped the group may still hold the pipe open.
  void Drain(int& fd, std::string& into, bool& truncated) {
    if (fd < 0) return;
    ::fcntl(fd, F_SETFL, O_NONBLOCK);
    char buf[65536];
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      AppendCapped(into, std::string_view(buf, static_cast<size_t>(n)), opts_.max_output, truncated);
    }
    CloseFd(fd);
  }

  void Feed(short revents) {
    if (revents & (POLLERR | POLLHUP)) {
      CloseFd(s_.in);
      return;
    }
    std::string_view data = *opts_.stdin_data;
    ssize_t n = ::write(s_.in, data.data() + in_off_, data.size() - in_off_);
    if (n > 0) {
      in_off_ += static_cast<size_t>(n);
    } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
      CloseFd(s_.in);
    }
    if (in_off_ >= data.size()) CloseFd(s_.in);
  }

  Output Finish() {
    if (!exited_) Reap(true);
    CloseFd(s_.in);
    CloseFd(s_.out);
    CloseFd(s_.err);
    CloseFd(pidfd_);
    Groups::Get().Finished(s_.pid);
    if (WIFEXITED(status_) && !killed_) {
      result_.exit_code = WEXITSTATUS(status_);
    } else {
      result_.exit_code = -1;
      if (WIFSIGNALED(status_)) result_.signal = WTERMSIG(status_);
    }
    result_.elapsed = Clock::now() - start_;
    return std::move(result_);
  }

  const Context& ctx_;
  const Options& opts_;
  Spawned s_;
  Clock::time_point start_;
  int pidfd_;
  std::optional<Clock::time_point> deadline_;
  Output result_;
  bool exited_ = false;
  bool killed_ = false;
  int status_ = 0;
  std::optional<Clock::time_point> exit_seen_;
  size_t in_off_ = 0;
};

}  // namespace

void EndLeftoverGroups() { Groups::Get().EndAll(); }

std::optional<std::string> LookPath(std::string_view name, std::optional<std::string_view> path) {
  if (name.empty()) return std::nullopt;
  if (name.find('/') != std::string_view::npos) {
    std::string p(name);
    if (IsExecutableFile(p)) return p;
    return std::nullopt;
  }
  std::string_view dirs;
  if (path) {
    dirs = *path;
  } else if (const char* env = ::getenv("PATH")) {
    dirs = env;
  }
  for (std::string_view dir : text::Split(dirs, ":")) {
    std::string candidate = dir.empty() ? std::string(".") : std::string(dir);
    candidate += '/';
    candidate += name;
    if (IsExecutableFile(candidate)) return candidate;
  }
  return std::nullopt;
}

std::vector<std::string> Environ() {
  std::vector<std::string> out;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) out.emplace_back(*e);
  return out;
}

Result<Output> Run(const Context& ctx, const Options& opts) {
  IgnoreSigpipe();
  auto start = Clock::now();
  auto spawned = Spawn(opts, opts.stdin_data.has_value());
  if (!spawned) return Fail(spawned.error());
  Runner runner(ctx, opts, *spawned, start);
  return runner.Run();
}

// Child

Result<std::unique_ptr<Child>> Child::Start(const Options& opts) {
  IgnoreSigpipe();
  auto spawned = Spawn(opts, true);
  if (!spawned) return Fail(spawned.error());
  std::unique_ptr<Child> c(new Child());
  c->pid_ = spawned->pid;
  c->in_ = spawned->in;
  c->out_ = spawned->out;
  c->err_ = spawned->err;
  return c;
}

Child::~Child() {
  if (!exited_ && pid_ > 0) {
    KillGroup(pid_, SIGKILL);
    WaitFor(std::chrono::seconds(5));
  }
  CloseFd(in_);
  CloseFd(out_);
  CloseFd(err_);
}

Result<void> Child::Write(const Context& ctx, std::string_view data) {
  if (in_ < 0) return Fail(Error("write to child: standard input is closed"));
  while (!data.empty()) {
    pollfd fds[2] = {{in_, POLLOUT, 0}, {ctx.Fd(), POLLIN, 0}};
    int rc = ::poll(fds, 2, -1);
    if (rc < 0) {
      if (errno == EINTR) continue;
      return Fail(Error("write to child: " + ErrnoText(errno)));
    }
    if (fds[1].revents != 0 || ctx.Done()) return Fail(ctx.Err().Wrap("write to child"));
    if (fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) return Fail(Error("write to child: broken pipe"));
    ssize_t n = ::write(in_, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return Fail(Error("write to child: " + ErrnoText(errno)));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

void Child::CloseStdin() { CloseFd(in_); }
void Child::CloseStdout() { CloseFd(out_); }
void Child::CloseStderr() { CloseFd(err_); }

void Child::Signal(int sig) {
  if (!exited_) KillGroup(pid_, sig);
}

std::optional<int> Child::WaitFor(Duration d) {
  if (exited_) return status_;
  auto until = Clock::now() + d;
  int pidfd = PidFd(pid_);
  for (;;) {
    pid_t r;
    do {
      r = ::waitpid(pid_, &status_, WNOHANG);
    } while (r < 0 && errno == EINTR);
    if (r == pid_ || (r < 0 && errno == ECHILD)) {
      exited_ = true;
      CloseFd(pidfd);
      return status_;
    }
    auto now = Clock::now();
    if (now >= until) break;
    auto left = std::chrono::ceil<std::chrono::milliseconds>(until - now).count();
    if (pidfd >= 0) {
      pollfd p{pidfd, POLLIN, 0};
      ::poll(&p, 1, static_cast<int>(left));
    } else {
      ::usleep(static_cast<useconds_t>(std::min<long>(left, 10) * 1000));
    }
  }
  CloseFd(pidfd);
  return std::nullopt;
}

void Child::Stop(Duration grace) {
  CloseStdin();
  if (WaitFor(grace)) return;
  Signal(SIGTERM);
  if (WaitFor(grace)) return;
  Signal(SIGKILL);
  WaitFor(std::chrono::seconds(5));
}

}  // namespace navri::process
