/*
 * These tests check BuildConfig, which turns a role, a return format and two permission flags into
 * a SpawnConfig. They also check SubagentTool, built with a stub spawn function and a depth limit
 * of 3. The stub records the depth, config and task it receives and returns a fixed answer or
 * failure. This shows what the tool passes to a child and which calls never reach it.
 */
#include "tool/subagent/subagent.h"

#include <gtest/gtest.h>

#include "prompt/prompt.h"

namespace navri::tool::subagent {
namespace {

using Tools = std::vector<std::string>;

// at() throws when the role has no prompt, so every name used here must exist in prompt::Roles.
std::string Prompt(std::string_view key) { return std::string(prompt::Roles().at(std::string(key))); }

TEST(SubagentTest, BuildConfigByRole) {
  struct Case {
    std::string role;
    Tools tools;
    bool canPlan, canSpawn;
    SpawnConfig want;
  };
  // Named roles fix their own tools and plan flag and ignore the request, so explorer drops write.
  // None of the named roles passes can_spawn on. "custom" uses the thinker prompt and keeps
  // canPlan. An empty role keeps the requested tools and flags. An unknown role falls back to the
  // worker prompt and the default read-only tools.
  std::vector<Case> cases = {
      {"explorer", {"write"}, true, true, {{"read", "list", "search"}, false, false, Prompt("explorer"), 15}},
      {"coder", {}, false, false, {{"read", "list", "search", "edit", "write", "exec"}, true, false, Prompt("coder"), 30}},
      {"architect", {}, false, true, {{"read", "list", "search"}, true, false, Prompt("architect"), 20}},
      {"reviewer", {}, false, false, {{"read", "list", "search", "exec"}, false, false, Prompt("reviewer"), 15}},
      {"custom", {}, true, false, {{"read", "list", "search"}, true, false, Prompt("thinker"), 30}},
      {"", {"read", "subagent"}, false, true, {{"read", "subagent"}, false, true, Prompt("worker"), 15}},
      {"wizard", {}, false, false, {{"read", "list", "search"}, false, false, Prompt("worker"), 15}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.role);
    EXPECT_EQ(BuildConfig(c.role, "", c.tools, c.canPlan, c.canSpawn), c.want);
  }
  // A return format is appended to the role prompt under its own heading.
  EXPECT_EQ(BuildConfig("explorer", "Answer in JSON.", {}, false, false).System,
            Prompt("explorer") + "\n\n## Custom Return Format\nAnswer in JSON.");
}

struct Spawned {
  int depth = -1;
  SpawnConfig cfg;
  std::string task;
  int calls = 0;
};

// The stub captures seen by reference, so seen must outlive the returned tool. The limit is 3 and
// the log output is discarded.
std::shared_ptr<SubagentTool> Tool(Spawned& seen, navri::Result<std::string> answer = std::string("child answer")) {
  return New(
      [&seen, answer](const Context& ctx, const SpawnConfig& cfg, const std::string& task) {
        seen.depth = DepthFrom(ctx);
        seen.cfg = cfg;
        seen.task = task;
        ++seen.calls;
        return answer;
      },
      3, log::Discard());
}

TEST(SubagentTest, RunsChildWithTaskTextAndDeeperContext) {
  Spawned seen;
  auto t = Tool(seen);
  // The parent runs at depth 1, so the child must see depth 2. The context is put before the task,
  // each under a heading.
  auto r = t->Execute(WithDepth(Context::Background(), 1),
                      R"({"task":"find the bug","context":"see main.cpp","role":"custom","can_spawn":true})");
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, Ok("child answer"));
  EXPECT_EQ(seen.depth, 2);
  EXPECT_EQ(seen.task, "## Context\nsee main.cpp\n\n## Task\nfind the bug");
  EXPECT_TRUE(seen.cfg.CanSpawn);

  // One level below the limit the child may not spawn any more.
  ASSERT_TRUE(t->Execute(WithDepth(Context::Background(), 2), R"({"task":"t","can_spawn":true})"));
  EXPECT_EQ(seen.depth, 3);
  EXPECT_FALSE(seen.cfg.CanSpawn);
  EXPECT_EQ(seen.task, "## Task\nt");
}

TEST(SubagentTest, FailuresAreResults) {
  Spawned seen;
  struct Case {
    int depth;
    std::string args;
    std::string want;
  };
  // Every case fails before spawning: bad JSON, a wrong type, a missing task, or a depth already
  // at the limit. The zero call count below confirms this.
  std::vector<Case> cases = {
      {0, "not json", "invalid parameters"},
      {0, R"({"task":5})", "invalid parameters"},
      {0, R"({"context":"x"})", "task is required"},
      {3, R"({"task":"t"})", "subagent depth limit reached (3/3). Solve this directly instead of delegating."},
  };
  auto t = Tool(seen);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    auto r = t->Execute(WithDepth(Context::Background(), c.depth), c.args);
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->IsError);
    EXPECT_TRUE(r->Content.starts_with(c.want)) << r->Content;
  }
  EXPECT_EQ(seen.calls, 0);

  // A failed child becomes an error Result carrying the elapsed time. Both endings are accepted
  // because a very short run may print as ms or as 0s.
  auto failing = Tool(seen, Fail(Error("iteration limit reached")));
  auto r = failing->Execute(Context::Background(), R"({"task":"t"})");
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->IsError);
  EXPECT_TRUE(r->Content.starts_with("subagent failed after ")) << r->Content;
  EXPECT_TRUE(r->Content.ends_with("ms: iteration limit reached") || r->Content.ends_with("0s: iteration limit reached"))
      << r->Content;
}

TEST(SubagentTest, FlagsAndLabel) {
  Spawned seen;
  auto t = Tool(seen);
  EXPECT_TRUE(t->IsReadOnly());
  EXPECT_FALSE(t->NeedsConfirm("{}"));
  // A 61-character task is shown as 57 characters followed by "...".
  EXPECT_EQ(t->FormatCall(R"({"task":")" + std::string(61, 'a') + R"("})"), "subagent " + std::string(57, 'a') + "...");
  EXPECT_TRUE(IsValidJSON(t->Parameters()));
}

}  // namespace
}  // namespace navri::tool::subagent
