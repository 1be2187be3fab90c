#include "tool/list/list.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "base/file.h"
#include "tool/args.h"
#include "tool/path.h"
#include "tool/read/listing.h"

namespace navri::tool::list {

using read::AppendEntry;
using read::ListFolder;
using read::ReadDir;
using read::StatTarget;
using read::TypeTable;

namespace {

// Hidden entries are left out; a folder that cannot be read shows nothing below it.
void Walk(const Context& ctx, const std::string& dir, const std::vector<read::DirEntry>& entries, int depth,
          int max_depth, std::string& indent, std::string& out) {
  for (const auto& e : entries) {
    if (e.name.starts_with('.')) continue;
    AppendEntry(out, e, indent, TypeTable::kList);
    if (!e.is_dir || depth + 1 >= max_depth || ctx.Done()) continue;
    std::string sub = dir + "/" + e.name;
    auto below = ReadDir(sub);
    if (!below) continue;
    indent += "  ";
    Walk(ctx, sub, *below, depth + 1, max_depth, indent, out);
    indent.resize(indent.size() - 2);
  }
}

}  // namespace

std::string ListTool::Description() const {
  return "List directory contents. Each entry is prefixed with [dir] or [file] marker. Files include size and type "
         "(e.g. Go, Markdown, JSON). Use this tool to explore project structure or find files.";
}

std::string ListTool::Parameters() const {
  return R"J({"type":"object","properties":{)J"
         R"J("path":{"type":"string","description":"Absolute or relative path to a directory"},)J"
         R"J("recursive":{"type":"boolean","description":"If true, list contents recursively (default: false)"},)J"
         R"J("max_depth":{"type":"integer","description":"Maximum recursion depth (default: 3, only used with recursive=true)"}},)J"
         R"J("required":["path"]})J";
}

std::string ListTool::FormatCall(std::string_view arguments) const {
  auto args = ParseJSON(arguments);
  if (!args) return std::string(kList);
  auto path = ExtractStringParam(*args, "path");
  return path ? std::string(kList) + " " + *path : std::string(kList);
}

navri::Result<Result> ListTool::Execute(const Context& ctx, std::string_view arguments) {
  auto args = Args::Parse(arguments);
  if (!args) return InvalidParams(args.error());
  std::string path = args->String("path");
  bool recursive = args->Bool("recursive");
  int64_t max_depth = args->Int("max_depth");
  if (args->Err()) return InvalidParams(args->Err());
  auto target = StatTarget(path);
  if (!target) return ErrorResult(target.error());
  const std::string& abs = target->abs;
  if (!S_ISDIR(target->st.st_mode)) return ErrorResult(abs + " is not a directory");

  if (!recursive) {
    auto listed = ListFolder(abs, TypeTable::kList);
    if (!listed) return ErrorResult(listed.error());
    return Ok(std::move(*listed));
  }

  int limit = max_depth <= 0 ? kDefaultDepth : static_cast<int>(std::min<int64_t>(max_depth, 1 << 20));
  auto top = ReadDir(abs);
  if (!top) return ErrorResult("walk error: " + top.error().Message());
  std::string indent;
  std::string out;
  Walk(ctx, abs, *top, 0, limit, indent, out);
  return Ok(std::move(out));
}

std::shared_ptr<ListTool> New() { return std::make_shared<ListTool>(); }

}  // namespace navri::tool::list
