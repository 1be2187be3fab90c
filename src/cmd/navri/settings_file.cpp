#include "cmd/navri/settings_file.h"

#include <sys/stat.h>

#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "base/file.h"
#include "base/json.h"
#include "base/text.h"

namespace navri::cmd {

namespace {

// Options whose value lets someone else act as the user.
bool IsSecret(std::string_view name) { return name == "llm-api-key" || name == "api-token"; }

// What a project's file may not set, however trusted: credentials, headers
// (they carry credentials), where the service listens and who may call it,
// where conversations go, and how far its commands reach. Only the user's own
// file, the environment or the command line set these.
bool UserOnly(std::string_view name) {
  return IsSecret(name) || name == "extra-headers" || name == "http-addr" || name == "session-store" ||
         name == "sandbox" || name == "sandbox-network";
}

const Flag* FindFlag(const std::vector<Flag>& flags, std::string_view name) {
  for (const Flag& f : flags) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

Error UnknownSetting(const std::vector<Flag>& flags, const std::string& path, const std::string& key) {
  std::vector<std::string> names;
  for (const Flag& f : flags) names.push_back(f.name);
  return Errorf("settings file {}: unknown setting {}{}", path, text::Quote(key), text::DidYouMean(key, names));
}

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
Result<void> ReadOne(const std::vector<Flag>& flags, const std::string& path, std::string_view layer,
                     SettingsFiles& into) {
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) return {};
  auto content = file::ReadFile(path);
  if (!content) return Fail(content.error().Wrap("settings file " + path));
  auto doc = ParseCommentedJSON(*content);
  if (!doc) return Fail(Errorf("settings file {}: {}", path, doc.error().Message()));
  if (!doc->is_object()) return Fail(Errorf("settings file {}: expected a json object of option names", path));
  const bool project = layer == kProjectLayer;
  bool secret = false;
  for (const auto& [key, value] : doc->items()) {
    const Flag* flag = FindFlag(flags, key);
    if (flag == nullptr) return Fail(UnknownSetting(flags, path, key));
    auto t = OptionText(*flag, value);
    if (!t) return Fail(Errorf("settings file {}: {} {}", path, text::Quote(key), t.error().Message()));
    if (project && UserOnly(key)) {
      into.warnings.push_back(fmt::format("settings file {}: {} ignored: a project's file cannot set it (only your "
                                          "own ~/.navri/config.json, the environment or the command line)",
                                          path, text::Quote(key)));
      continue;
    }
    into.values[key] = FileValue{.text = std::move(*t), .path = path, .layer = std::string(layer)};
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
    if (auto r = ReadOne(flags, SettingsFilePath(home), kUserLayer, files); !r) return Fail(r.error());
  }
  // The same folder as home reads as the user's file only.
  if (!project.empty() && project != home) {
    if (auto r = ReadOne(flags, SettingsFilePath(project), kProjectLayer, files); !r) return Fail(r.error());
  }
  return files;
}

}  // namespace navri::cmd
