#pragma once

#include <string>

// Where navri runs: the working folder and the user's home.
namespace navri {

// The process's working folder; empty when it cannot be read (removed under us).
std::string WorkingDir();

// $HOME; empty when unset.
std::string HomeDir();

// The project dir belongs to: the nearest folder up from dir holding .git,
// else dir itself. Empty for an empty dir.
std::string ProjectRoot(const std::string& dir);

}  // namespace navri
