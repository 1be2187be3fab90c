#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "cmd/navri/options.h"

namespace navri::cmd {

inline constexpr std::string_view kUserLayer = "user file";
inline constexpr std::string_view kProjectLayer = "project file";

// One option's value as a settings file gives it, in the option's own
// syntax ("10s", "32768", "true"), with the file it came from.
struct FileValue {
  std::string text;
  std::string path;
  std::string layer;  // "project file" or "user file"
};

// The values of the user's and the project's settings files, the project's
// winning, keyed by long option name.
struct SettingsFiles {
  std::map<std::string, FileValue> values;
  // Files holding a secret that others may read ("path" each).
  std::vector<std::string> exposed_secrets;
  // Settings read but not applied, one line each (a project's file setting a
  // key only the user may set).
  std::vector<std::string> warnings;
  // The project has files of its own that were left unread (not trusted).
  bool project_ignored = false;
};

// The settings file under a folder: <dir>/.navri/config.json.
std::string SettingsFilePath(const std::string& dir);

// Reads <home>/.navri/config.json, then <project>/.navri/config.json (either
// may be empty or missing; the project's only when it is trusted). JSON with
// comments; keys are the long option names of flags, values of each option's
// type. An unknown key (with the nearest known one), a value of the wrong type
// or a file that is not JSON (with line and column) is an error naming file
// and key. Keys only the user may set are left out of a project's file.
Result<SettingsFiles> ReadSettingsFiles(const std::vector<Flag>& flags, const std::string& home,
                                        const std::string& project);

}  // namespace navri::cmd
