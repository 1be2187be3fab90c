#pragma once

#include <map>
#include <string>
#include <vector>

#include "base/error.h"
#include "cmd/navri/options.h"

namespace navri::cmd {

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
};

// The settings file under a folder: <dir>/.navri/config.json.
std::string SettingsFilePath(const std::string& dir);

// Reads <home>/.navri/config.json, then <project>/.navri/config.json (either
// may be empty or missing). JSON with comments; keys are the long option
// names of flags, values of each option's type. An unknown key, a value of
// the wrong type or a file that is not JSON is an error naming file and key.
Result<SettingsFiles> ReadSettingsFiles(const std::vector<Flag>& flags, const std::string& home,
                                        const std::string& project);

}  // namespace navri::cmd
