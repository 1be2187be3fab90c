#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/context.h"
#include "config/config.h"
#include "navri/help.h"

namespace navri::cmd {

using navri::OptionDoc;
using navri::OptionGroup;

enum class FlagType { kText, kDuration, kInteger, kSwitch };

// The values an integer option accepts: min to max, and 0 as well when
// zero_means_default (0 standing for "the built-in default").
struct Range {
  int64_t min = INT64_MIN;
  int64_t max = INT64_MAX;
  bool zero_means_default = false;

  // "" when v is accepted, else why not ("150 is out of range (0 to 50)").
  std::string Check(int64_t v) const;
};

// One option of the command line.
struct Flag {
  std::string name;         // written --name
  std::string env;          // the environment variable read when the option is not given
  FlagType type = FlagType::kText;
  std::string default_text; // the default in the option's own syntax ("10s", "32768", "" for off)
  std::string usage;        // what the help screen says of it, in English
  Range range{};            // integers only; checked when the options are read
  // Set by Flags from the help table.
  OptionGroup group = OptionGroup::kChat;
  std::string value_name;   // "URL", "N"; empty for a switch
  std::string usage_ru;     // the usage in Russian
};

// The options as the help screens show them, in the chosen language.
std::vector<OptionDoc> OptionDocs(const std::vector<Flag>& flags);

// The options, in the order the help screen lists them. A new list each call.
std::vector<Flag> Flags();

// The parsed options of one command: each already resolved from the command
// line, the environment or the default. Actions read them by name; a name that
// no option has reads as the zero value.
class OptionValues {
 public:
  using Value = std::variant<std::string, int64_t, Duration, bool>;

  void Set(std::string name, Value v) { values_[std::move(name)] = std::move(v); }

  std::string GetString(std::string_view name) const;
  int64_t GetInt(std::string_view name) const;
  Duration GetDuration(std::string_view name) const;
  bool GetBool(std::string_view name) const;

 private:
  template <class T>
  T Get(std::string_view name) const;
  std::map<std::string, Value, std::less<>> values_;
};

// "Key:Value,Key2:Value2" as a map; absent when no pair could be read.
// Pieces without a colon or without a name are skipped; a later pair replaces
// an earlier one of the same name.
std::optional<std::map<std::string, std::string>> ParseExtraHeaders(std::string_view text);

// The name under which OptionValues marks an option whose value came from a
// project's settings file.
std::string FromProjectFile(std::string_view name);

// The settings record both front ends run on: every option, and where navri
// runs (the working and home folders at the time of the call).
config::Config ReadSettings(const OptionValues& opts);

}  // namespace navri::cmd
