#include "base/sandbox.h"

#include <fcntl.h>
#include <linux/landlock.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "base/text.h"

namespace navri::sandbox {

namespace {

// Access rights and fields newer than the 6.1 headers this is built with.
constexpr uint64_t kFsTruncate = 1ULL << 14;   // ABI 3
constexpr uint64_t kFsIoctlDev = 1ULL << 15;   // ABI 5
constexpr uint64_t kNetBindTcp = 1ULL << 0;    // ABI 4
constexpr uint64_t kNetConnectTcp = 1ULL << 1; // ABI 4

// The ruleset attribute as ABI 6 defines it; older kernels take the longer
// record as long as the fields they do not know are zero.
struct RulesetAttr {
  uint64_t handled_access_fs = 0;
  uint64_t handled_access_net = 0;
  uint64_t scoped = 0;
};

constexpr uint64_t kFsWriteAbi1 = LANDLOCK_ACCESS_FS_WRITE_FILE | LANDLOCK_ACCESS_FS_REMOVE_DIR |
                                  LANDLOCK_ACCESS_FS_REMOVE_FILE | LANDLOCK_ACCESS_FS_MAKE_CHAR |
                                  LANDLOCK_ACCESS_FS_MAKE_DIR | LANDLOCK_ACCESS_FS_MAKE_REG |
                                  LANDLOCK_ACCESS_FS_MAKE_SOCK | LANDLOCK_ACCESS_FS_MAKE_FIFO |
                                  LANDLOCK_ACCESS_FS_MAKE_BLOCK | LANDLOCK_ACCESS_FS_MAKE_SYM;

// Rights a rule on a file (not a folder) may hold.
constexpr uint64_t kFileRights = LANDLOCK_ACCESS_FS_WRITE_FILE | kFsTruncate | kFsIoctlDev;

// Every right that changes the file system, as far as the ABI knows them.
// Reading and running programs are not handled, so they stay open.
uint64_t WriteRights(int abi) {
  uint64_t rights = kFsWriteAbi1;
  if (abi >= 2) rights |= LANDLOCK_ACCESS_FS_REFER;
  if (abi >= 3) rights |= kFsTruncate;
  if (abi >= 5) rights |= kFsIoctlDev;
  return rights;
}

// Devices every command may write or talk to: the null devices and terminals.
constexpr const char* kDevices[] = {"/dev/null", "/dev/zero", "/dev/full", "/dev/tty", "/dev/ptmx", "/dev/pts"};

// Allows rights beneath path; a missing path is left out.
Result<void> Allow(int ruleset, const std::string& path, uint64_t rights) {
  int fd = ::open(path.c_str(), O_PATH | O_CLOEXEC);
  if (fd < 0) return {};
  struct stat st{};
  if (::fstat(fd, &st) == 0 && !S_ISDIR(st.st_mode)) rights &= kFileRights;
  landlock_path_beneath_attr rule{};
  rule.allowed_access = rights;
  rule.parent_fd = fd;
  long rc = ::syscall(SYS_landlock_add_rule, ruleset, LANDLOCK_RULE_PATH_BENEATH, &rule, 0);
  int err = errno;
  ::close(fd);
  if (rc != 0) return Fail(Errorf("landlock rule for {}: {}", path, text::LowerFirst(std::strerror(err))));
  return {};
}

}  // namespace

Result<Mode> ParseMode(std::string_view text) {
  if (text == "workspace") return Mode::kWorkspace;
  if (text == "read-only") return Mode::kReadOnly;
  if (text == "off") return Mode::kOff;
  return Fail(Errorf("unknown sandbox mode {} (workspace, read-only or off)", text::Quote(text)));
}

std::string_view ModeName(Mode mode) {
  switch (mode) {
    case Mode::kWorkspace:
      return "workspace";
    case Mode::kReadOnly:
      return "read-only";
    case Mode::kOff:
      break;
  }
  return "off";
}

const std::vector<std::string_view>& ToolCaches() {
  static const std::vector<std::string_view> caches = {
      ".cache", ".npm", ".yarn", ".pnpm-store", ".cargo", ".rustup", "go",
      ".gradle", ".m2", ".ccache", ".nuget", ".pub-cache", ".bun", ".deno"};
  return caches;
}

std::vector<std::string> WorkspaceFolders(const std::string& project, const std::string& home) {
  std::vector<std::string> out;
  if (!project.empty()) out.push_back(project);
  const char* tmp = std::getenv("TMPDIR");
  if (tmp != nullptr && *tmp == '/') out.emplace_back(tmp);
  for (const char* t : {"/tmp", "/var/tmp", "/dev/shm"}) out.emplace_back(t);
  if (!home.empty()) {
    for (std::string_view c : ToolCaches()) out.push_back(home + "/" + std::string(c));
  }
  return out;
}

int LandlockABI() {
  static const int abi = [] {
    long v = ::syscall(SYS_landlock_create_ruleset, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION);
    return v > 0 ? static_cast<int>(v) : 0;
  }();
  return abi;
}

Result<std::optional<Ruleset>> Ruleset::Build(const Policy& policy) {
  int abi = LandlockABI();
  if (policy.mode == Mode::kOff || abi == 0) return std::optional<Ruleset>();
  RulesetAttr attr;
  attr.handled_access_fs = WriteRights(abi);
  if (!policy.network && abi >= 4) attr.handled_access_net = kNetBindTcp | kNetConnectTcp;
  long fd = ::syscall(SYS_landlock_create_ruleset, &attr, sizeof attr, 0);
  if (fd < 0) return Fail(Errorf("landlock ruleset: {}", text::LowerFirst(std::strerror(errno))));
  Ruleset rs(static_cast<int>(fd));
  for (const char* dev : kDevices) {
    if (auto r = Allow(rs.fd(), dev, kFileRights & attr.handled_access_fs); !r) return Fail(r.error());
  }
  if (policy.mode == Mode::kWorkspace) {
    for (const std::string& dir : policy.writable) {
      if (auto r = Allow(rs.fd(), dir, attr.handled_access_fs); !r) return Fail(r.error());
    }
  }
  return std::optional<Ruleset>(std::move(rs));
}

Ruleset& Ruleset::operator=(Ruleset&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

Ruleset::~Ruleset() {
  if (fd_ >= 0) ::close(fd_);
}

int Enter(int ruleset_fd) noexcept {
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return errno;
  if (::syscall(SYS_landlock_restrict_self, ruleset_fd, 0) != 0) return errno;
  return 0;
}

bool LooksRefused(std::string_view err) {
  // Landlock answers EACCES (and EXDEV for a link or rename it cannot allow).
  for (std::string_view s : {"Permission denied", "Invalid cross-device link"}) {
    if (err.find(s) != std::string_view::npos) return true;
  }
  return false;
}

}  // namespace navri::sandbox
