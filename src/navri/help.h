#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace navri {

// The sections of the main help screen, in the order it shows them.
enum class OptionGroup { kModelServer, kChat, kService, kMemory, kTools, kMCP, kSessions };

// One option as the help screens show it, its text already in the chosen language.
struct OptionDoc {
  std::string names;         // "--llm-base-url" or "-c, --continue"
  std::string value;         // "URL"; empty for a switch
  std::string usage;         // what it does
  std::string default_text;  // empty when there is none worth showing
  std::string env;           // the environment variable; may be empty
  OptionGroup group = OptionGroup::kChat;
};

// Whether output to fd may carry colour: a terminal, and NO_COLOR unset or empty.
bool UseColour(int fd);

// The text without its SGR sequences (ESC up to and including the next letter).
std::string WithoutStyles(std::string_view text);

// The commands, in the order the main help lists them.
std::vector<std::string_view> CommandNames();

// The main help: usage, the commands one line each, then the options by group.
std::string MainHelp(const std::vector<OptionDoc>& options, bool colour);

// The help of one command (its usage, what it does, its own options); nothing
// for a name that is no command. program_options are the options it shares
// with the program, of which a command shows the groups it uses.
std::optional<std::string> CommandHelp(std::string_view command, const std::vector<OptionDoc>& program_options,
                                       bool colour);

}  // namespace navri
