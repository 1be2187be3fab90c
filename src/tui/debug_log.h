#pragma once

#include <string>

#include "base/error.h"

namespace navri::tui {

// "navri-debug.log" in the system's temporary folder ($TMPDIR, else /tmp).
std::string DebugLogPath();

struct DebugLog {
  int fd = -1;  // the caller closes it
  Error err;    // why the null device stands in, when it does
};

// The debug log holds the whole conversation and lives in a folder others
// can write to, so it is opened only as a private file of our own: created
// with mode 0600 (an existing one is narrowed to it) and emptied. A symbolic
// link at the path, a file of another user, a file with further hard links
// and anything but a regular file are refused; the log then goes to
// /dev/null and err says why.
DebugLog OpenDebugLog(const std::string& path);

}  // namespace navri::tui
