#pragma once

#include <functional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "config/config.h"

namespace CLI {
class App;
}

namespace navri::cmd {

// What only `navri run` takes, besides the settings.
struct RunOptions {
  std::vector<std::string> task;  // the words of the task; "-" or none: standard input
  std::string output = "text";    // text, json or jsonl
  std::string approve = "none";   // none, edits or all
  std::string timeout;            // a duration bounding the whole run; empty: none
  bool quiet = false;             // no progress lines
  bool continue_latest = false;   // continue this folder's latest saved conversation
  std::string resume;             // continue the saved conversation with this id or prefix
};

// The exit statuses of a run.
inline constexpr int kRunFailed = 1;
inline constexpr int kRunUsage = 2;
inline constexpr int kRunInterrupted = 130;

using RunAction = std::function<Result<void>(const Context&, const config::Config&, const RunOptions&)>;

// Declares the run command's own options on cmd.
void BindRunOptions(CLI::App& cmd, RunOptions& into);

// Bad usage of the run command: status 2, with a hint at its help.
Error RunUsageError(const Error& err);

// `navri run`: one task with the chat's agent, tools and servers; the answer
// on standard output, progress on standard error. Ends with an ExitStatus
// error for any status but 0.
Result<void> RunTask(const Context& ctx, const config::Config& settings, const RunOptions& opts);

}  // namespace navri::cmd
