#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "base/error.h"

namespace navri::file {

// "<op> <path>: <reason>" with the system's reason lower-cased, as in
// "open /a/b: no such file or directory".
Error ErrnoError(std::string_view op, std::string_view path, int err);
// The system's reason for err, lower-cased: "permission denied".
std::string ErrnoText(int err);

// The file's bytes; with max > 0 at most its first max bytes. Never blocks on
// a pipe without a writer.
// All of s to fd, across short writes and interruptions ("write output: ..." on failure).
Result<void> WriteAll(int fd, std::string_view s);

Result<std::string> ReadFile(const std::string& path, size_t max = 0);

// Creates dir and every missing parent with mode; an existing folder is fine.
// The error names the path that could not be made: "mkdir /a/f: not a directory".
Result<void> MakeDirs(const std::string& dir, mode_t mode = 0755);

struct WriteOptions {
  mode_t mode = 0644;  // for a new file; an existing file keeps its own mode
  // Where the data is staged before the rename; empty: a hidden, unique name
  // beside the file, so no file of the user's is ever touched.
  std::string temp_path;
};

// Replaces the file at path as a whole: the data goes to a temporary file in
// the same folder, is flushed to disk, then renamed over the old one, so a
// crash or a full disk leaves either the old content or the new, never a
// mixture. A symbolic link is written through to its target (made when it
// does not exist yet), not replaced. A file with several hard links is
// rewritten in place instead, so every name sees the change; room is
// reserved first and the old bytes are restored when writing fails. Errors
// name path.
Result<void> WriteFileAtomic(const std::string& path, std::string_view data, const WriteOptions& opts = {});

}  // namespace navri::file
