#pragma once

#include <memory>
#include <string>

#include "base/context.h"
#include "base/error.h"

namespace CLI {
class App;
}

namespace navri::cmd {

// `navri sessions list|show <id>|delete <id>|prune --older-than 30d`: the
// saved conversations from the command line.
class SessionsCommand {
 public:
  // Declares the command and its sub-commands on app.
  explicit SessionsCommand(CLI::App& app);
  ~SessionsCommand();

  bool Parsed() const;
  // Runs the chosen sub-command, writing its report to out_fd. The store is
  // the one named after the command, else settings_store (the program's
  // setting: command line, environment, settings file or default).
  Result<void> Run(const Context& ctx, int out_fd, const std::string& settings_store) const;

 private:
  bool StoreGiven() const;
  struct Parts;
  std::unique_ptr<Parts> p_;
};

// "30d", "2w" or a duration such as "12h"; positive.
Result<Duration> ParseAge(std::string_view text);

}  // namespace navri::cmd
