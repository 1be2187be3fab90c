#pragma once

#include <string>

// Where navri runs: the working folder and the user's home.
namespace navri {

// The process's working folder; empty when it cannot be read (removed under us).
std::string WorkingDir();

// $HOME; empty when unset.
std::string HomeDir();

}  // namespace navri
