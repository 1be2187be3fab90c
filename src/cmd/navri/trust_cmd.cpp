#include "cmd/navri/trust_cmd.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "base/dirs.h"
#include "base/file.h"
#include "base/text.h"
#include "trust/trust.h"

namespace navri::cmd {

struct TrustCommand::Parts {
  CLI::App* cmd = nullptr;
  std::string path;
  bool list = false;
  bool revoke = false;
};

namespace {

// The project folder of path (this folder's when empty); it must exist.
Result<std::string> RootOf(const std::string& path) {
  std::error_code ec;
  std::filesystem::path p = std::filesystem::absolute(path.empty() ? WorkingDir() : path, ec);
  if (ec || !std::filesystem::is_directory(p, ec)) return Fail(Errorf("{} is not a folder", text::Quote(path)));
  return ProjectRoot(p.lexically_normal().string());
}

std::string ListText(const std::vector<trust::Record>& records) {
  if (records.empty()) return "no folders trusted or declined\n";
  std::string out;
  for (const auto& r : records) out += fmt::format("{:<8}  {}  {}\n", r.trusted ? "trusted" : "declined", r.at, r.root);
  return out;
}

// One line from fd, without its end; nullopt at the end of input.
std::optional<std::string> ReadLine(int fd) {
  std::string line;
  char c = 0;
  for (;;) {
    ssize_t n = ::read(fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return line.empty() ? std::nullopt : std::optional(line);
    if (c == '\n') return line;
    line += c;
  }
}

// Asks on the terminal; nullopt when nobody answered (end of input).
std::optional<bool> Ask(const trust::ProjectFiles& files, const TrustAsk& how) {
  std::string question = fmt::format(
      "This folder has navri settings of its own: {}\n{}"
      "Trust it? Its settings apply and its MCP servers start. [y/N] ",
      files.root, trust::Describe(files));
  if (!file::WriteAll(how.out_fd, question)) return std::nullopt;
  auto answer = ReadLine(how.in_fd);
  if (!answer) return std::nullopt;
  std::string a = text::ToLower(text::TrimSpace(*answer));
  return a == "y" || a == "yes";
}

std::string IgnoredLine(const trust::ProjectFiles& files) {
  return fmt::format("navri: ignoring the settings of untrusted folder {} (.navri/config.json, .navri/mcp.json); "
                     "`navri trust` trusts it, --trust-project for this run only\n",
                     files.root);
}

}  // namespace

Result<bool> ProjectTrusted(const std::string& home, const std::string& root, const TrustAsk& how) {
  // The home folder's files are the user's own.
  if (root.empty() || home.empty() || root == home) return true;
  auto files = trust::Inspect(root);
  if (!files) return Fail(files.error());
  if (how.forced) return true;
  auto verdict = trust::Check(home, *files);
  if (!verdict) return Fail(verdict.error());
  switch (*verdict) {
    case trust::Verdict::kNoFiles:
    case trust::Verdict::kTrusted:
      return true;
    case trust::Verdict::kDeclined:
      if (!how.may_ask) (void)file::WriteAll(how.out_fd, IgnoredLine(*files));  // a warning that could not be shown
      return false;
    case trust::Verdict::kUnknown:
      break;
  }
  if (!how.may_ask) {
    (void)file::WriteAll(how.out_fd, IgnoredLine(*files));  // a warning that could not be shown
    return false;
  }
  auto yes = Ask(*files, how);
  if (!yes) return false;  // no answer: asked again next time
  if (auto r = trust::Remember(home, *files, *yes); !r) return Fail(r.error());
  if (!*yes) {
    (void)file::WriteAll(how.out_fd, fmt::format("Not trusted: its settings and MCP servers are ignored "
                                           "(`navri trust` to change your mind).\n"));  // best effort
  }
  return *yes;
}

TrustCommand::TrustCommand(CLI::App& app) : p_(std::make_unique<Parts>()) {
  p_->cmd = app.add_subcommand("trust", "trust a project folder: its .navri settings and MCP servers apply");
  p_->cmd->formatter(std::make_shared<CLI::Formatter>());
  p_->cmd->add_option("path", p_->path, "the project (default: this folder's)");
  p_->cmd->add_flag("--list", p_->list, "the folders trusted or declined");
  p_->cmd->add_flag("--revoke", p_->revoke, "forget the answer for the project: it is asked again");
}

TrustCommand::~TrustCommand() = default;

bool TrustCommand::Parsed() const { return p_->cmd->parsed(); }

Result<void> TrustCommand::Run(int out_fd) const {
  const std::string home = HomeDir();
  if (home.empty()) return Fail(Error("trust: HOME is not set"));
  if (p_->list) {
    auto records = trust::List(home);
    if (!records) return Fail(records.error());
    return file::WriteAll(out_fd, ListText(*records));
  }
  auto root = RootOf(p_->path);
  if (!root) return Fail(root.error());
  if (p_->revoke) {
    auto gone = trust::Revoke(home, *root);
    if (!gone) return Fail(gone.error());
    if (!*gone) return Fail(Errorf("no answer kept for {}", *root));
    return file::WriteAll(out_fd, fmt::format("revoked {}: its settings are asked about again\n", *root));
  }
  auto files = trust::Inspect(*root);
  if (!files) return Fail(files.error());
  if (auto r = trust::Remember(home, *files, true); !r) return Fail(r.error());
  std::string out = fmt::format("trusted {}\n{}", files->root, trust::Describe(*files));
  if (files->paths.empty()) out += "  (no .navri/config.json or .navri/mcp.json yet: asked again when one appears)\n";
  return file::WriteAll(out_fd, out);
}

}  // namespace navri::cmd
