#pragma once

#include <string>
#include <vector>

namespace CLI {
class App;
}

namespace navri {

// The help line of each visible option of app, in declaration order: the
// parser's own rendering (names, value type, default, environment variable,
// usage text) on one line, tabs replaced by two spaces.
std::vector<std::string> OptionLines(const CLI::App& app);

// The help screen of the whole program.
std::string HelpText(const CLI::App& app);

// Makes app print HelpText for its help requests (and nothing for a
// sub-command's) and adds -h/--help and -v/--version, the latter printing the
// banner. Call after the options are declared, so help and version come last,
// and before sub-commands are added, so they share the help printer.
void InstallPrinters(CLI::App& app);

}  // namespace navri
