#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace navri::prompt {

// The project's own instructions for the agent: the AGENTS.md files from the
// repository root down to the working folder.
struct ProjectInstructions {
  // The section for the system text (each file marked with its path); empty without files.
  std::string text;
  // The files found, outermost first, as "path" or "path (what happened)":
  // cut, left out, cannot read.
  std::vector<std::string> files;
  // Files that could not be read, and the cut at the cap; each one line.
  std::vector<std::string> warnings;
};

inline constexpr size_t kProjectInstructionsCap = 32 * 1024;

// Reads AGENTS.md in every folder from the repository root (the nearest
// folder up from working_dir holding .git, else working_dir itself) down to
// working_dir. At most cap bytes of them are kept; closer files are kept
// first, as they are the more specific. Never fails: what cannot be read
// becomes a warning.
ProjectInstructions ReadProjectInstructions(const std::string& working_dir, size_t cap = kProjectInstructionsCap);

}  // namespace navri::prompt
