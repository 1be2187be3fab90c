#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace navri::tool::read {

// read and list name file types from slightly different tables.
enum class TypeTable { kRead, kList };

// The type of a file by its exact name, then by its lower-cased extension; "" when unknown.
std::string_view FileType(std::string_view name, TypeTable table);

// 1023 -> "1023B", 1024 -> "1.0K", 1048576 -> "1.0M".
std::string FormatSize(int64_t size);

struct DirEntry {
  std::string name;
  bool is_dir = false;  // a symbolic link is never a directory here
  int64_t size = 0;
};

// The entries of a directory in byte order of their names, with the details
// of each entry itself (links not followed); entries that vanish or cannot be
// examined are left out.
navri::Result<std::vector<DirEntry>> ReadDir(const std::string& path);

// The absolute form of a required "path" argument and what stat says of it;
// the error is the text for the model.
struct Target {
  std::string abs;
  struct stat st {};
};
std::expected<Target, std::string> StatTarget(const std::string& path);

// One AppendEntry line for each entry of the folder at abs; the error is the text for the model.
std::expected<std::string, std::string> ListFolder(const std::string& abs, TypeTable table);

// "[dir]   name/\n" or "[file]  name  size  type\n" (no type column when unknown), after indent.
void AppendEntry(std::string& out, const DirEntry& e, std::string_view indent, TypeTable table);

}  // namespace navri::tool::read
