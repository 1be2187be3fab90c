#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace navri::tool {

// The path made absolute against the working directory and cleaned lexically
// ("a/../b/" -> "<cwd>/b"); symbolic links are not resolved.
navri::Result<std::string> AbsPath(std::string_view path);

// Lexical clean-up of a path: repeated slashes, "." and ".." removed, no
// trailing slash; "" becomes ".".
std::string CleanPath(std::string_view path);

}  // namespace navri::tool
