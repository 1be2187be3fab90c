#pragma once

#include <memory>
#include <string>

#include "base/error.h"

namespace CLI {
class App;
}

namespace navri::cmd {

// `navri trust [path]`, `navri trust --list`, `navri trust --revoke [path]`:
// the folders whose own settings apply.
class TrustCommand {
 public:
  explicit TrustCommand(CLI::App& app);
  ~TrustCommand();

  bool Parsed() const;
  Result<void> Run(int out_fd) const;

 private:
  struct Parts;
  std::unique_ptr<Parts> p_;
};

// How the project's files are to be taken this time.
struct TrustAsk {
  bool forced = false;   // --trust-project
  bool may_ask = false;  // the chat, on a terminal: asks when the files are new or changed
  int in_fd = 0;         // where the answer is read
  int out_fd = 2;        // where the question and the warning go
};

// Whether the project's own settings apply: the folder is trusted for its
// files as they are now, --trust-project, or the user says yes now. An
// untrusted folder's files are ignored with one line saying how to trust
// it, except in the chat after the user said no to these very files.
Result<bool> ProjectTrusted(const std::string& home, const std::string& root, const TrustAsk& how);

}  // namespace navri::cmd
