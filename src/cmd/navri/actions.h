#pragma once

#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "cmd/navri/options.h"
#include "log/log.h"

namespace navri::cmd {

// The interactive terminal front end, the default action.
Result<void> Chat(const Context& ctx, const config::Config& settings, const log::Logger& console);

// The HTTP service, the serve command's action. Logs through console.
Result<void> Run(const Context& ctx, const config::Config& settings, const log::Logger& console);

// `navri mcp` with the words after it, under the program's settings.
Result<void> Mcp(const Context& ctx, const std::vector<std::string>& args, const config::Config& settings);

// A command that ends with a status of its own, its message already shown.
struct ExitStatus : ErrorNode {
  int status = 1;
};

// Exit statuses, the same for every command.
inline constexpr int kStatusFailed = 1;
inline constexpr int kStatusUsage = 2;

// A command line that cannot be run: status 2, and a hint at the help of the
// command ("" for the program's).
struct UsageError : ErrorNode {
  std::string command;
};
Error Usage(const Error& err, std::string command = "");

// Writes an error as every command does: "navri: <message>" on standard
// error, then the hint lines, each indented.
void PrintError(std::string_view message, const std::vector<std::string>& hints = {});

// The lines that tell a user whose model server at base_url does not answer
// what to do, in the chosen language.
std::vector<std::string> NoServerHint(std::string_view base_url);

// An error that has been shown already and ends the command with status.
Error ExitWith(int status, const std::string& message);

}  // namespace navri::cmd
