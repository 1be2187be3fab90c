#include "tool/read/read.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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
  if (!args) return std::string(kRead);
  auto path = ExtractStringParam(*args, "path");
  return path ? std::string(kRead) + " " + *path : std::string(kRead);
}

namespace {

// Builds the numbered window of a file from its bytes as they stream in: it
// skips to the window, keeps at most kMaxLines lines and kMaxBytes bytes of
// them, and counts the lines to the end so the note can say how many there are.
class WindowBuilder {
 public:
  WindowBuilder(int64_t offset, int64_t limit)
      : start_(offset >= 2 ? offset - 1 : 0),
        want_end_(start_ + (limit <= 0 ? kMaxLines : std::min<int64_t>(limit, kMaxLines))) {}

  void Feed(std::string_view data) {
    while (!data.empty()) {
      if (Closed() || line_ >= want_end_) {
        line_ += static_cast<int64_t>(std::count(data.begin(), data.end(), '\n'));
        return;
      }
      size_t nl = data.find('\n');
      if (InWindow()) Keep(data.substr(0, nl));
      if (nl == std::string_view::npos) return;
      EndLine();
      data.remove_prefix(nl + 1);
    }
  }

  // The data ended: the line being read is the last one.
  std::string Finish() {
    EndLine();
    const int64_t total = line_;
    const int64_t first = std::min(start_, total);
    const int64_t end = Closed() ? end_ : std::min(want_end_, total);
    std::string out = std::move(out_);
    if (end >= total && !cut_) return out;
    fmt::format_to(std::back_inserter(out), "\n[Lines {}-{} of {}", first + 1, end, total);
    if (cut_) {
      fmt::format_to(std::back_inserter(out), "; line {} was cut at the {}-byte limit of one call", end, kMaxBytes);
    }
    if (capped_) fmt::format_to(std::back_inserter(out), ", stopped at the {}-byte limit of one call", kMaxBytes);
    if (end < total) fmt::format_to(std::back_inserter(out), ". Use offset={} to continue reading", end + 1);
    out += ".]";
    return out;
  }

 private:
  bool Closed() const { return end_ >= 0; }
  bool InWindow() const { return !Closed() && line_ >= start_ && line_ < want_end_; }

  // One byte over the limit is enough to know the line does not fit.
  void Keep(std::string_view piece) {
    size_t room = kMaxBytes + 1 - std::min(current_.size(), kMaxBytes + 1);
    current_.append(piece.substr(0, room));
  }

  void EndLine() {
    if (InWindow()) {
      if (line_ == start_ && current_.size() > kMaxBytes) {
        current_.resize(kMaxBytes);  // a line longer than one call can show: its head
        cut_ = true;
        Show();
        end_ = line_ + 1;
      } else if (used_ + current_.size() > kMaxBytes) {
        capped_ = true;
        end_ = line_;
      } else {
        Show();
      }
      current_.clear();
    }
    ++line_;
  }

  void Show() {
    fmt::format_to(std::back_inserter(out_), "{:6d}|", line_ + 1);
    out_ += current_;
    out_ += '\n';
    used_ += current_.size();
  }

  const int64_t start_;     // 0-based first line of the window
  const int64_t want_end_;  // the line after the last one asked for
  int64_t line_ = 0;        // 0-based number of the line being read
  int64_t end_ = -1;        // set when the window closed early at the byte limit
  std::string current_;     // the window line being read
  std::string out_;
  size_t used_ = 0;         // bytes of line text shown
  bool capped_ = false;     // a whole line did not fit
  bool cut_ = false;        // the first line alone did not fit
};

}  // namespace

navri::Result<std::string> ReadWindow(const Context& ctx, const std::string& path, int64_t offset, int64_t limit) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return Fail(file::ErrnoError("open", path, errno));
  struct stat st {};
  // A pipe or a device may never end: only its first kMaxBytes are read.
  const bool regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  WindowBuilder window(offset, limit);
  size_t consumed = 0;
  char buf[65536];
  for (;;) {
    if (ctx.Done()) {
      ::close(fd);
      return Fail(ctx.Err());
    }
    size_t want = sizeof buf;
    if (!regular) want = std::min(want, kMaxBytes - consumed);
    if (want == 0) break;
    ssize_t n = ::read(fd, buf, want);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int e = errno;
      ::close(fd);
      return Fail(file::ErrnoError("read", path, e));
    }
    if (n == 0) break;
    consumed += static_cast<size_t>(n);
    window.Feed(std::string_view(buf, static_cast<size_t>(n)));
  }
  ::close(fd);
  return window.Finish();
}

navri::Result<Result> ReadTool::Execute(const Context& ctx, std::string_view arguments) {
  auto args = Args::Parse(arguments);
  if (!args) return InvalidParams(args.error());
  std::string path = args->String("path");
  int64_t offset = args->Int("offset");
  int64_t limit = args->Int("limit");
  if (args->Err()) return InvalidParams(args->Err());
  auto target = StatTarget(path);
  if (!target) return ErrorResult(target.error());
  if (S_ISDIR(target->st.st_mode)) {
    auto listed = ListFolder(target->abs, TypeTable::kRead);
    if (!listed) return ErrorResult(listed.error());
    return Ok(std::move(*listed));
  }

  auto window = ReadWindow(ctx, target->abs, offset, limit);
  if (!window) return ErrorResult("read error: " + window.error().Message());
  return Ok(std::move(*window));
}

std::shared_ptr<ReadTool> New() { return std::make_shared<ReadTool>(); }

}  // namespace navri::tool::read
