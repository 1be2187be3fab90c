#include "tool/exec/exec.h"

#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <unordered_set>
#include <vector>

#include "base/json.h"
#include "base/subprocess.h"
#include "base/text.h"
#include "tool/args.h"

namespace navri::tool::exec {

namespace {

// Where a pattern looks: the command as written, or the command with quoted
// text stripped of its operator meaning (a quoted ">" is not a redirection).
enum class Scope { kRaw, kUnquoted };

struct Pattern {
  const char* description;
  const char* regex;
  Scope scope = Scope::kRaw;
};

constexpr std::array<Pattern, 20> kDangerous = {{
    {"recursive or forced file deletion", R"(\brm\s+(-[a-zA-Z]*[rRf]|--recursive|--force))"},
    {"find with delete action", R"(\bfind\b.*(-delete|--delete|-exec\s+rm))"},
    {"directory removal", R"(\brmdir\b)"},
    {"raw disk write (dd)", R"(\bdd\b)"},
    {"filesystem creation (mkfs)", R"(\bmkfs\b)"},
    // The device is captured so that the harmless ones can be let through.
    {"write to block device", R"(>\s*/dev/([^\s;&|<>()]*))", Scope::kUnquoted},
    {"system shutdown/reboot", R"(\b(shutdown|reboot|halt|poweroff)\b)"},
    {"stopping/disabling system service", R"(\bsystemctl\s+(stop|disable|mask)\b)"},
    {"recursive permission change", R"(\bchmod\s+(-[a-zA-Z]*R|--recursive))"},
    {"recursive ownership change", R"(\bchown\s+(-[a-zA-Z]*R|--recursive))"},
    {"flushing firewall rules", R"(\biptables\s+-F\b)"},
    {"remote code execution via pipe", R"((curl|wget)\s.*\|\s*(sh|bash|zsh))"},
    {"git force push", R"(\bgit\s+push\s.*--force\b)"},
    {"git hard reset", R"(\bgit\s+reset\s+--hard\b)"},
    {"forceful process kill (SIGKILL)", R"(\bkill\s+-9\b)"},
    {"killing all processes by name", R"(\bkillall\b)"},
    {"in-place file editing via sed (use edit tool instead)", R"(\bsed\s+(-[a-zA-Z]*i|--in-place))"},
    {"in-place file editing via perl (use edit tool instead)", R"(\bperl\s+(-[a-zA-Z]*i|--inplace))"},
    {"file overwrite via redirect (use write tool instead)", R"(>\s*[^/\s&|>])", Scope::kUnquoted},
    {"file overwrite via tee (use write tool instead)", R"(\btee\s+[^-])"},
}};

struct Compiled {
  const char* description;
  Scope scope;
  std::unique_ptr<RE2> re;
};

const std::vector<Compiled>& DangerousTable() {
  static const std::vector<Compiled> table = [] {
    std::vector<Compiled> t;
    RE2::Options opts;
    opts.set_log_errors(false);
    for (const auto& p : kDangerous) t.push_back({p.description, p.scope, std::make_unique<RE2>(p.regex, opts)});
    return t;
  }();
  return table;
}

// Redirection targets that are no file: the null device and our own outputs.
bool IsHarmlessTarget(std::string_view target) {
  return target == "/dev/null" || target == "/dev/stdout" || target == "/dev/stderr";
}

// A quoted or escaped operator character is plain text to the shell.
char Neutral(char c) { return std::strchr("<>&|;", c) != nullptr ? '_' : c; }

// The command with its quotes removed and operator characters inside them
// (or escaped) made neutral, so that 'a->b' no longer reads as a redirection.
std::string Unquoted(std::string_view command) {
  std::string out;
  out.reserve(command.size());
  char quote = 0;
  for (size_t i = 0; i < command.size(); ++i) {
    char c = command[i];
    if (c == '\\' && quote != '\'' && i + 1 < command.size()) {
      out += Neutral(command[++i]);
    } else if (quote == 0 && (c == '\'' || c == '"')) {
      quote = c;
    } else if (quote != 0 && c == quote) {
      quote = 0;
    } else {
      out += quote != 0 ? Neutral(c) : c;
    }
  }
  return out;
}

// True when a match of a pattern with a captured device names a real one.
bool MatchesDevice(std::string_view text, const RE2& re) {
  re2::StringPiece input(text.data(), text.size());
  std::string device;
  while (RE2::FindAndConsume(&input, re, &device)) {
    if (!IsHarmlessTarget("/dev/" + device)) return true;
  }
  return false;
}

// First words that only read and print. Interpreters, package runners, build
// tools, env, awk and downloaders can run anything and are not here.
const std::unordered_set<std::string_view> kSafeCommands = {
    "ls",     "cat",       "head",          "tail",        "wc",    "file",     "stat",  "du",       "df",
    "tree",   "grep",      "rg",            "ag",          "find",  "fd",       "locate", "which",   "type",
    "whereis", "echo",     "printf",        "sort",        "uniq",  "diff",     "comm",  "cut",      "tr",
    "jq",     "git",       "gofmt",         "goimports",   "golangci-lint", "staticcheck", "gopls", "printenv",
    "uname",  "hostname",  "whoami",        "id",          "date",  "uptime",   "ping",  "dig",      "nslookup",
    "host",
};

const std::unordered_set<std::string_view> kSafeGit = {
    "status", "log",      "diff",  "show",     "branch",  "tag",      "stash",     "remote",
    "describe", "shortlog", "blame", "ls-files", "ls-tree", "rev-parse", "config",
};

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// Words split at blanks and tabs, with shell quotes and backslashes removed,
// so that "-exec" in quotes is still seen as -exec.
std::vector<std::string> Words(std::string_view piece) {
  std::vector<std::string> out;
  std::string cur;
  bool in_word = false;
  for (char c : piece) {
    if (IsBlank(c)) {
      if (in_word) out.push_back(std::move(cur));
      cur.clear();
      in_word = false;
      continue;
    }
    in_word = true;
    if (c != '\'' && c != '"' && c != '\\') cur += c;
  }
  if (in_word) out.push_back(std::move(cur));
  return out;
}

bool Any(const std::vector<std::string>& args, auto pred) { return std::any_of(args.begin(), args.end(), pred); }

bool IsShortCluster(const std::string& w) { return w.size() >= 2 && w[0] == '-' && w[1] != '-'; }

// A short-option cluster such as -Hx holding any of letters.
bool ClusterHas(const std::string& w, std::string_view letters) {
  return IsShortCluster(w) && w.find_first_of(letters, 1) != std::string::npos;
}

bool HasWord(const std::vector<std::string>& args, std::initializer_list<std::string_view> words) {
  return Any(args, [&](const std::string& a) { return std::find(words.begin(), words.end(), a) != words.end(); });
}

bool HasPrefix(const std::vector<std::string>& args, std::string_view prefix) {
  return Any(args, [&](const std::string& a) { return a.starts_with(prefix); });
}

struct OptionSpec {
  std::string_view short_letters;                    // safe letters in a short cluster
  std::initializer_list<std::string_view> flags;     // safe long flags
  std::initializer_list<std::string_view> valued;    // safe options taking a value
  std::initializer_list<std::string_view> listing;   // options that make positionals patterns
};

// True when every option is known to be safe and positional words appear only
// in listing mode (where they are patterns, not names to create).
bool ListingOnly(const std::vector<std::string>& args, const OptionSpec& spec) {
  bool listing = false;
  size_t positionals = 0;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a.starts_with("--")) {
      std::string_view name = a;
      std::string_view value;
      if (auto eq = name.find('='); eq != std::string_view::npos) {
        value = name.substr(eq + 1);
        name = name.substr(0, eq);
      }
      auto in = [&](auto list) { return std::find(list.begin(), list.end(), name) != list.end(); };
      if (in(spec.listing)) listing = true;
      if (in(spec.valued)) {
        if (value.empty() && a.find('=') == std::string::npos && i + 1 < args.size() && !args[i + 1].starts_with("-")) ++i;
        continue;
      }
      if (!in(spec.flags) && !in(spec.listing)) return false;
      continue;
    }
    if (IsShortCluster(a)) {
      for (size_t k = 1; k < a.size(); ++k) {
        char c = a[k];
        if (c >= '0' && c <= '9' && k > 1 && a[1] == 'n') continue;  // -n5
        if (spec.short_letters.find(c) == std::string_view::npos) return false;
        if (c == 'l' || c == 'n') listing = true;
      }
      continue;
    }
    ++positionals;
  }
  return positionals == 0 || listing;
}

