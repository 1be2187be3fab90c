#include "base/dirs.h"

#include <cstdlib>
#include <filesystem>
#include <system_error>

namespace navri {

std::string WorkingDir() {
  std::error_code ec;
  auto p = std::filesystem::current_path(ec);
  return ec ? std::string() : p.string();
}

std::string HomeDir() {
  const char* h = std::getenv("HOME");
  return h != nullptr ? h : "";
}

}  // namespace navri

namespace navri {

std::string ProjectRoot(const std::string& dir) {
  std::error_code ec;
  for (std::filesystem::path p = dir; !p.empty(); p = p.parent_path()) {
    if (std::filesystem::exists(p / ".git", ec)) return p.string();
    if (p == p.parent_path()) break;
  }
  return dir;
}

}  // namespace navri
