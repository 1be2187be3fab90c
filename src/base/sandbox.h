#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

// A Landlock sandbox for the commands navri runs: writes only where the
// policy allows, reading and running programs everywhere, and optionally no
// TCP. Built in the parent, entered by the child between fork and exec.
namespace navri::sandbox {

enum class Mode { kWorkspace, kReadOnly, kOff };

// "workspace", "read-only" or "off".
Result<Mode> ParseMode(std::string_view text);
std::string_view ModeName(Mode mode);

struct Policy {
  Mode mode = Mode::kOff;
  // Folders (and their contents) a workspace command may write; read-only
  // ignores them. The null device and terminals are always writable.
  std::vector<std::string> writable;
  bool network = true;  // false: no TCP bind or connect (Landlock ABI 4 and later)
};

// The folders a workspace command may write: the project, the temporary
// folders and the tool caches under home.
std::vector<std::string> WorkspaceFolders(const std::string& project, const std::string& home);

// The tool caches under home a workspace command may write, relative to it.
const std::vector<std::string_view>& ToolCaches();

// The Landlock ABI version the running kernel offers; 0 when it has none or
// it is switched off.
int LandlockABI();

// A Landlock ruleset for one policy, as a descriptor a child can enter.
class Ruleset {
 public:
  // nullopt for the off mode and where the kernel has no Landlock. Folders
  // of the policy that do not exist are left out.
  static Result<std::optional<Ruleset>> Build(const Policy& policy);

  Ruleset(Ruleset&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  Ruleset& operator=(Ruleset&& other) noexcept;
  Ruleset(const Ruleset&) = delete;
  Ruleset& operator=(const Ruleset&) = delete;
  ~Ruleset();

  int fd() const { return fd_; }

 private:
  explicit Ruleset(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// Restricts the calling thread and its future children to the ruleset (no
// new privileges first, as Landlock asks of a process without CAP_SYS_ADMIN).
// Async-signal-safe, for a forked child; 0 or the errno of the failing call.
int Enter(int ruleset_fd) noexcept;

// True when a failed command's error output reads like a refused write or
// connection (EACCES or EXDEV as the usual tools print them). A guess: the
// file's own permissions give the same words.
bool LooksRefused(std::string_view err);

}  // namespace navri::sandbox
