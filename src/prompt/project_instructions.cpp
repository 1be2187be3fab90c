#include "prompt/project_instructions.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

#include <fmt/format.h>

#include "base/dirs.h"

namespace navri::prompt {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kFileName = "AGENTS.md";

// The folders from the repository root down to dir.
std::vector<fs::path> FoldersFromRoot(const fs::path& dir) {
  const fs::path root = ProjectRoot(dir.string());
  std::vector<fs::path> up;
  for (fs::path p = dir; p != root && p != p.parent_path(); p = p.parent_path()) up.push_back(p);
  up.push_back(root);
  return {up.rbegin(), up.rend()};
}

// The file's text, or why it cannot be had.
std::optional<std::string> Read(const fs::path& path, std::string& why) {
  std::error_code ec;
  if (fs::is_directory(path, ec)) {
    why = "is a directory";
    return std::nullopt;
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    why = std::strerror(errno);
    return std::nullopt;
  }
  std::ostringstream s;
  s << in.rdbuf();
  if (in.bad()) {
    why = "read error";
    return std::nullopt;
  }
  return s.str();
}

// At most n bytes of s, not splitting a UTF-8 character.
std::string Head(const std::string& s, size_t n) {
  if (s.size() <= n) return s;
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  return s.substr(0, n);
}

struct Found {
  std::string path, text;
  std::string note;  // "" or what happened to it
};

std::string Section(const std::vector<Found>& found) {
  std::string out =
      "# Project instructions\n\nThe project's AGENTS.md files, outermost first; where they differ, the later "
      "(closer to the working folder) wins.\n";
  for (const Found& f : found) {
    if (f.text.empty()) continue;
    out += fmt::format("\n## {}\n\n{}", f.path, f.text);
    if (!f.text.ends_with('\n')) out += '\n';
  }
  return out;
}

}  // namespace

ProjectInstructions ReadProjectInstructions(const std::string& working_dir, size_t cap) {
  ProjectInstructions out;
  if (working_dir.empty()) return out;
  std::vector<Found> found;
  std::error_code ec;
  for (const fs::path& dir : FoldersFromRoot(fs::path(working_dir))) {
    fs::path path = dir / kFileName;
    if (!fs::exists(path, ec)) continue;
    std::string why;
    auto text = Read(path, why);
    if (!text) {
      out.warnings.push_back(fmt::format("cannot read {}: {}", path.string(), why));
      found.push_back(Found{.path = path.string(), .text = "", .note = "cannot read: " + why});
      continue;
    }
    found.push_back(Found{.path = path.string(), .text = std::move(*text), .note = ""});
  }
  // The budget goes to the closest files first.
  size_t left = cap;
  for (auto it = found.rbegin(); it != found.rend(); ++it) {
    if (it->text.size() <= left) {
      left -= it->text.size();
      continue;
    }
    it->text = Head(it->text, left);
    left -= it->text.size();
    it->note = it->text.empty() ? "left out" : "cut";
    out.warnings.push_back(fmt::format("{} {}: project instructions are limited to {} KiB", it->path,
                                       it->text.empty() ? "left out" : "cut", cap / 1024));
  }
  for (const Found& f : found) out.files.push_back(f.note.empty() ? f.path : f.path + " (" + f.note + ")");
  if (std::any_of(found.begin(), found.end(), [](const Found& f) { return !f.text.empty(); })) {
    out.text = Section(found);
  }
  return out;
}

}  // namespace navri::prompt
