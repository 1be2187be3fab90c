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
