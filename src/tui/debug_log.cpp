#include "tui/debug_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "base/file.h"

namespace navri::tui {

std::string DebugLogPath() {
  const char* dir = std::getenv("TMPDIR");
  std::string d = dir != nullptr && *dir != '\0' ? dir : "/tmp";
  while (d.size() > 1 && d.back() == '/') d.pop_back();
  return d + "/navri-debug.log";
}

namespace {

Result<int> OpenPrivate(const std::string& path) {
  // O_NONBLOCK: a FIFO planted at the path must not hold up the start.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
  if (fd < 0) return Fail(file::ErrnoError("open", path, errno));
  auto refuse = [&](std::string why) -> Result<int> {
    ::close(fd);
    return Fail(Error("open " + path + ": " + why));
  };
  struct stat st {};
  if (::fstat(fd, &st) != 0) return refuse(file::ErrnoText(errno));
  if (!S_ISREG(st.st_mode)) return refuse("not a regular file");
  if (st.st_uid != ::geteuid()) return refuse("owned by another user");
  if (st.st_nlink != 1) return refuse("file has other links");
  if ((st.st_mode & 07777) != 0600 && ::fchmod(fd, 0600) != 0) return refuse(file::ErrnoText(errno));
  if (::ftruncate(fd, 0) != 0) return refuse(file::ErrnoText(errno));
  int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return fd;
}

}  // namespace

DebugLog OpenDebugLog(const std::string& path) {
  auto fd = OpenPrivate(path);
  if (fd) return DebugLog{*fd, Error()};
  return DebugLog{::open("/dev/null", O_WRONLY | O_CLOEXEC), fd.error()};
}

}  // namespace navri::tui
