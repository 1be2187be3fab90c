/*
 * Runs a content search through an external program and formats its output for the model. Execute
 * builds a Query from the arguments. BuildCommand turns it into an rg command line when rg is
 * found, or a grep one otherwise. process::Run runs it under a 30-second limit and a 64 MiB output
 * cap. FormatOutput then counts matches and files and keeps lines up to the max-th counted one.
 * Both programs run with --null, and AppendShown turns each NUL back into the name:line:text form.
 */
#include "tool/search/search.h"

#include <csignal>
#include <cstring>
#include <unordered_set>

#include <fmt/format.h>

#include "base/subprocess.h"
#include "base/text.h"
#include "tool/args.h"

namespace navri::tool::search {

namespace {

using namespace std::chrono_literals;

constexpr auto kTimeLimit = 30s;
// Output beyond this is dropped so that a pattern matching everything cannot
// exhaust memory; far more than any useful answer.
constexpr size_t kMaxOutput = size_t{64} << 20;

// How a failed run reads when the program printed nothing on standard error.
std::string FailureText(const process::Output& out) {
  if (out.canceled) return "context canceled";
  // The signal's description from strsignal is shown with its first letter lowered, after "signal:
  // ".
  if (out.signal != 0) return "signal: " + text::LowerFirst(::strsignal(out.signal));
  return fmt::format("exit status {}", out.exit_code);
}

}  // namespace

std::vector<std::string> BuildCommand(const Query& q, const std::string& rg_path) {
  std::vector<std::string> argv;
  if (!rg_path.empty()) {
    // --null ends each file name with a NUL, so names are told from line numbers.
    argv = {rg_path, "--no-heading", "--line-number", "--color=never", "--null"};
    if (q.fixed_strings) argv.push_back("-F");
    // rg takes the glob through -g, grep through --include=; the same glob string is passed either
    // way.
    if (!q.include.empty()) argv.insert(argv.end(), {"-g", q.include});
  } else {
    argv = {"grep", "-rn", "--color=never", "--null"};
    if (q.fixed_strings) argv.push_back("-F");
    if (!q.include.empty()) argv.push_back("--include=" + q.include);
  }
  if (q.context_lines > 0) argv.insert(argv.end(), {"-C", std::to_string(q.context_lines)});
  // The -- ends option parsing, so a pattern or path that starts with a dash is taken as an
  // operand.
  argv.insert(argv.end(), {"--", q.pattern, q.path});
  return argv;
}

namespace {

// The file name that the programs end with a NUL; "" when they print none.
std::string_view FileOf(std::string_view line) {
  size_t nul = line.find('\0');
  return nul == std::string_view::npos ? std::string_view() : line.substr(0, nul);
}

// "name\0" + "12:text" (or "12-text" for a context line) back to the form the
// programs print without --null: "name:12:text".
void AppendShown(std::string& out, std::string_view line) {
  size_t nul = line.find('\0');
  if (nul == std::string_view::npos) {
    out += line;
    return;
  }
  std::string_view rest = line.substr(nul + 1);
  // For example, "a.c\0" followed by "12-x" gives digits 2 and rest[2] '-', so the output is
  // "a.c-12-x"; "12:x" gives "a.c:12:x". If rest is all digits, digits is npos and ':' is used.
  size_t digits = rest.find_first_not_of("0123456789");
  out += line.substr(0, nul);
  out += digits != std::string_view::npos && rest[digits] == '-' ? '-' : ':';
  out += rest;
}

}  // namespace

std::string FormatOutput(std::string_view output, int64_t max) {
  while (!output.empty() && output.back() == '\n') output.remove_suffix(1);
  if (output.empty()) return "No matches found.";
  std::vector<std::string_view> lines = text::Split(output, "\n");
  int64_t matches = 0;
  size_t kept = lines.size();
  std::unordered_set<std::string_view> files;
  bool nameless = false;  // one file searched: the programs print no name
  for (size_t i = 0; i < lines.size(); ++i) {
    std::string_view line = lines[i];
    // The "--" lines between context groups are shown but not counted. Every other line counts as
    // a match, context lines included.
    if (line == "--") continue;
    ++matches;
    // kept becomes the index just past the max-th counted line. With max 2 and lines m1, --, m2,
    // m3: m2 sits at index 2, so kept is 3 and m1, -- and m2 are shown.
    if (matches == max) kept = std::min(kept, i + 1);
    std::string_view file = FileOf(line);
    if (file.empty()) {
      nameless = true;
    } else {
      files.insert(file);
    }
  }
  bool limited = matches > max;
  // When one file is searched no names appear, so output without any name counts as one file.
  size_t file_count = files.size() + (nameless && files.empty() ? 1 : 0);
  std::string out = fmt::format("Found {} matches in {} files\n\n", matches, file_count);
  // The cut point applies only when the count exceeds max; at exactly max, every line is shown.
  if (!limited) kept = lines.size();
  for (size_t i = 0; i < kept; ++i) {
    if (i > 0) out += '\n';
    AppendShown(out, lines[i]);
  }
  if (limited) out += fmt::format("\n\n[output limited to {} matches, {} total]", max, matches);
  return out;
}

std::string SearchTool::Description() const {
  return "Search file contents by pattern using ripgrep (rg) or grep. Returns matching lines with file paths and "
         "line numbers. Respects .gitignore when using ripgrep. Results are limited to avoid flooding the context "
         "window.";
}

std::string SearchTool::Parameters() const {
  return R"J({"type":"object","properties":{)J"
         R"J("pattern":{"type":"string","description":"Search pattern (regex by default, literal with fixed_strings=true)"},)J"
         R"J("path":{"type":"string","description":"Directory or file to search in (default: current directory)"},)J"
         R"J("include":{"type":"string","description":"File glob filter, e.g. \"*.go\", \"*.ts\""},)J"
         R"J("fixed_strings":{"type":"boolean","description":"Treat pattern as literal string, not regex (default: false)"},)J"
         R"J("context_lines":{"type":"integer","description":"Lines of context before and after each match (default: 0)"},)J"
         R"J("max_results":{"type":"integer","description":"Maximum number of matching lines to return (default: 50)"}},)J"
         R"J("required":["pattern"]})J";
}