const OptionSpec kBranchSpec = {
    "arlvqi",
    {"--all", "--remotes", "--verbose", "--quiet", "--show-current", "--ignore-case", "--column", "--no-column",
     "--color", "--no-color", "--omit-empty", "--abbrev", "--no-abbrev"},
    {"--contains", "--no-contains", "--merged", "--no-merged", "--points-at", "--sort", "--format"},
    {"--list"},
};

const OptionSpec kTagSpec = {
    "lni",
    {"--ignore-case", "--column", "--no-column", "--color", "--no-color", "--omit-empty"},
    {"--contains", "--no-contains", "--merged", "--no-merged", "--points-at", "--sort", "--format"},
    {"--list"},
};

// git config that only reads: known reading options and no value to set.
bool ConfigReadOnly(const std::vector<std::string>& args) {
  static const std::unordered_set<std::string_view> flags = {
      "--get", "--get-all", "--get-regexp", "--get-urlmatch", "-l", "--list", "--global", "--system", "--local",
      "--worktree", "--show-origin", "--show-scope", "--name-only", "-z", "--null", "--includes", "--no-includes",
      "--bool", "--int", "--bool-or-int", "--path", "--expiry-date"};
  static const std::unordered_set<std::string_view> valued = {"-f", "--file", "--blob", "--default", "--type"};
  std::vector<std::string_view> positionals;
  bool getter = false, list = false;
  for (size_t i = 0; i < args.size(); ++i) {
    std::string_view a = args[i];
    if (a.starts_with("-")) {
      std::string_view name = a.substr(0, a.find('='));
      if (valued.contains(name)) {
        if (name == a) ++i;
        continue;
      }
      if (!flags.contains(a)) return false;
      getter |= a.starts_with("--get");
      list |= a == "-l" || a == "--list";
      continue;
    }
    positionals.push_back(a);
  }
  if (list) return positionals.empty();
  if (!positionals.empty() && positionals[0] == "list") return positionals.size() == 1;
  if (!positionals.empty() && positionals[0] == "get") return positionals.size() == 2;
  return positionals.size() <= (getter ? 2u : 1u);
}

