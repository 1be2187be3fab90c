#pragma once

#include <string>
#include <string_view>

// What the exec tool's own files share about the commands that run unasked.
namespace navri::tool::exec {

// The null device or our own outputs: a redirection there writes no file.
bool IsHarmlessTarget(std::string_view target);

// The command as it runs once auto-approved: every `git diff` piece also gets
// --no-ext-diff, since git diff alone runs the external diff drivers the
// repository names (git's configuration cannot switch them all off).
std::string WithoutExternalDiff(std::string_view command);

}  // namespace navri::tool::exec
