#pragma once

#include <string>

// The version is the project's; the commit and branch are read at build time
// ("unknown" outside a git checkout).
namespace navri::build {
extern const char* const kVersion;
extern const char* const kCommit;
extern const char* const kBranch;
extern const char* const kTime;  // UTC, RFC 3339 with "Z"

// "0.3.0 (commit 1a2b3c4)": the version as --version and the service log show it.
std::string VersionText();
}  // namespace navri::build