std::string SearchTool::FormatCall(std::string_view arguments) const {
  return FormatCallLabel(kSearch, arguments, "pattern", 60);
}

navri::Result<Result> SearchTool::Execute(const Context& ctx, std::string_view arguments) {
  auto args = Args::Parse(arguments);
  if (!args) return InvalidParams(args.error());
  Query q;
  q.pattern = args->String("pattern");
  q.path = args->String("path");
  q.include = args->String("include");
  q.fixed_strings = args->Bool("fixed_strings");
  q.context_lines = args->Int("context_lines");
  int64_t max = args->Int("max_results");
  if (args->Err()) return InvalidParams(args->Err());
  if (q.pattern.empty()) return ErrorResult("pattern is required");
  // A max_results of zero or below falls back to kDefaultMaxResults, 50.
  if (max <= 0) max = kDefaultMaxResults;
  if (q.path.empty()) q.path = ".";

  process::Options opts;
  // When LookPath finds no rg, the empty path makes BuildCommand use grep.
  opts.argv = BuildCommand(q, process::LookPath("rg").value_or(""));
  opts.timeout = kTimeLimit;
  opts.max_output = kMaxOutput;
  auto run = process::Run(ctx, opts);
  if (!run) return ErrorResult("search error: " + run.error().Message());
  // rg and grep exit with status 1 when nothing matched, so that status is a plain result rather
  // than an error.
  if (run->exit_code == 1) return Ok("No matches found.");
  if (run->exit_code != 0) {
    if (run->timed_out) return ErrorResult("search timed out");
    std::string_view err = text::TrimSpace(run->err);
    return ErrorResult("search error: " + (err.empty() ? FailureText(*run) : std::string(err)));
  }
  std::string_view out = run->out;
  // When the output hit the cap, the partial last line is dropped. If there is no newline at all,
  // rfind gives npos, npos + 1 wraps to 0, and the empty output reads as no matches.
  if (run->out_truncated) out = out.substr(0, out.rfind('\n') + 1);  // whole lines only
  return Ok(FormatOutput(out, max));
}

std::shared_ptr<SearchTool> New() { return std::make_shared<SearchTool>(); }

}  // namespace navri::tool::search
