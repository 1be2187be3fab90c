#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "store/store.h"

namespace navri::store {

// Session locks every process sharing a database file honours: an
// open-file-description lock on one byte of a lock file per session (the
// byte chosen by a hash of its id), so no file is left behind per session.
// Within one process, LocalLocks goes first: locks on one descriptor never
// conflict with each other.
class FileLocks {
 public:
  // The lock file at path, made private when new.
  static Result<std::unique_ptr<FileLocks>> Open(const std::string& path);
  ~FileLocks();
  FileLocks(const FileLocks&) = delete;
  FileLocks& operator=(const FileLocks&) = delete;

  // Takes the session's byte; with wait, until it is free or ctx ends,
  // else a null lock when another process holds it.
  Result<std::unique_ptr<SessionLock>> Acquire(const Context& ctx, std::string_view id, bool wait);

 private:
  explicit FileLocks(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  class Held;

  int fd_;
  std::string path_;
};

}  // namespace navri::store
