#pragma once

#include <string>
#include <string_view>

namespace navri::testing {

// A fresh folder under the system's temporary directory, removed with
// everything in it when the object goes away.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // path() + "/" + rel
  std::string Path(std::string_view rel) const;
  // Writes a file below the folder, creating missing parent folders; returns its path.
  std::string Write(std::string_view rel, std::string_view content) const;
  // The whole content of a file below the folder ("" when it cannot be read).
  std::string Read(std::string_view rel) const;

 private:
  std::string path_;
};

}  // namespace navri::testing