bool GitSafe(const std::string& sub, const std::vector<std::string>& args) {
  if (sub == "stash") return !args.empty() && (args[0] == "list" || args[0] == "show");
  if (sub == "branch") return ListingOnly(args, kBranchSpec);
  if (sub == "tag") return ListingOnly(args, kTagSpec);
  if (sub == "remote") {
    size_t i = 0;
    while (i < args.size() && (args[i] == "-v" || args[i] == "--verbose")) ++i;
    return i == args.size() || args[i] == "show" || args[i] == "get-url";
  }
  if (sub == "config") return ConfigReadOnly(args);
  if (sub == "diff" || sub == "log" || sub == "show") return !HasPrefix(args, "--output");
  return true;
}

// Options that make an otherwise harmless program run commands or write files.
bool OptionsSafe(std::string_view cmd, const std::vector<std::string>& args) {
  if (cmd == "find") {
    return !HasWord(args, {"-exec", "-execdir", "-ok", "-okdir", "-delete", "-fprint", "-fprint0", "-fprintf", "-fls"});
  }
  if (cmd == "fd") {
    return !HasPrefix(args, "--exec") && !Any(args, [](const std::string& a) { return ClusterHas(a, "xX"); });
  }
  if (cmd == "sort") {
    // --o... is --output and --co... --compress-program, which runs a program.
    return !HasPrefix(args, "--o") && !HasPrefix(args, "--co") &&
           !Any(args, [](const std::string& a) { return ClusterHas(a, "o"); });
  }
  if (cmd == "rg") return !HasWord(args, {"--pre"}) && !HasPrefix(args, "--pre=");
  if (cmd == "ag") return !HasPrefix(args, "--pager");
  if (cmd == "tree") return !HasWord(args, {"-o"});
  if (cmd == "file") return !HasWord(args, {"-C", "--compile"});
  if (cmd == "gofmt" || cmd == "goimports") return !HasWord(args, {"-w"});
  if (cmd == "golangci-lint") return !HasPrefix(args, "--fix");
  if (cmd == "gopls") return !HasWord(args, {"-w", "--write", "-write"});
  if (cmd == "date") return !HasPrefix(args, "--set") && !Any(args, [](const std::string& a) { return ClusterHas(a, "s"); });
  if (cmd == "hostname") return !Any(args, [](const std::string& a) { return !a.starts_with("-"); });
  if (cmd == "uniq") {
    // uniq INPUT OUTPUT writes OUTPUT; -f, -s and -w take a number.
    size_t positionals = 0;
    for (size_t i = 0; i < args.size(); ++i) {
      const std::string& a = args[i];
      if (a == "-f" || a == "-s" || a == "-w") {
        ++i;
      } else if (a == "-" || !a.starts_with("-")) {
        ++positionals;
      }
    }
    return positionals <= 1;
  }
  return true;
}

