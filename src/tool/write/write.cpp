/*
 * Implements the write tool, which creates or replaces a whole file once the user confirms. Every
 * call asks first (NeedsConfirm). Preview shows what the call would do, using the same argument
 * parsing and stat check as Execute. Execute refuses an existing path unless overwrite is set,
 * creates parent directories unless told not to, and writes through file::WriteFileAtomic.
 */
#include "tool/write/write.h"

#include <sys/stat.h>

#include <cerrno>

#include <fmt/format.h>

#include "base/file.h"
#include "tool/diff.h"
#include "tool/args.h"
#include "tool/path.h"

namespace navri::tool::write {

namespace {

std::string ParentDir(const std::string& path) {
  // Expects an absolute path: "/a/b.txt" gives "/a", and a file directly under the root, such as
  // "/b.txt", gives "/" rather than an empty string.
  auto slash = path.rfind('/');
  return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

std::string WriteTool::Description() const {
  return "Create a new file or overwrite an existing one. Creates parent directories automatically unless "
         "create_dirs is false. If the file already exists, you MUST set overwrite: true — otherwise the call "
         "will fail.";
}

std::string WriteTool::Parameters() const {
  return R"J({"type":"object","properties":{)J"
         R"J("path":{"type":"string","description":"Absolute or relative path to the file"},)J"
         R"J("content":{"type":"string","description":"Content to write to the file"},)J"
         R"J("create_dirs":{"type":"boolean","description":"Create parent directories if they don't exist (default: true)"},)J"
         R"J("overwrite":{"type":"boolean","description":"Set to true to overwrite an existing file (default: false). The call will fail if the file exists and this is not set."}},)J"
         R"J("required":["path","content"]})J";
}

std::string WriteTool::FormatCall(std::string_view arguments) const {
  auto args = ParseJSON(arguments);
  // Unlike FormatCallLabel, the path is never shortened, so the label shows the full path however
  // long it is.
  if (!args) return std::string(kWrite);
  auto path = ExtractStringParam(*args, "path");
  return path ? std::string(kWrite) + " " + *path : std::string(kWrite);
}

// Every write asks for confirmation, whatever its arguments.
bool WriteTool::NeedsConfirm(std::string_view) const { return true; }

// A diff against the file there now; for a new file its size and first lines.
std::string WriteTool::Preview(std::string_view arguments) const {
  auto args = Args::Parse(arguments, {"content"});
  if (!args) return "";
  std::string path = args->String("path");
  std::string content = args->String("content");
  bool overwrite = args->Bool("overwrite");
  // Any argument error or a missing path gives no preview, so only the label is shown.
  if (args->Err() || path.empty()) return "";
  auto abs = AbsPath(path);
  if (!abs) return "";
  struct stat st {};
  // A failing stat, as for a path that does not exist, is previewed as a new file.
  if (::stat(abs->c_str(), &st) != 0) return NewFileSummary(content, path);
  if (!S_ISREG(st.st_mode)) return fmt::format("{} is not a regular file", path);
  // Mirrors the refusal in Execute, so the approver sees before approving that the call will fail.
  if (!overwrite) return fmt::format("{} exists and overwrite is not set: the write will fail", path);
  // Files larger than kMaxPreviewBytes (4 MiB) are described by size alone and are not read.
  if (static_cast<uint64_t>(st.st_size) > kMaxPreviewBytes) {
    return fmt::format("replaces {} ({} bytes) with {} bytes", path, static_cast<int64_t>(st.st_size), content.size());
  }
  // The read is capped at one byte over the limit, even if the file has grown since the stat.
  auto current = file::ReadFile(*abs, kMaxPreviewBytes + 1);
  if (!current) return fmt::format("replaces {}, which cannot be read: {}", path, current.error().Message());
  // Binary data on either side is summarised by size instead of diffed, e.g. "replaces f (10
  // bytes, binary) with 3 bytes".
  if (LooksBinary(*current) || LooksBinary(content)) {
    return fmt::format("replaces {} ({} bytes{}) with {} bytes{}", path, current->size(),
                       LooksBinary(*current) ? ", binary" : "", content.size(),
                       LooksBinary(content) ? " of binary content" : "");
  }
  std::string diff = UnifiedDiff(*current, content, path);
  // An empty diff means the old and new contents compare equal; this is reported in words instead
  // of as an empty preview.
  return diff.empty() ? fmt::format("{} already holds this content", path) : diff;
}

navri::Result<Result> WriteTool::Execute(const Context&, std::string_view arguments) {
  auto args = Args::Parse(arguments, {"content"});
  if (!args) return InvalidParams(args.error());
  std::string path = args->String("path");
  std::string content = args->String("content");
  bool create_dirs = args->OptBool("create_dirs").value_or(true);
  bool overwrite = args->Bool("overwrite");
  if (args->Err()) return InvalidParams(args->Err());
  if (path.empty()) return ErrorResult("path is required");
  auto abs = AbsPath(path);
  if (!abs) return ErrorResult("invalid path: " + abs.error().Message());

  struct stat st {};
  // Any existing path, including a directory, is refused while overwrite is false. The error
  // reports its size and absolute path.
  if (::stat(abs->c_str(), &st) == 0 && !overwrite) {
    return ErrorResult(fmt::format("file already exists ({} bytes, {}). To overwrite, set overwrite: true",
                                   static_cast<int64_t>(st.st_size), *abs));
  }
  // With create_dirs false, a missing parent directory is left for WriteFileAtomic to report as a
  // write error.
  if (create_dirs) {
    if (auto r = file::MakeDirs(ParentDir(*abs)); !r) return ErrorResult("mkdir error: " + r.error().Message());
  }
  // Staged and renamed: a full disk or a crash leaves the old file whole.
  if (auto r = file::WriteFileAtomic(*abs, content); !r) return ErrorResult("write error: " + r.error().Message());
  // The reported count is content.size(), e.g. "wrote 12 bytes to /tmp/a.txt".
  return Ok(fmt::format("wrote {} bytes to {}", content.size(), *abs));
}

std::shared_ptr<WriteTool> New() { return std::make_shared<WriteTool>(); }

}  // namespace navri::tool::write
