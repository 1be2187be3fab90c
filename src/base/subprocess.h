#pragma once

#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace navri::process {

struct Options {
  // argv[0] is looked up on the search path (of env when given) unless it holds a "/".
  std::vector<std::string> argv;
  std::string dir;                               // working folder; empty: the current one
  std::optional<std::vector<std::string>> env;   // "KEY=value" entries; nullopt: inherit ours
  Duration timeout{0};                           // 0: no limit of its own (the context still applies)
  size_t max_output = 0;                         // bytes kept per stream; 0: all. The rest is read and dropped.
  std::optional<std::string> stdin_data;         // nullopt: standard input is /dev/null
  // After the program exits, how long to keep reading output that its
  // background children still write before giving up on them.
  Duration exit_grace = std::chrono::milliseconds(200);
  // A Landlock ruleset (sandbox::Ruleset) the child enters before it runs
  // the program; -1 for none. The descriptor stays the caller's.
  int sandbox_fd = -1;
};

struct Output {
  std::string out;       // standard output, up to max_output bytes
  std::string err;       // standard error, up to max_output bytes
  bool out_truncated = false;
  bool err_truncated = false;
  int exit_code = 0;     // the exit status; -1 when ended by a signal, the time limit or cancellation
  int signal = 0;        // the signal that ended it, or 0
  bool timed_out = false;
  bool canceled = false;
  Duration elapsed{0};
};

// Runs a program to its end. The child gets its own process group; at the
// time limit or on cancellation the whole group is killed, so grandchildren
// cannot keep the call open. Both outputs are read concurrently. The error
// is only for a program that could not be started. What the program leaves
// running in its group is ended when this program exits.
Result<Output> Run(const Context& ctx, const Options& opts);

// Ends the process groups of Run calls that still have members (children
// left in the background, calls still running): SIGTERM, up to half a second
// of grace, then SIGKILL. Runs by itself at exit. A child that left its
// group (setsid) is out of reach.
void EndLeftoverGroups();

// The full path of a program found on path (the PATH variable when nullopt).
std::optional<std::string> LookPath(std::string_view name, std::optional<std::string_view> path = std::nullopt);

// The current environment as "KEY=value" entries.
std::vector<std::string> Environ();

// A long-lived child with pipes on its three standard streams, in its own
// process group (used for servers spoken to over stdin/stdout).
class Child {
 public:
  static Result<std::unique_ptr<Child>> Start(const Options& opts);
  ~Child();  // kills the group and reaps the child if it still runs
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  int stdin_fd() const { return in_; }
  int stdout_fd() const { return out_; }
  int stderr_fd() const { return err_; }

  // Writes all of data to standard input; fails when the child closed it or ctx ended.
  Result<void> Write(const Context& ctx, std::string_view data);
  void CloseStdin();
  void CloseStdout();
  void CloseStderr();

  // Sends sig to the whole process group.
  void Signal(int sig);
  // Waits up to d for the child to exit; its wait status when it did.
  std::optional<int> WaitFor(Duration d);
  bool Exited() const { return exited_; }
  // Closes standard input, waits up to grace, then SIGTERM, waits up to grace, then SIGKILL.
  void Stop(Duration grace);

 private:
  Child() = default;
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1, err_ = -1;
  bool exited_ = false;
  int status_ = 0;
};

}  // namespace navri::process
