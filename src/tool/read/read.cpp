#include "tool/read/read.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "base/file.h"
#include "tool/args.h"
#include "tool/path.h"
#include "tool/read/listing.h"

namespace navri::tool::read {

std::string ReadTool::Description() const {
  return "Read file contents or list directory entries. For files: returns text content with line numbers (max 250 "
         "lines per call). For directories: returns entries with [dir]/[file] markers, sizes and types. Use offset "
         "and limit for large files.";
}

std::string ReadTool::Parameters() const {
  return R"J({"type":"object","properties":{)J"
         R"J("path":{"type":"string","description":"Absolute or relative path to a file or directory"},)J"
         R"J("offset":{"type":"integer","description":"Line number to start reading from (1-based, default: 1)"},)J"
         R"J("limit":{"type":"integer","description":"Maximum number of lines to read (default and max: 250)"}},)J"
         R"J("required":["path"]})J";
}

std::string ReadTool::FormatCall(std::string_view arguments) const {
  auto args = ParseJSON(arguments);
  if (!args) return "read";
  auto path = ExtractStringParam(*args, "path");
  return path ? "read " + *path : "read";
}

std::string FormatWindow(std::string_view content, int64_t offset, int64_t limit) {
  // Line starts are found lazily; only the total needs a full scan.
  const int64_t total = static_cast<int64_t>(std::count(content.begin(), content.end(), '\n')) + 1;
  int64_t start = offset >= 2 ? std::min(offset - 1, total) : 0;
  int64_t end = start + std::min<int64_t>(limit, kMaxLines);
  if (limit <= 0 || end >= total) end = total;
  if (end - start > kMaxLines) end = start + kMaxLines;

  size_t pos = 0;
  for (int64_t i = 0; i < start; ++i) pos = content.find('\n', pos) + 1;
  std::string out;
  out.reserve(static_cast<size_t>(end - start) * 48);
  for (int64_t i = start; i < end; ++i) {
    size_t nl = content.find('\n', pos);
    std::string_view line = content.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    fmt::format_to(std::back_inserter(out), "{:6d}|", i + 1);
    out += line;
    out += '\n';
    pos = nl + 1;
  }
  if (end < total) {
    fmt::format_to(std::back_inserter(out), "\n[Lines {}-{} of {}. Use offset={} to continue reading.]", start + 1, end,
                   total, end + 1);
  }
  return out;
}

navri::Result<Result> ReadTool::Execute(const Context&, std::string_view arguments) {
  auto args = Args::Parse(arguments);
  if (!args) return InvalidParams(args.error());
  std::string path = args->String("path");
  int64_t offset = args->Int("offset");
  int64_t limit = args->Int("limit");
  if (args->Err()) return InvalidParams(args->Err());
  if (path.empty()) return ErrorResult("path is required");
  auto abs = AbsPath(path);
  if (!abs) return ErrorResult("invalid path: " + abs.error().Message());

  struct stat st {};
  if (::stat(abs->c_str(), &st) != 0) return ErrorResult("stat error: " + file::ErrnoError("stat", *abs, errno).Message());

  if (S_ISDIR(st.st_mode)) {
    auto entries = ReadDir(*abs);
    if (!entries) return ErrorResult("readdir error: " + entries.error().Message());
    std::string out;
    for (const auto& e : *entries) AppendEntry(out, e, "", TypeTable::kRead);
    return Ok(std::move(out));
  }

  auto content = file::ReadFile(*abs, kMaxBytes);
  if (!content) return ErrorResult("read error: " + content.error().Message());
  return Ok(FormatWindow(*content, offset, limit));
}

std::shared_ptr<ReadTool> New() { return std::make_shared<ReadTool>(); }

}  // namespace navri::tool::read
