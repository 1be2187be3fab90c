#include "cmd/navri/config_cmd.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>

#include "base/text.h"
#include "bootstrap/bootstrap.h"
#include "base/url.h"

namespace navri::cmd {

namespace {

constexpr std::string_view kHidden = "***";

// The value as the user would write it, with secrets hidden: the API key, the
// token, the values of extra headers (they often carry credentials) and the
// passwords of URLs.
std::string Shown(const Flag& f, const OptionValues& values) {
  switch (f.type) {
    case FlagType::kInteger:
      return std::to_string(values.GetInt(f.name));
    case FlagType::kDuration:
      return text::FormatDuration(values.GetDuration(f.name));
    case FlagType::kSwitch:
      return values.GetBool(f.name) ? "true" : "false";
    case FlagType::kText:
      break;
  }
  std::string v = values.GetString(f.name);
  if (v.empty()) return v;
  if (f.name == "llm-api-key" || f.name == "api-token") return std::string(kHidden);
  if (f.name == "sandbox") return bootstrap::SandboxInForce(ReadSettings(values));  // as this kernel applies it
  if (f.name == "extra-headers") {
    std::vector<std::string> pairs;
    for (const auto& [name, value] : ParseExtraHeaders(v).value_or(std::map<std::string, std::string>{})) {
      pairs.push_back(name + ":" + std::string(kHidden));
    }
    return text::Join(pairs, ",");
  }
  return url::MaskSecrets(v);
}

Result<void> WriteAll(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::write(fd, s.data(), s.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return Fail(Errorf("write settings: {}", std::strerror(errno)));
    s.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

}  // namespace

Result<void> PrintConfig(int fd, const std::vector<Flag>& flags, const OptionValues& values,
                         const std::map<std::string, std::string>& sources) {
  size_t name_width = 0, value_width = 0;
  std::vector<std::string> shown;
  for (const Flag& f : flags) {
    shown.push_back(Shown(f, values));
    name_width = std::max(name_width, f.name.size());
    value_width = std::max(value_width, shown.back().size());
  }
  std::string out;
  for (size_t i = 0; i < flags.size(); ++i) {
    auto it = sources.find(flags[i].name);
    std::string source = it == sources.end() ? "default" : it->second;
    // An empty value would leave the columns unreadable.
    std::string value = shown[i].empty() ? "\"\"" : shown[i];
    out += fmt::format("{:<{}}  {:<{}}  {}\n", flags[i].name, name_width, value, value_width, source);
  }
  return WriteAll(fd, out);
}

}  // namespace navri::cmd
