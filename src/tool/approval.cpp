/*
 * Decides whether a tool call runs, asks the user or is refused, and parses the --approve setting.
 * For calls that change files at a path, Decide has GuardedWrite compare the resolved target with
 * the resolved project folder. A non-empty reason from that check forces a question whatever was
 * approved.
 */
#include "tool/approval.h"

#include <filesystem>
#include <system_error>

#include "base/dirs.h"
#include "base/json.h"
#include "base/text.h"
#include "tool/names.h"
#include "tool/path.h"
#include "tool/tool.h"

namespace navri::tool {

namespace {

namespace fs = std::filesystem;

// The path with every link that exists resolved, so a link inside the project
// that points out of it counts as outside.
fs::path Resolved(const std::string& abs) {
  // weakly_canonical resolves links along the part of the path that exists and keeps the rest as
  // written; if it fails, the absolute path is used unchanged.
  std::error_code ec;
  fs::path p = fs::weakly_canonical(abs, ec);
  return ec ? fs::path(abs) : p;
}

// The first component of path below root, or nullopt when path is not under root.
std::optional<std::string> FirstBelow(const fs::path& path, const fs::path& root) {
  auto p = path.begin();
  // Components are compared, not characters: root /p does not hold /pq/x, while /p/.git/config
  // gives ".git" and /p itself gives "".
  for (auto r = root.begin(); r != root.end(); ++r, ++p) {
    if (r->empty()) continue;  // a trailing separator
    if (p == path.end() || *p != *r) return std::nullopt;
  }
  return p == path.end() ? std::string() : p->string();
}

std::string PathArgument(std::string_view arguments) {
  auto j = ParseJSON(arguments);
  if (!j) return "";
  return ExtractStringParam(*j, "path").value_or("");
}

}  // namespace

navri::Result<Approve> ParseApprove(std::string_view text) {
  if (text == "none") return Approve::kNone;
  if (text == "edits") return Approve::kEdits;
  if (text == "all") return Approve::kAll;
  return Fail(Errorf("expected none, edits or all, got {}", text::Quote(text)));
}

std::string GuardedWrite(std::string_view path, std::string_view project_dir) {
  auto abs = AbsPath(path);
  if (!abs) return "the path is not valid";
  // Both sides go through Resolved, so a project folder reached through a link still contains its
  // own files.
  std::string root_text = project_dir.empty() ? WorkingDir() : std::string(project_dir);
  auto root_abs = AbsPath(root_text);
  const fs::path root = Resolved(root_abs ? *root_abs : root_text);
  auto first = FirstBelow(Resolved(*abs), root);
  if (!first) return "it writes outside the project folder " + root.string();
  if (*first == ".git") return "it writes into .git/, where git finds programs to run";
  if (*first == ".navri") return "it writes into .navri/, navri's own settings";
  return "";
}

Verdict Decide(const Tool& t, std::string_view name, std::string_view arguments, const ApprovalPolicy& policy) {
  const Traits traits = TraitsOf(name);
  std::string reason;
  if (traits.changes_files && traits.path_subject) reason = GuardedWrite(PathArgument(arguments), policy.project_dir);
  // A guarded path asks whatever was approved. Otherwise a call asks only when the tool wants
  // confirmation and the policy does not cover it: kAll covers every call, kEdits only calls that
  // change files.
  const bool asks = !reason.empty() || (t.NeedsConfirm(arguments) &&
                                        !(policy.approve == Approve::kAll ||
                                          (policy.approve == Approve::kEdits && traits.changes_files)));
  if (!asks) return {Decision::kRun, ""};
  if (policy.asking == Asking::kCanAsk) return {Decision::kAsk, std::move(reason)};
  // The default text is used only when no path was guarded, so a guarded reason reaches the
  // refusal unchanged.
  if (reason.empty()) reason = "this run may not do that without approval (--approve)";
  return {Decision::kRefuse, std::move(reason)};
}

}  // namespace navri::tool
