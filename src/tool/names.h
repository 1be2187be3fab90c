#pragma once

#include <string_view>

// The names of the built-in tools and what other modules need to know about
// them, so that a rename or a new tool touches this file only.
namespace navri::tool {

inline constexpr std::string_view kAsk = "ask";
inline constexpr std::string_view kEdit = "edit";
inline constexpr std::string_view kExec = "exec";
inline constexpr std::string_view kFetch = "fetch";
inline constexpr std::string_view kList = "list";
inline constexpr std::string_view kPlan = "plan";
inline constexpr std::string_view kRead = "read";
inline constexpr std::string_view kRemember = "remember";
inline constexpr std::string_view kSearch = "search";
inline constexpr std::string_view kSubagent = "subagent";
inline constexpr std::string_view kUpdatePlan = "update_plan";
inline constexpr std::string_view kWebSearch = "web_search";
inline constexpr std::string_view kWrite = "write";

struct Traits {
  // Its "path" argument names the one file or folder it acts on (the label of a confirmation).
  bool path_subject = false;
  // Looks into the files under its "path".
  bool reads_files = false;
  // Writes the file at its "path".
  bool changes_files = false;
  // Runs a shell command.
  bool runs_commands = false;
  // A second call with the same arguments may be answered with the first
  // result when the tool is read-only; the user's answers never are.
  bool replayable = true;
};

struct BuiltinTraits {
  std::string_view name;
  Traits traits;
};

inline constexpr BuiltinTraits kBuiltinTraits[] = {
    {kAsk, {.replayable = false}},
    {kEdit, {.path_subject = true, .changes_files = true}},
    {kExec, {.runs_commands = true}},
    {kList, {.path_subject = true, .reads_files = true}},
    {kRead, {.path_subject = true, .reads_files = true}},
    {kSearch, {.reads_files = true}},
    {kWrite, {.path_subject = true, .changes_files = true}},
};

// The traits of a built-in tool; the defaults for any other name (MCP tools).
constexpr Traits TraitsOf(std::string_view name) {
  for (const auto& b : kBuiltinTraits) {
    if (b.name == name) return b.traits;
  }
  return {};
}

}  // namespace navri::tool
