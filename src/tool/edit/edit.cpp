/*
 * Implements the edit tool, which rewrites an existing file by replacing one unique string or a
 * range of lines. Every call goes through ReadArgs and then PlanEdit, which reads the file through
 * ReadEditable and computes the new text in memory. Preview turns that plan into a unified diff.
 * Execute computes the plan anew, writes it atomically and returns numbered lines around the
 * change. Tool errors come back as error results, not as failures.
 */
#include "tool/edit/edit.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <expected>
#include <functional>
#include <vector>

#include <fmt/format.h>

#include "base/file.h"
#include "base/text.h"
#include "tool/diff.h"
#include "tool/args.h"
#include "tool/path.h"

namespace navri::tool::edit {

namespace {

constexpr int64_t kContextLines = 5;

// Offsets of each line's start; a final newline yields a last, empty line.
std::vector<size_t> LineStarts(std::string_view s) {
  std::vector<size_t> starts{0};
  for (size_t p = s.find('\n'); p != std::string_view::npos; p = s.find('\n', p + 1)) starts.push_back(p + 1);
  return starts;
}

int64_t CountNewlines(std::string_view s) { return static_cast<int64_t>(std::count(s.begin(), s.end(), '\n')); }

// The file's text after the edit, and where the changed lines are.
struct Change {
  std::string updated;
  int64_t first_line = 0;  // 0-based
  int64_t lines = 0;
};
using Planned = std::expected<Change, Result>;

Planned ReplaceMode(std::string_view content, const std::string& old_s, const std::string& new_s) {
  if (old_s.empty()) return std::unexpected(ErrorResult("old_string is required for replace mode"));
  std::boyer_moore_horspool_searcher searcher(old_s.begin(), old_s.end());
  size_t count = 0;
  size_t first = std::string_view::npos;
  // Each search resumes at the end of the previous match, so overlapping occurrences count once:
  // "aa" in "aaa" counts 1.
  for (auto it = content.begin();;) {
    auto [b, e] = searcher(it, content.end());
    if (b == content.end()) break;
    if (count++ == 0) first = static_cast<size_t>(b - content.begin());
    it = e;
  }
  if (count == 0) return std::unexpected(ErrorResult("old_string not found in file"));
  if (count > 1) {
    return std::unexpected(
        ErrorResult(fmt::format("old_string found {} times, must be unique (include more context)", count)));
  }
  Change c;
  // old_s was found in content, so the subtraction cannot wrap.
  c.updated.reserve(content.size() - old_s.size() + new_s.size());
  c.updated.append(content.substr(0, first));
  c.updated.append(new_s);
  c.updated.append(content.substr(first + old_s.size()));
  c.first_line = CountNewlines(content.substr(0, first));
  c.lines = 1 + CountNewlines(new_s);
  return c;
}

Planned LineRangeMode(std::string_view content, int64_t start, int64_t end, const std::string& new_content,
                      bool confirmed) {
  if (start <= 0) return std::unexpected(ErrorResult("start_line must be >= 1"));
  if (end < start) return std::unexpected(ErrorResult("end_line must be >= start_line"));
  std::vector<size_t> starts = LineStarts(content);
  // n includes the empty line after a final newline, so the range may name it.
  const int64_t n = static_cast<int64_t>(starts.size());
  if (start > n) return std::unexpected(ErrorResult(fmt::format("start_line {} exceeds file length ({} lines)", start, n)));
  end = std::min(end, n);
  const int64_t covered = end - start + 1;
  const double share = static_cast<double>(covered) / static_cast<double>(n);
  if (!confirmed && n >= 20 && share > 0.5) {
    return std::unexpected(ErrorResult(fmt::format(
        "line_range replaces {} of {} lines ({:.0f}%). For large edits set confirmed=true, or use smaller ranges.",
        covered, n, share * 100)));
  }

  // Lines before start, the new lines, the lines after end, joined with "\n".
  std::string_view before = content.substr(0, starts[start - 1]);
  // before keeps the newline that ends line start-1, and after begins at line end+1.
  std::string_view after = end < n ? content.substr(starts[end]) : std::string_view();
  Change c;
  c.updated.reserve(content.size() + new_content.size() + 1);
  c.updated.append(before);
  if (!new_content.empty()) {
    c.updated.append(new_content);
    if (end < n) c.updated += '\n';
  } else if (end == n && !c.updated.empty()) {
    c.updated.pop_back();  // the range was the tail: drop the separator before it
  }
  c.updated.append(after);
  c.first_line = start - 1;
  // A deletion reports no changed lines, so the excerpt shows only the surrounding context.
  c.lines = new_content.empty() ? 0 : 1 + CountNewlines(new_content);
  return c;
}

// The whole file, when it is a regular one small enough to hold in memory:
// a device or a pipe may never end, and a huge log would exhaust memory.
navri::Result<std::string> ReadEditable(const std::string& path) {
  struct stat st {};
  // stat runs first, so a device or pipe is refused before any read, and an oversized file is
  // refused before it is loaded.
  if (::stat(path.c_str(), &st) != 0) return Fail(file::ErrnoError("open", path, errno).Wrap("read error"));
  if (!S_ISREG(st.st_mode)) return Fail(Errorf("read error: {} is not a regular file", path));
  auto too_large = [&](size_t size) {
    return Fail(Errorf("file too large to edit ({} bytes, limit {} bytes)", size, kMaxFileBytes));
  };
  if (static_cast<uint64_t>(st.st_size) > kMaxFileBytes) return too_large(static_cast<size_t>(st.st_size));
  // Reading one byte past the limit shows whether the file grew past it after stat.
  auto content = file::ReadFile(path, kMaxFileBytes + 1);
  if (!content) return Fail(content.error().Wrap("read error"));
  if (content->size() > kMaxFileBytes) return too_large(content->size());  // it grew meanwhile
  return content;
}

}  // namespace

std::string ContextExcerpt(std::string_view content, int64_t first, int64_t count) {
  std::vector<size_t> starts = LineStarts(content);
  const int64_t n = static_cast<int64_t>(starts.size());
  int64_t from = std::max<int64_t>(0, first - kContextLines);
  int64_t to = std::min(n - 1, first + count - 1 + kContextLines);
  std::string out;
  for (int64_t i = from; i <= to; ++i) {
    size_t b = starts[i];
    // A line ends before its newline; the last line runs to the end of the text.
    size_t e = i + 1 < n ? starts[i + 1] - 1 : content.size();
    fmt::format_to(std::back_inserter(out), "{:6d}|", i + 1);
    out.append(content.substr(b, e - b));
    out += '\n';
  }
  return out;
}

std::string EditTool::Description() const {
  return "Edit an existing file in one of two modes.\n"
         "replace: find old_string, which must occur exactly once in the file, and replace it with new_string.\n"
         "line_range: replace lines start_line to end_line (1-based, inclusive) with new_content.\n"
         "If line_range replaces more than 50% of a file (>20 lines), confirmed=true is required.\n"
         "Returns the edited section with surrounding context for verification.";
}

std::string EditTool::Parameters() const {
  return R"J({"type":"object","properties":{)J"
         R"J("path":{"type":"string","description":"Absolute or relative path to the file"},)J"
         R"J("mode":{"type":"string","enum":["replace","line_range"],"description":"Edit mode: replace (search-and-replace) or line_range (replace lines by number)"},)J"
         R"J("old_string":{"type":"string","description":"Exact string to find and replace (mode=replace only)"},)J"
         R"J("new_string":{"type":"string","description":"Replacement string (mode=replace only)"},)J"
         R"J("start_line":{"type":"integer","description":"First line to replace, 1-based inclusive (mode=line_range only)"},)J"
         R"J("end_line":{"type":"integer","description":"Last line to replace, 1-based inclusive (mode=line_range only)"},)J"
         R"J("new_content":{"type":"string","description":"New content to replace the line range (mode=line_range only)"},)J"
         R"J("confirmed":{"type":"boolean","description":"Set to true to confirm large line_range edits (>50% of file)"}},)J"
         R"J("required":["path","mode"]})J";
}

std::string EditTool::FormatCall(std::string_view arguments) const {
  // Uses raw JSON rather than Args, so the label does not depend on the NUL check that Args::Parse
  // makes.
  auto args = ParseJSON(arguments);
  if (!args) return std::string(kEdit);
  auto path = ExtractStringParam(*args, "path");
  return path ? std::string(kEdit) + " " + *path : std::string(kEdit);
}

namespace {

// An edit call's arguments, read once for running it and for its preview.
struct EditArgs {
  std::string path;
  std::string mode;
  std::string old_s;
  std::string new_s;
  int64_t start = 0;
  int64_t end = 0;
  std::string new_content;
  bool confirmed = false;
};

std::expected<EditArgs, Result> ReadArgs(std::string_view arguments) {
  // The three content members may hold NUL characters; path and mode may not.
  auto args = Args::Parse(arguments, {"old_string", "new_string", "new_content"});
  if (!args) return std::unexpected(InvalidParams(args.error()));
  EditArgs e{.path = args->String("path"),
             .mode = args->String("mode"),
             .old_s = args->String("old_string"),
             .new_s = args->String("new_string"),
             .start = args->Int("start_line"),
             .end = args->Int("end_line"),
             .new_content = args->String("new_content"),
             .confirmed = args->Bool("confirmed")};
  // A missing start_line or end_line reads as 0, which LineRangeMode rejects. A type error is
  // reported before a missing path.
  if (args->Err()) return std::unexpected(InvalidParams(args->Err()));
  if (e.path.empty()) return std::unexpected(ErrorResult("path is required"));
  return e;
}

// The file's current text and what the edit would make of it.
struct Plan {
  std::string path;  // absolute
  std::string content;
  Change change;
};

std::expected<Plan, Result> PlanEdit(const EditArgs& e) {
  auto abs = AbsPath(e.path);
  if (!abs) return std::unexpected(ErrorResult("invalid path: " + abs.error().Message()));
  auto content = ReadEditable(*abs);
  if (!content) return std::unexpected(ErrorResult(content.error().Message()));
  // The unknown-mode error stands unless one of the two modes replaces it. The file is read first,
  // so a read error takes precedence over a bad mode.
  Planned change = std::unexpected(
      ErrorResult(fmt::format("unknown mode {}, expected replace or line_range", text::Quote(e.mode))));
  if (e.mode == "replace") change = ReplaceMode(*content, e.old_s, e.new_s);
  if (e.mode == "line_range") change = LineRangeMode(*content, e.start, e.end, e.new_content, e.confirmed);
  if (!change) return std::unexpected(std::move(change.error()));
  return Plan{.path = std::move(*abs), .content = std::move(*content), .change = std::move(*change)};
}

}  // namespace

// Every edit wants confirmation, so whether it runs is left to the approval policy.
bool EditTool::NeedsConfirm(std::string_view) const { return true; }

// The diff of the change; an edit that cannot apply says why instead.
std::string EditTool::Preview(std::string_view arguments) const {
  auto e = ReadArgs(arguments);
  if (!e) return "the edit will fail: " + e.error().Content;
  // Runs the same planning as Execute, without writing. Execute plans again, so the file is reread
  // at that time.
  auto plan = PlanEdit(*e);
  if (!plan) return "the edit will fail: " + plan.error().Content;
  std::string diff = UnifiedDiff(plan->content, plan->change.updated, e->path);
  return diff.empty() ? "the edit changes nothing" : diff;
}

navri::Result<Result> EditTool::Execute(const Context&, std::string_view arguments) {
  auto e = ReadArgs(arguments);
  if (!e) return e.error();
  auto plan = PlanEdit(*e);
  if (!plan) return plan.error();
  const Change& c = plan->change;
  // A write failure becomes an error result carrying its message.
  if (auto r = file::WriteFileAtomic(plan->path, c.updated); !r) return ErrorResult("write error: " + r.error().Message());
  // The excerpt numbers the lines of the updated text around the change.
  return Ok(ContextExcerpt(c.updated, c.first_line, c.lines));
}

std::shared_ptr<EditTool> New() { return std::make_shared<EditTool>(); }

}  // namespace navri::tool::edit
