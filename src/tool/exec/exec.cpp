#include "tool/exec/exec.h"

#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <vector>

#include "base/json.h"
#include "base/sandbox.h"
#include "base/subprocess.h"
#include "base/text.h"
#include "tool/args.h"
#include "tool/exec/git_guard.h"
#include "tool/exec/safe_list.h"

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

constexpr std::string_view kOutsideSandboxKey = "exec.outside_sandbox";

Result Record(int exit_code, std::string out, std::string err, std::string sandbox_note) {
  OrderedJson j;
  j["exit_code"] = exit_code;
  j["stdout"] = std::move(out);
  j["stderr"] = std::move(err);
  if (!sandbox_note.empty()) j["sandbox"] = std::move(sandbox_note);
  return Ok(DumpJSON(j));
}

// What the model (and through it the user) learns when a failure reads like
// the sandbox's refusal.
std::string RefusalNote(sandbox::Mode mode) {
  std::string allowed = mode == sandbox::Mode::kReadOnly
                            ? "this sandbox allows no writes"
                            : "this sandbox allows writes only in the project folder, the temporary folder and "
                              "the tool caches";
  return "refused by the sandbox (" + std::string(sandbox::ModeName(mode)) + "): " + allowed +
         ", and no network when that is off. Running the command outside the sandbox needs the user's explicit "
         "yes; do not work around it";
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
  opts.dir = working_dir;
  // An auto-approved command may still run git, which would start the
  // programs the repository's configuration names.
  if (command.find("git") != std::string::npos && IsSafeCommand(command)) {
    command = WithoutExternalDiff(command);
    opts.env = GitHardenedEnv(ctx, process::Environ(), working_dir);
  }
  opts.argv = {"sh", "-c", command};
  opts.timeout = std::chrono::seconds(seconds);
  opts.max_output = kMaxOutput;
  std::optional<sandbox::Ruleset> ruleset;
  if (!ctx.ValueAs<bool>(std::string(kOutsideSandboxKey)).value_or(false)) {
    auto built = sandbox::Ruleset::Build(policy_);
    if (!built) return ErrorResult("exec error: " + built.error().Message());
    ruleset = std::move(*built);
    if (ruleset) opts.sandbox_fd = ruleset->fd();
  }
  auto run = process::Run(ctx, opts);
  if (!run) return ErrorResult("exec error: " + run.error().Message());

  std::string note;
  if (ruleset && run->exit_code != 0 && sandbox::LooksRefused(run->err)) note = RefusalNote(policy_.mode);
  std::string out = Capped(std::move(run->out), run->out_truncated);
  std::string err = Capped(std::move(run->err), run->err_truncated);
  if (run->timed_out) err = Capped(err + "\n[timeout exceeded]", false);
  return Record(run->exit_code, std::move(out), std::move(err), std::move(note));
}

std::shared_ptr<ExecTool> New(sandbox::Policy policy) { return std::make_shared<ExecTool>(std::move(policy)); }

Context OutsideSandbox(const Context& ctx) { return WithValue(ctx, std::string(kOutsideSandboxKey), true); }

}  // namespace navri::tool::exec
