#pragma once

#include <string>
#include <vector>

#include "base/context.h"

namespace navri::tool::exec {

// The environment of an auto-approved command, from env: git reads no system
// configuration and runs none of the programs a repository's configuration
// names (fsmonitor, hooks, pager, textconv and filter drivers, signature
// programs, transports and credential helpers), and writes no index as a
// side effect of reading. dir is where the command runs ("" for here); the
// repository there is asked which filter and diff drivers its own files
// define, so that each can be switched off by name.
std::vector<std::string> GitHardenedEnv(const Context& ctx, std::vector<std::string> env, const std::string& dir);

}  // namespace navri::tool::exec
