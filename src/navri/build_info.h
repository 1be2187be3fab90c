#pragma once

// Fixed when the build is configured; "dev" and "unknown" outside a git checkout.
namespace navri::build {
extern const char* const kVersion;
extern const char* const kCommit;
extern const char* const kBranch;
extern const char* const kTime;  // UTC, RFC 3339 with "Z"
}  // namespace navri::build