// The shell word starting at i after blanks, quotes removed; i ends after it.
std::string ReadWord(std::string_view s, size_t& i) {
  while (i < s.size() && IsBlank(s[i])) ++i;
  std::string word;
  char quote = 0;
  for (; i < s.size(); ++i) {
    char c = s[i];
    if (quote != 0) {
      if (c == quote) {
        quote = 0;
      } else {
        word += c;
      }
    } else if (c == '\'' || c == '"') {
      quote = c;
    } else if (c == '\\' && i + 1 < s.size()) {
      word += s[++i];
    } else if (IsBlank(c) || std::strchr("\n;&|<>()", c) != nullptr) {
      break;
    } else {
      word += c;
    }
  }
  return word;
}

// 1, 2-, or - after ">&": a descriptor duplicated or closed, not a file.
bool IsDescriptor(std::string_view w) {
  if (w.ends_with('-')) w.remove_suffix(1);
  return std::all_of(w.begin(), w.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// True when an unquoted redirection opens a file for writing: >, >>, >|,
// &>, N>, N>>, >&word and <> alike. Only the null device, our own outputs
// and descriptor duplications (2>&1) are let through.
bool RedirectsToFile(std::string_view command) {
  char quote = 0;
  for (size_t i = 0; i < command.size(); ++i) {
    char c = command[i];
    if (quote != 0) {
      if (c == '\\' && quote == '"') {
        ++i;
      } else if (c == quote) {
        quote = 0;
      }
      continue;
    }
    if (c == '\\') {
      ++i;
      continue;
    }
    if (c == '\'' || c == '"') {
      quote = c;
      continue;
    }
    bool read_write = c == '<' && i + 1 < command.size() && command[i + 1] == '>';
    if (c != '>' && !read_write) continue;
    size_t j = i + 1 + (read_write ? 1 : 0);
    bool dup = false;
    if (!read_write && j < command.size() && (command[j] == '>' || command[j] == '|')) {
      ++j;
    } else if (!read_write && j < command.size() && command[j] == '&') {
      ++j;
      dup = true;
    }
    std::string target = ReadWord(command, j);
    i = j - 1;
    if (dup && !target.empty() && IsDescriptor(target)) continue;
    if (!IsHarmlessTarget(target)) return true;
  }
  return false;
}

bool PieceSafe(std::string_view piece) {
  size_t end = 0;
  while (end < piece.size() && !IsBlank(piece[end])) ++end;
  std::string_view first = piece.substr(0, end);
  if (first.empty()) return false;
  std::vector<std::string> args = Words(piece.substr(end));
  if (first == "git") {
    size_t b = end;
    while (b < piece.size() && IsBlank(piece[b])) ++b;
    size_t e = b;
    while (e < piece.size() && !IsBlank(piece[e])) ++e;
    std::string sub(piece.substr(b, e - b));
    if (!kSafeGit.contains(sub)) return false;
    args.erase(args.begin());
    return GitSafe(sub, args);
  }
  return kSafeCommands.contains(first) && OptionsSafe(first, args);
}

Result Record(int exit_code, std::string out, std::string err) {
  OrderedJson j;
  j["exit_code"] = exit_code;
  j["stdout"] = std::move(out);
  j["stderr"] = std::move(err);
  return Ok(DumpJSON(j));
}

std::string Capped(std::string s, bool truncated) {
  if (truncated || s.size() > kMaxOutput) {
    s.resize(std::min(s.size(), kMaxOutput));
    s += "\n[output truncated]";
  }
  return s;
}

}  // namespace

std::string CheckDangerous(std::string_view command) {
  const std::string unquoted = Unquoted(command);
  for (const auto& p : DangerousTable()) {
    std::string_view text = p.scope == Scope::kRaw ? command : std::string_view(unquoted);
    re2::StringPiece piece(text.data(), text.size());
    bool hit = p.re->NumberOfCapturingGroups() > 0 ? MatchesDevice(text, *p.re) : RE2::PartialMatch(piece, *p.re);
    if (hit) return p.description;
  }
  return "";
}

bool IsSafeCommand(std::string_view command) {
  if (!CheckDangerous(command).empty()) return false;
  // Command and process substitution run whatever they hold.
  for (std::string_view s : {"`", "$(", "<(", ">("}) {
    if (command.find(s) != std::string_view::npos) return false;
  }
  if (RedirectsToFile(command)) return false;
  std::vector<std::string_view> pieces;
  size_t start = 0;
  for (size_t i = 0; i <= command.size(); ++i) {
    bool cut = i == command.size();
    if (!cut) {
      char c = command[i];
      cut = c == ';' || c == '|' || c == '\n' ||
            (c == '&' && !(i > 0 && command[i - 1] == '>') && !(i + 1 < command.size() && command[i + 1] == '>'));
    }
    if (!cut) continue;
    std::string_view piece = text::TrimSpace(command.substr(start, i - start));
    if (!piece.empty()) pieces.push_back(piece);
    start = i + 1;
  }
  if (pieces.empty()) return false;
  return std::all_of(pieces.begin(), pieces.end(), PieceSafe);
}

std::string ExecTool::Description() const {
  return "Execute a shell command and return its output. The command runs via sh -c, so pipes and redirects work. "
         "Returns stdout, stderr and exit code. Dangerous commands (rm -rf, dd, find -delete, etc.) require "
         "confirmed=true.";
}

std::string ExecTool::Parameters() const {
  return R"J({"type":"object","properties":{)J"
         R"J("command":{"type":"string","description":"Shell command to execute"},)J"
         R"J("working_dir":{"type":"string","description":"Working directory for the command (optional)"},)J"
         R"J("timeout_seconds":{"type":"integer","description":"Timeout in seconds (default: 30)"},)J"
         R"J("confirmed":{"type":"boolean","description":"Set to true after user explicitly confirms a dangerous command"}},)J"
         R"J("required":["command"]})J";
}

std::string ExecTool::FormatCall(std::string_view arguments) const {
  return FormatCallLabel(kExec, arguments, "command", 60);
}

namespace {

std::string CommandOf(std::string_view arguments) {
  auto j = ParseJSON(arguments);
  return j ? ExtractStringParam(*j, "command").value_or("") : "";
}

}  // namespace

// A command that can neither run arbitrary code nor change files runs without asking.
bool ExecTool::NeedsConfirm(std::string_view arguments) const { return !IsSafeCommand(CommandOf(arguments)); }

// The whole command: a cut one could hide what comes after the cut.
std::string ExecTool::Preview(std::string_view arguments) const {
  auto j = ParseJSON(arguments);
  if (!j) return "";
  std::string out = ExtractStringParam(*j, "command").value_or("");
  if (auto dir = ExtractStringParam(*j, "working_dir")) out += "\n(in " + *dir + ")";
  return out;
}

navri::Result<Result> ExecTool::Execute(const Context& ctx, std::string_view arguments) {
  auto args = Args::Parse(arguments);
  if (!args) return InvalidParams(args.error());
  std::string command = args->String("command");
  std::string working_dir = args->String("working_dir");
  int64_t timeout_seconds = args->Int("timeout_seconds");
  bool confirmed = args->Bool("confirmed");
  if (args->Err()) return InvalidParams(args->Err());
  if (command.empty()) return ErrorResult("command is required");

  // The user has seen this very command and said yes: asking again through
  // the model would make that yes mean nothing. Outright refusals stay.
  if (!confirmed && !UserApproved(ctx)) {
    if (std::string danger = CheckDangerous(command); !danger.empty()) {
      return ErrorResult("DANGEROUS COMMAND DETECTED: " + danger + "\n\nCommand: " + command +
                         "\n\nDescribe this action to the user and ask for confirmation. If confirmed, retry with "
                         "confirmed=true.");
    }
  }

  // Far beyond any real limit, yet clear of overflow in nanoseconds.
  constexpr int64_t kMaxSeconds = int64_t{100} * 365 * 24 * 3600;
  int64_t seconds = timeout_seconds > 0 ? std::min(timeout_seconds, kMaxSeconds) : kDefaultTimeoutSeconds;
  process::Options opts;
  opts.argv = {"sh", "-c", command};
  opts.dir = working_dir;
  opts.timeout = std::chrono::seconds(seconds);
  opts.max_output = kMaxOutput;
  auto run = process::Run(ctx, opts);
  if (!run) return ErrorResult("exec error: " + run.error().Message());

  std::string out = Capped(std::move(run->out), run->out_truncated);
  std::string err = Capped(std::move(run->err), run->err_truncated);
  if (run->timed_out) err = Capped(err + "\n[timeout exceeded]", false);
  return Record(run->exit_code, std::move(out), std::move(err));
}

std::shared_ptr<ExecTool> New() { return std::make_shared<ExecTool>(); }

}  // namespace navri::tool::exec
