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
// version requests print to standard error and succeed. Parser errors come
// back as errors in lower case.
Result<void> Execute(const Context& ctx, const std::vector<std::string>& args, const Actions& actions,
                     const log::Logger& console);

// The whole program: console logger on standard output, Execute, and on error
// one "fatal" line and status 1.
int Main(int argc, char** argv);

}  // namespace navri::cmd
