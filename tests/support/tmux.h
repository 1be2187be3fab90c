#pragma once

#include <string>

namespace navri::testing {

// A private tmux server for screen tests: its own socket, no user config,
// killed with everything in it when the object goes.
class Tmux {
 public:
  explicit Tmux(const std::string& name);
  ~Tmux();
  Tmux(const Tmux&) = delete;
  Tmux& operator=(const Tmux&) = delete;

  // Runs one tmux command line (args are passed through the shell) and
  // returns its standard output.
  std::string Run(const std::string& args);
  // Window "t" with wrapped lines joined; with history, the scrollback too.
  std::string Capture(bool history);

 private:
  std::string socket_;
};

// s as one word for sh.
std::string ShellQuote(const std::string& s);

}  // namespace navri::testing
