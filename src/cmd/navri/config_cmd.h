#pragma once

#include <map>
#include <string>
#include <vector>

#include "base/error.h"
#include "cmd/navri/options.h"

namespace navri::cmd {

// `navri config`: one line per option with its effective value and where it
// came from (sources by option name); secrets show as ***.
Result<void> PrintConfig(int fd, const std::vector<Flag>& flags, const OptionValues& values,
                         const std::map<std::string, std::string>& sources);

}  // namespace navri::cmd
