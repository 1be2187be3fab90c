#pragma once

#include "base/context.h"
#include "base/error.h"
#include "cmd/navri/options.h"
#include "log/log.h"

namespace navri::cmd {

// The interactive terminal front end, the default action.
Result<void> Chat(const Context& ctx, const OptionValues& opts, const log::Logger& console);

// The HTTP service, the serve command's action. Logs through console.
Result<void> Run(const Context& ctx, const OptionValues& opts, const log::Logger& console);

}  // namespace navri::cmd
