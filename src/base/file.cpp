#include "base/file.h"

#include "base/text.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/random.h"

namespace navri::file {

namespace {

std::string Reason(int err);

}  // namespace

std::string ErrnoText(int err) { return Reason(err); }

namespace {

std::string Reason(int err) { return text::LowerFirst(std::strerror(err)); }

// 0, or the errno of the failed write.
int WriteAllErrno(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return 0;
}

std::string Dir(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string Base(const std::string& path) {
  auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

Result<void> WriteAll(int fd, std::string_view s) {
  if (int e = WriteAllErrno(fd, s); e != 0) return Fail(Errorf("write output: {}", Reason(e)));
  return {};
}

Error ErrnoError(std::string_view op, std::string_view path, int err) {
  std::string m(op);
  m += ' ';
  m += path;
  m += ": ";
  m += Reason(err);
  return Error(std::move(m));
}

Result<std::string> ReadFile(const std::string& path, size_t max) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return Fail(ErrnoError("open", path, errno));
  struct stat st {};
  if (::fstat(fd, &st) == 0) {
    if (S_ISDIR(st.st_mode)) {
      ::close(fd);
      return Fail(ErrnoError("read", path, EISDIR));
    }
  }
  std::string out;
  if (S_ISREG(st.st_mode) && st.st_size > 0) {
    size_t want = static_cast<size_t>(st.st_size);
    out.reserve((max > 0 && want > max ? max : want) + 1);
  }
  char buf[65536];
  while (max == 0 || out.size() < max) {
    size_t want = sizeof buf;
    if (max > 0 && max - out.size() < want) want = max - out.size();
    ssize_t n = ::read(fd, buf, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return Fail(ErrnoError("read", path, e));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

Result<void> MakeDirs(const std::string& dir, mode_t mode) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return Fail(ErrnoError("mkdir", dir, ENOTDIR));
  }
  auto slash = dir.find_last_not_of('/') == std::string::npos ? std::string::npos : dir.rfind('/', dir.find_last_not_of('/'));
  if (slash != std::string::npos && slash > 0) {
    if (auto r = MakeDirs(dir.substr(0, slash), mode); !r) return r;
  }
  if (::mkdir(dir.c_str(), mode) != 0) {
    int e = errno;
    // Another process may have made it meanwhile.
    if (e == EEXIST && ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return Fail(ErrnoError("mkdir", dir, e));
  }
  return {};
}

namespace {

// Where a write to path lands: symbolic links followed to their end, even
// when the last one points at a file not made yet.
Result<std::string> LinkTarget(const std::string& path) {
  std::string target = path;
  for (int hops = 0; hops < 40; ++hops) {
    struct stat st {};
    if (::lstat(target.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return target;
    std::string link(static_cast<size_t>(st.st_size > 0 ? st.st_size : 4096), '\0');
    ssize_t n = ::readlink(target.c_str(), link.data(), link.size());
    if (n < 0) return Fail(ErrnoError("readlink", path, errno));
    link.resize(static_cast<size_t>(n));
    target = link.starts_with('/') ? link : Dir(target) + "/" + link;
  }
  return Fail(ErrnoError("open", path, ELOOP));
}

// Rewrites a file that has several names where it is, so that every name
// sees the new text. Room is reserved before the first byte changes, and
// the old bytes are put back if writing fails all the same.
Result<void> WriteInPlace(const std::string& target, const std::string& path, std::string_view data,
                          const struct stat& st) {
  int fd = ::open(target.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return Fail(ErrnoError("open", path, errno));
  const auto old_size = static_cast<size_t>(st.st_size);
  auto fail = [&](std::string_view op, int err) {
    ::close(fd);
    return Fail(ErrnoError(op, path, err));
  };
  if (data.size() > old_size) {
    int e = ::fallocate(fd, 0, 0, static_cast<off_t>(data.size())) == 0 ? 0 : errno;
    if (e != 0 && e != EOPNOTSUPP) return fail("write", e);
  }
  std::string old(std::min(old_size, data.size()), '\0');
  ssize_t got = ::pread(fd, old.data(), old.size(), 0);
  if (got < 0) return fail("read", errno);
  old.resize(static_cast<size_t>(got));
  auto put = [fd](std::string_view bytes, size_t size) {
    for (size_t off = 0; off < bytes.size();) {
      ssize_t n = ::pwrite(fd, bytes.data() + off, bytes.size() - off, static_cast<off_t>(off));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return errno;
      off += static_cast<size_t>(n);
    }
    return ::ftruncate(fd, static_cast<off_t>(size)) == 0 ? 0 : errno;
  };
  if (int e = put(data, data.size()); e != 0) {
    (void)put(old, old_size);
    return fail("write", e);
  }
  if (::fsync(fd) != 0) return fail("sync", errno);
  if (::close(fd) != 0) return Fail(ErrnoError("close", path, errno));
  return {};
}

}  // namespace

Result<void> WriteFileAtomic(const std::string& path, std::string_view data, const WriteOptions& opts) {
  auto resolved = LinkTarget(path);
  if (!resolved) return Fail(resolved.error());
  const std::string& target = *resolved;
  struct stat st {};
  bool exists = ::stat(target.c_str(), &st) == 0;
  if (exists && S_ISDIR(st.st_mode)) return Fail(ErrnoError("open", path, EISDIR));
  // A rename would give this name a new file and leave the others the old one.
  if (exists && S_ISREG(st.st_mode) && st.st_nlink > 1) return WriteInPlace(target, path, data, st);

  std::string temp = opts.temp_path;
  int flags = O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC;
  if (temp.empty()) {
    auto suffix = random::Hex(6);
    temp = Dir(target) + "/." + Base(target) + ".tmp-" + (suffix ? *suffix : std::to_string(::getpid()));
    flags |= O_EXCL;
  }
  int fd = ::open(temp.c_str(), flags, opts.mode);
  if (fd < 0) return Fail(ErrnoError("open", path, errno));
  auto abandon = [&](std::string_view op, int err) {
    ::close(fd);
    ::unlink(temp.c_str());
    return Fail(ErrnoError(op, path, err));
  };
  if (exists && S_ISREG(st.st_mode)) {
    if (::fchmod(fd, st.st_mode & 07777) != 0) return abandon("chmod", errno);
    (void)!::fchown(fd, st.st_uid, st.st_gid);  // only possible for root; the mode matters more
  }
  if (int e = WriteAllErrno(fd, data); e != 0) return abandon("write", e);
  if (::fsync(fd) != 0) return abandon("sync", errno);
  if (::close(fd) != 0) {
    int e = errno;
    ::unlink(temp.c_str());
    return Fail(ErrnoError("close", path, e));
  }
  if (::rename(temp.c_str(), target.c_str()) != 0) {
    int e = errno;
    ::unlink(temp.c_str());
    return Fail(ErrnoError("rename", path, e));
  }
  // Make the rename itself durable; a failure here loses nothing already written.
  int dfd = ::open(Dir(target).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    (void)::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

}  // namespace navri::file
