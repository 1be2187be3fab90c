#pragma once

#include <functional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "cmd/navri/options.h"
#include "cmd/navri/run.h"
#include "log/log.h"

namespace navri::cmd {

// An action runs on the settings read once from the resolved options.
using Action = std::function<Result<void>(const Context&, const config::Config&, const log::Logger&)>;

struct Actions {
  Action chat;   // no command
  Action serve;  // the serve command
  RunAction run = nullptr;  // the run command
};

// The real front ends.
Actions DefaultActions();

// Parses args (without the program name) and runs the chosen action. Help and
// version requests print to standard output and succeed. Bad usage comes back
// as a UsageError (lower case, as every error).
Result<void> Execute(const Context& ctx, const std::vector<std::string>& args, const Actions& actions,
                     const log::Logger& console);

// The whole program: the service's log on standard output, Execute, and on
// error one "navri: ..." line (and hints) on standard error with status 2 for
// bad usage, 1 for a failure.
int Main(int argc, char** argv);

}  // namespace navri::cmd
