#pragma once

#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "cmd/navri/options.h"
#include "log/log.h"

namespace navri::cmd {

// The interactive terminal front end, the default action.
Result<void> Chat(const Context& ctx, const config::Config& settings, const log::Logger& console);

// The HTTP service, the serve command's action. Logs through console.
Result<void> Run(const Context& ctx, const config::Config& settings, const log::Logger& console);

// `navri mcp` with the words after it, under the program's settings.
Result<void> Mcp(const Context& ctx, const std::vector<std::string>& args, const config::Config& settings);

// A command that ends with a status of its own, its message already shown.
struct ExitStatus : ErrorNode {
  int status = 1;
};

}  // namespace navri::cmd
