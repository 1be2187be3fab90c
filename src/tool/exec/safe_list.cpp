#include <algorithm>
#include <cctype>
#include <cstring>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/text.h"
#include "tool/exec/exec.h"
#include "tool/exec/safe_list.h"

// Which commands run without asking. A command qualifies when every piece of
// it starts with a program that only reads and prints, and none of its
// options makes that program write a file, set system state, create refs or
// run a program the arguments or the repository name.
namespace navri::tool::exec {

namespace {

using Words = std::vector<std::string>;

// First words that only read and print. Interpreters, package runners, build
// tools, linters that load plugins, env, awk and downloaders can run
// anything and are not here.
const std::unordered_set<std::string_view> kSafeCommands = {
    "ls",     "cat",       "head",   "tail",  "wc",     "file",     "stat",  "du",       "df",
    "tree",   "grep",      "rg",     "ag",    "find",   "fd",       "locate", "which",   "type",
    "whereis", "echo",     "printf", "sort",  "uniq",   "diff",     "comm",  "cut",      "tr",
    "jq",     "git",       "gofmt",  "goimports", "staticcheck", "gopls", "printenv", "uname", "hostname",
    "whoami", "id",        "date",   "uptime", "ping",  "dig",      "nslookup", "host",
};

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// Words split at blanks and tabs, with shell quotes and backslashes removed,
// so that "-exec" in quotes is still seen as -exec.
Words SplitWords(std::string_view piece) {
  Words out;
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

bool Any(const Words& args, auto pred) { return std::any_of(args.begin(), args.end(), pred); }

bool IsShortCluster(std::string_view w) { return w.size() >= 2 && w[0] == '-' && w[1] != '-'; }

// A short-option cluster such as -Hx holding any of letters.
bool ClusterHas(std::string_view w, std::string_view letters) {
  return IsShortCluster(w) && w.find_first_of(letters, 1) != std::string_view::npos;
}

bool AnyClusterHas(const Words& args, std::string_view letters) {
  return Any(args, [&](const std::string& a) { return ClusterHas(a, letters); });
}

bool HasWord(const Words& args, std::initializer_list<std::string_view> words) {
  return Any(args, [&](const std::string& a) { return std::find(words.begin(), words.end(), a) != words.end(); });
}

// The name of a long option: "output" for --output=x.
std::string_view LongName(std::string_view a) {
  if (!a.starts_with("--") || a.size() == 2) return {};
  a.remove_prefix(2);
  return a.substr(0, a.find('='));
}

// True when a long option is one of names, written in full, with a value
// glued on, or abbreviated the way getopt_long accepts (--out for --output).
bool HasLong(const Words& args, std::initializer_list<std::string_view> names) {
  return Any(args, [&](const std::string& a) {
    std::string_view name = LongName(a);
    if (name.empty()) return false;
    return std::any_of(names.begin(), names.end(),
                       [&](std::string_view full) { return full.starts_with(name) || name.starts_with(full); });
  });
}

// Go's flag syntax (-name, --name, -name=value, -name value). True when every
// flag before the first operand is in bools or valued.
bool GoFlagsOnly(const Words& args, std::initializer_list<std::string_view> bools,
                 std::initializer_list<std::string_view> valued) {
  auto in = [](auto list, std::string_view n) { return std::find(list.begin(), list.end(), n) != list.end(); };
  for (size_t i = 0; i < args.size(); ++i) {
    std::string_view a = args[i];
    if (a == "--") return true;
    if (a.size() < 2 || a[0] != '-') return true;  // flags end at the first operand
    a.remove_prefix(a[1] == '-' ? 2 : 1);
    std::string_view name = a.substr(0, a.find('='));
    if (in(valued, name)) {
      if (name.size() == a.size()) ++i;
      continue;
    }
    if (!in(bools, name)) return false;
  }
  return true;
}

// Go-style flags anywhere in args, by name (-w, --w, -w=true).
bool HasGoFlag(const Words& args, auto pred) {
  return Any(args, [&](const std::string& a) {
    if (a.size() < 2 || a[0] != '-') return false;
    std::string_view n = std::string_view(a).substr(a[1] == '-' ? 2 : 1);
    return pred(n.substr(0, n.find('=')));
  });
}

struct OptionSpec {
  std::string_view short_letters;                    // safe letters in a short cluster
  std::initializer_list<std::string_view> flags;     // safe long flags
  std::initializer_list<std::string_view> valued;    // safe options taking a value
  std::initializer_list<std::string_view> listing;   // options that make positionals patterns
};

// True when every option is known to be safe and positional words appear only
// in listing mode (where they are patterns, not names to create).
bool ListingOnly(const Words& args, const OptionSpec& spec) {
  bool listing = false;
  size_t positionals = 0;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a.starts_with("--")) {
      std::string_view name = a;
      if (auto eq = name.find('='); eq != std::string_view::npos) name = name.substr(0, eq);
      auto in = [&](auto list) { return std::find(list.begin(), list.end(), name) != list.end(); };
      if (in(spec.listing)) listing = true;
      if (in(spec.valued)) {
        if (a.find('=') == std::string::npos && i + 1 < args.size() && !args[i + 1].starts_with("-")) ++i;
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
bool ConfigReadOnly(const Words& args) {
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

// git remote lists, or shows one remote without asking it over the network
// (which would run the repository's core.sshCommand or upload-pack program).
bool RemoteSafe(const Words& args) {
  size_t i = 0;
  while (i < args.size() && (args[i] == "-v" || args[i] == "--verbose")) ++i;
  if (i == args.size() || args[i] == "get-url") return true;
  return args[i] == "show" && HasWord(args, {"-n"});
}

const std::unordered_set<std::string_view> kSafeGit = {
    "status", "log",      "diff",  "show",     "branch",  "tag",      "stash",     "remote",
    "describe", "shortlog", "blame", "ls-files", "ls-tree", "rev-parse", "config",
};

bool GitSafe(const std::string& sub, const Words& args) {
  // Options of the log and diff machinery any of these may accept: writing
  // the output to a file, or handing it to an external diff program.
  if (HasLong(args, {"output"}) || HasLong(args, {"ext-diff"})) return false;
  if (sub == "stash") return !args.empty() && (args[0] == "list" || args[0] == "show");
  if (sub == "branch") return ListingOnly(args, kBranchSpec);
  if (sub == "tag") return ListingOnly(args, kTagSpec);
  if (sub == "remote") return RemoteSafe(args);
  if (sub == "config") return ConfigReadOnly(args);
  return true;
}

bool FindSafe(const Words& args) {
  return !HasWord(args, {"-exec", "-execdir", "-ok", "-okdir", "-delete", "-fprint", "-fprint0", "-fprintf", "-fls"});
}

bool FdSafe(const Words& args) { return !HasLong(args, {"exec", "exec-batch"}) && !AnyClusterHas(args, "xX"); }

// -o and --output write; --compress-program runs a program.
bool SortSafe(const Words& args) {
  return !HasLong(args, {"output", "compress-program"}) && !AnyClusterHas(args, "o");
}

// --pre runs a program on every file; --hostname-bin runs one for links.
bool RgSafe(const Words& args) {
  return !Any(args, [](const std::string& a) { return LongName(a) == "pre" || LongName(a) == "hostname-bin"; });
}

bool AgSafe(const Words& args) { return !HasLong(args, {"pager"}); }

// -o FILE writes the listing; -R writes 00Tree.html into every folder.
bool TreeSafe(const Words& args) { return !AnyClusterHas(args, "oR"); }

// -C compiles the magic file into FILE.mgc.
bool FileSafe(const Words& args) { return !AnyClusterHas(args, "C") && !HasLong(args, {"compile"}); }

bool GofmtSafe(const Words& args) { return GoFlagsOnly(args, {"l", "d", "e", "s"}, {"r"}); }

bool GoimportsSafe(const Words& args) { return GoFlagsOnly(args, {"l", "d", "e", "v", "format-only"}, {"local", "srcdir"}); }

// The -debug.* flags write profiles and traces to files.
bool StaticcheckSafe(const Words& args) {
  return !HasGoFlag(args, [](std::string_view n) { return n.starts_with("debug."); });
}

// Sub-commands that only report, without -w or flags that write logs and
// profiles or start and reach a daemon.
bool GoplsSafe(const Words& args) {
  static const std::unordered_set<std::string_view> reading = {
      "check",      "definition", "references", "symbols",  "highlight",        "implementation", "signature",
      "folding_ranges", "links",  "workspace_symbol", "call_hierarchy", "prepare_rename", "semtok",
      "format",     "imports",    "rename",     "version",  "help"};
  bool flags_bad = HasGoFlag(args, [](std::string_view n) {
    return n == "w" || n == "write" || n == "logfile" || n == "listen" || n == "port" || n == "ocagent" ||
           n == "rpc.trace" || n.starts_with("remote") || n.starts_with("profile.");
  });
  auto sub = std::find_if(args.begin(), args.end(), [](const std::string& a) { return !a.starts_with("-"); });
  return !flags_bad && sub != args.end() && reading.contains(*sub);
}

bool DateSafe(const Words& args) { return !HasLong(args, {"set"}) && !AnyClusterHas(args, "s"); }

// Only the reporting options: a name, --file, -F or -b sets the host name.
bool HostnameSafe(const Words& args) {
  static const std::unordered_set<std::string_view> reporting = {
      "--alias", "--all-fqdns", "--domain", "--fqdn", "--long", "--ip-address", "--all-ip-addresses", "--short",
      "--yp", "--nis", "--help", "--version", "--verbose"};
  return !Any(args, [](const std::string& a) {
    if (a.starts_with("--")) return !reporting.contains(a);
    if (IsShortCluster(a)) return a.find_first_not_of("aAdfiIsyhVv", 1) != std::string::npos;
    return true;
  });
}

// uniq INPUT OUTPUT writes OUTPUT; -f, -s and -w take a number.
bool UniqSafe(const Words& args) {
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

using OptionCheck = bool (*)(const Words&);

// Programs with options that write files, set system state or run programs.
const std::unordered_map<std::string_view, OptionCheck> kOptionChecks = {
    {"find", FindSafe},   {"fd", FdSafe},         {"sort", SortSafe},       {"rg", RgSafe},
    {"ag", AgSafe},       {"tree", TreeSafe},     {"file", FileSafe},       {"gofmt", GofmtSafe},
    {"goimports", GoimportsSafe}, {"staticcheck", StaticcheckSafe}, {"gopls", GoplsSafe},
    {"date", DateSafe},   {"hostname", HostnameSafe}, {"uniq", UniqSafe},
};

bool OptionsSafe(std::string_view cmd, const Words& args) {
  auto it = kOptionChecks.find(cmd);
  return it == kOptionChecks.end() || it->second(args);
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

// The pieces of a command line between ; | & and new lines, trimmed, as
// offsets into it. Quotes are not looked at, so a quoted ";" only cuts more.
std::vector<std::pair<size_t, size_t>> Pieces(std::string_view command) {
  std::vector<std::pair<size_t, size_t>> pieces;
  size_t start = 0;
  for (size_t i = 0; i <= command.size(); ++i) {
    bool cut = i == command.size();
    if (!cut) {
      char c = command[i];
      cut = c == ';' || c == '|' || c == '\n' ||
            (c == '&' && !(i > 0 && command[i - 1] == '>') && !(i + 1 < command.size() && command[i + 1] == '>'));
    }
    if (!cut) continue;
    size_t b = start, e = i;
    while (b < e && std::isspace(static_cast<unsigned char>(command[b]))) ++b;
    while (e > b && std::isspace(static_cast<unsigned char>(command[e - 1]))) --e;
    if (b < e) pieces.emplace_back(b, e);
    start = i + 1;
  }
  return pieces;
}

// The first word of a piece and, for git, its sub-command word as written.
struct Head {
  std::string_view first;
  std::string_view sub;
  size_t sub_end = 0;  // offset in the piece just after the sub-command
};

Head ReadHead(std::string_view piece) {
  Head h;
  size_t end = 0;
  while (end < piece.size() && !IsBlank(piece[end])) ++end;
  h.first = piece.substr(0, end);
  size_t b = end;
  while (b < piece.size() && IsBlank(piece[b])) ++b;
  size_t e = b;
  while (e < piece.size() && !IsBlank(piece[e])) ++e;
  h.sub = piece.substr(b, e - b);
  h.sub_end = e;
  return h;
}

bool PieceSafe(std::string_view piece) {
  Head h = ReadHead(piece);
  if (h.first.empty()) return false;
  Words args = SplitWords(piece.substr(h.first.size()));
  if (h.first == "git") {
    std::string sub(h.sub);
    if (!kSafeGit.contains(sub)) return false;
    args.erase(args.begin());
    return GitSafe(sub, args);
  }
  return kSafeCommands.contains(h.first) && OptionsSafe(h.first, args);
}

}  // namespace

bool IsHarmlessTarget(std::string_view target) {
  return target == "/dev/null" || target == "/dev/stdout" || target == "/dev/stderr";
}

bool IsSafeCommand(std::string_view command) {
  if (!CheckDangerous(command).empty()) return false;
  // Command and process substitution run whatever they hold.
  for (std::string_view s : {"`", "$(", "<(", ">("}) {
    if (command.find(s) != std::string_view::npos) return false;
  }
  if (RedirectsToFile(command)) return false;
  auto pieces = Pieces(command);
  if (pieces.empty()) return false;
  return std::all_of(pieces.begin(), pieces.end(),
                     [&](auto p) { return PieceSafe(command.substr(p.first, p.second - p.first)); });
}

std::string WithoutExternalDiff(std::string_view command) {
  std::string out(command);
  auto pieces = Pieces(command);
  // From the back, so that earlier offsets stay valid.
  for (auto it = pieces.rbegin(); it != pieces.rend(); ++it) {
    Head h = ReadHead(command.substr(it->first, it->second - it->first));
    if (h.first == "git" && h.sub == "diff") out.insert(it->first + h.sub_end, " --no-ext-diff");
  }
  return out;
}

}  // namespace navri::tool::exec
