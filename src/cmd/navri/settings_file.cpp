#include "cmd/navri/settings_file.h"

#include <sys/stat.h>

#include <filesystem>
#include <system_error>

#include <nlohmann/json.hpp>

#include "base/file.h"
#include "base/text.h"

namespace navri::cmd {

namespace {

// Options whose value lets someone else act as the user.
bool IsSecret(std::string_view name) { return name == "llm-api-key" || name == "api-token"; }

// The value in the option's own syntax, or why the JSON value does not fit.
Result<std::string> OptionText(const Flag& f, const nlohmann::json& v) {
  switch (f.type) {
    case FlagType::kText:
      if (v.is_string()) return v.get<std::string>();
      return Fail(Error("must be a string"));
    case FlagType::kDuration:
      if (v.is_string()) return v.get<std::string>();
      return Fail(Error("must be a duration string such as \"30s\""));
    case FlagType::kInteger:
      if (v.is_number_integer()) return v.dump();
      return Fail(Error("must be an integer"));
    case FlagType::kSwitch:
      if (v.is_boolean()) return std::string(v.get<bool>() ? "true" : "false");
      return Fail(Error("must be true or false"));
  }
  return Fail(Error("unsupported option type"));
}

bool ReadableByOthers(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && (st.st_mode & (S_IRGRP | S_IROTH)) != 0;
}

// Adds one file's values to into; a missing file adds nothing.
Result<void> ReadOne(const std::vector<Flag>& flags, const std::string& path, const std::string& layer,
                     SettingsFiles& into) {
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) return {};
  auto content = file::ReadFile(path);
  if (!content) return Fail(content.error().Wrap("settings file " + path));
  nlohmann::json doc = nlohmann::json::parse(*content, nullptr, false, /*ignore_comments=*/true);
  if (doc.is_discarded()) return Fail(Errorf("settings file {}: not valid json", path));
  if (!doc.is_object()) return Fail(Errorf("settings file {}: expected a json object of option names", path));
  bool secret = false;
  for (const auto& [key, value] : doc.items()) {
    const Flag* flag = nullptr;
    for (const Flag& f : flags) {
      if (f.name == key) flag = &f;
    }
    if (flag == nullptr) return Fail(Errorf("settings file {}: unknown setting {}", path, text::Quote(key)));
    auto t = OptionText(*flag, value);
    if (!t) return Fail(Errorf("settings file {}: {} {}", path, text::Quote(key), t.error().Message()));
    into.values[key] = FileValue{.text = std::move(*t), .path = path, .layer = layer};
    secret = secret || IsSecret(key);
  }
  if (secret && ReadableByOthers(path)) into.exposed_secrets.push_back(path);
  return {};
}

}  // namespace

std::string SettingsFilePath(const std::string& dir) {
  return (std::filesystem::path(dir) / ".navri" / "config.json").string();
}

Result<SettingsFiles> ReadSettingsFiles(const std::vector<Flag>& flags, const std::string& home,
                                        const std::string& project) {
  SettingsFiles files;
  if (!home.empty()) {
    if (auto r = ReadOne(flags, SettingsFilePath(home), "user file", files); !r) return Fail(r.error());
  }
  // The same folder as home reads as the user's file only.
  if (!project.empty() && project != home) {
    if (auto r = ReadOne(flags, SettingsFilePath(project), "project file", files); !r) return Fail(r.error());
  }
  return files;
}

}  // namespace navri::cmd
