// The approval policy with the real tools: what runs, what asks and what is
// refused, for the chat (someone to ask) and `navri run` (nobody to ask)
// through the one rule both use.

#include <filesystem>

#include <gtest/gtest.h>

#include "base/json.h"
#include "support/temp_dir.h"
#include "tool/approval.h"
#include "tool/edit/edit.h"
#include "tool/exec/exec.h"
#include "tool/names.h"
#include "tool/read/read.h"
#include "tool/write/write.h"

namespace navri::tool {
namespace {

using D = Decision;

TEST(ApprovalTest, PolicyTableForChatAndRun) {
  testing::TempDir project, elsewhere;
  project.Write("a.txt", "one\n");
  std::filesystem::create_directory(project.Path(".git"));
  std::filesystem::create_symlink(elsewhere.path(), project.Path("out"));
  const ToolPtr write = write::New(), edit = edit::New(), exec = exec::New(), read = read::New();
  auto path_args = [](const std::string& p) { return DumpJSON(Json{{"path", p}, {"content", "x"}}); };
  auto cmd = [](const std::string& c) { return DumpJSON(Json{{"command", c}}); };
  struct Case {
    ToolPtr tool;
    std::string args;
    Approve approve;
    D chat, run;
    std::string why;  // a part of the reason given; "" for an ordinary question
  };
  const Case cases[] = {
      {write, path_args(project.Path("a.txt")), Approve::kNone, D::kAsk, D::kRefuse, ""},
      {write, path_args(project.Path("a.txt")), Approve::kEdits, D::kRun, D::kRun, ""},
      {write, path_args(project.Path("new/b.txt")), Approve::kAll, D::kRun, D::kRun, ""},
      {edit, path_args(project.Path("a.txt")), Approve::kEdits, D::kRun, D::kRun, ""},
      // Edits of this project only: the repository's programs, navri's settings and other folders always ask.
      {write, path_args(project.Path(".git/config")), Approve::kAll, D::kAsk, D::kRefuse, ".git/"},
      {edit, path_args(project.Path(".git/hooks/pre-commit")), Approve::kEdits, D::kAsk, D::kRefuse, ".git/"},
      {write, path_args(project.Path(".navri/mcp.json")), Approve::kEdits, D::kAsk, D::kRefuse, ".navri/"},
      {write, path_args(project.Path("sub/../../x")), Approve::kAll, D::kAsk, D::kRefuse, "outside the project"},
      {write, path_args(elsewhere.Path("b.txt")), Approve::kAll, D::kAsk, D::kRefuse, "outside the project"},
      {write, path_args(project.Path("out/b.txt")), Approve::kEdits, D::kAsk, D::kRefuse, "outside the project"},
      // Commands: harmless ones never ask, the rest only --approve all (or "allow all") runs.
      {exec, cmd("ls -la"), Approve::kNone, D::kRun, D::kRun, ""},
      {exec, cmd("rm -f junk.txt"), Approve::kNone, D::kAsk, D::kRefuse, ""},
      {exec, cmd("rm -f junk.txt"), Approve::kEdits, D::kAsk, D::kRefuse, ""},
      {exec, cmd("rm -f junk.txt"), Approve::kAll, D::kRun, D::kRun, ""},
      {read, path_args(elsewhere.Path("b.txt")), Approve::kNone, D::kRun, D::kRun, ""},
  };
  for (const auto& c : cases) {
    const std::string name = c.tool->Name();
    SCOPED_TRACE(name + " " + c.args + " approve " + std::to_string(static_cast<int>(c.approve)));
    const Verdict chat = Decide(*c.tool, name, c.args, {c.approve, Asking::kCanAsk, project.path()});
    const Verdict run = Decide(*c.tool, name, c.args, {c.approve, Asking::kNobody, project.path()});
    EXPECT_EQ(chat.decision, c.chat);
    EXPECT_EQ(run.decision, c.run);
    if (!c.why.empty()) {
      EXPECT_NE(chat.reason.find(c.why), std::string::npos) << chat.reason;
      EXPECT_NE(run.reason.find(c.why), std::string::npos) << run.reason;
    } else {
      EXPECT_EQ(chat.reason, "");
    }
    if (run.decision == D::kRefuse && c.why.empty()) {
      EXPECT_EQ(run.reason, "this run may not do that without approval (--approve)");
    }
  }
}

TEST(ApprovalTest, ParseApprove) {
  EXPECT_EQ(ParseApprove("edits").value(), Approve::kEdits);
  auto bad = ParseApprove("some");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "expected none, edits or all, got \"some\"");
}

}  // namespace
}  // namespace navri::tool
