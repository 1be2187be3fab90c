#include "tool/read/listing.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>

#include "base/file.h"
#include "tool/path.h"

namespace navri::tool::read {

namespace {

struct NameType {
  std::string_view name;
  std::string_view type;
  bool read;  // also in read's table (every entry is in list's)
};

constexpr NameType kExact[] = {
    {"Makefile", "Makefile", true}, {"Dockerfile", "Dockerfile", true}, {"README", "Markdown", true},
    {"LICENSE", "License", true},   {"CHANGELOG", "Changelog", false},
};

constexpr NameType kExtensions[] = {
    {".go", "Go", true},           {".mod", "Go module", true},  {".sum", "Go checksum", true},
    {".md", "Markdown", true},     {".json", "JSON", true},      {".yaml", "YAML", true},
    {".yml", "YAML", true},        {".toml", "TOML", true},      {".xml", "XML", true},
    {".html", "HTML", true},       {".css", "CSS", true},        {".js", "JavaScript", true},
    {".ts", "TypeScript", true},   {".py", "Python", true},      {".rs", "Rust", true},
    {".sh", "Shell", true},        {".bash", "Shell", false},    {".zsh", "Shell", false},
    {".sql", "SQL", true},         {".proto", "Protobuf", true}, {".dockerfile", "Dockerfile", true},
    {".env", "Env", true},         {".gitignore", "Git", false}, {".txt", "Text", true},
    {".csv", "CSV", false},        {".log", "Log", false},
};

std::string_view Find(const auto& table, std::string_view key, TypeTable which) {
  for (const auto& e : table) {
    if (e.name == key && (e.read || which == TypeTable::kList)) return e.type;
  }
  return {};
}

}  // namespace

std::string_view FileType(std::string_view name, TypeTable table) {
  if (auto t = Find(kExact, name, table); !t.empty()) return t;
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return {};
  std::string ext(name.substr(dot));
  for (char& c : ext) {
    if (c >= 'A' && c <= 'Z') c += 'a' - 'A';
  }
  return Find(kExtensions, ext, table);
}

std::string FormatSize(int64_t size) {
  if (size > 1048575) return fmt::format("{:.1f}M", static_cast<double>(size) / 1048576.0);
  if (size < 1024) return fmt::format("{}B", size);
  return fmt::format("{:.1f}K", static_cast<double>(size) / 1024.0);
}

navri::Result<std::vector<DirEntry>> ReadDir(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Fail(file::ErrnoError("open", path, errno));
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    int e = errno;
    ::close(fd);
    return Fail(file::ErrnoError("open", path, e));
  }
  std::vector<DirEntry> out;
  for (;;) {
    errno = 0;
    dirent* d = ::readdir(dir);
    if (d == nullptr) {
      if (errno != 0) {
        int e = errno;
        ::closedir(dir);
        return Fail(file::ErrnoError("readdirent", path, e));
      }
      break;
    }
    std::string_view name = d->d_name;
    if (name == "." || name == "..") continue;
    struct stat st {};
    if (::fstatat(fd, d->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    out.push_back({std::string(name), S_ISDIR(st.st_mode), static_cast<int64_t>(st.st_size)});
  }
  ::closedir(dir);
  std::sort(out.begin(), out.end(), [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return out;
}

void AppendEntry(std::string& out, const DirEntry& e, std::string_view indent, TypeTable table) {
  out += indent;
  if (e.is_dir) {
    out += "[dir]   ";
    out += e.name;
    out += "/\n";
    return;
  }
  out += "[file]  ";
  out += e.name;
  out += "  ";
  out += FormatSize(e.size);
  if (auto type = FileType(e.name, table); !type.empty()) {
    out += "  ";
    out += type;
  }
  out += '\n';
}

std::expected<Target, std::string> StatTarget(const std::string& path) {
  if (path.empty()) return std::unexpected("path is required");
  auto abs = AbsPath(path);
  if (!abs) return std::unexpected("invalid path: " + abs.error().Message());
  Target t{.abs = std::move(*abs)};
  if (::stat(t.abs.c_str(), &t.st) != 0) {
    return std::unexpected("stat error: " + file::ErrnoError("stat", t.abs, errno).Message());
  }
  return t;
}

std::expected<std::string, std::string> ListFolder(const std::string& abs, TypeTable table) {
  auto entries = ReadDir(abs);
  if (!entries) return std::unexpected("readdir error: " + entries.error().Message());
  std::string out;
  for (const auto& e : *entries) AppendEntry(out, e, "", table);
  return out;
}

}  // namespace navri::tool::read
