/*
 * These tests cover four parts of the plan tool. ParsePlanSteps turns "Step N:" lines of planner
 * text into pending steps. Render prints a plan as a [PLAN] block. UpdatePlanTool::Execute merges
 * JSON updates into a PlanState. A PlanState is found through a Context set with WithPlan, and a
 * context without one falls back to a plan owned by the tool. Updates only ever add or replace:
 * empty values leave what is there, and only Reset clears a plan.
 */
#include <gtest/gtest.h>

#include "tool/updateplan/update_plan.h"

namespace navri::tool::updateplan {
namespace {

TEST(ParsePlanStepsTest, Cases) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::pair<std::string, std::string>> want;  // id, description
  };
  // Step ids come from counting step lines, not from the number written. A blank step still uses
  // up an id, so "Step 3" becomes s3, while "ШАГ 7" as the first step becomes s1. Indented lines,
  // "Last step:" and plain numbered lists are not steps. Trailing CR is stripped.
  const Case cases[] = {
      {"mixed markers and languages",
       "Intro line\nStep 1: list(path=.) — find files\nstep 2. read(path=README.md)\nШаг 3: итог\n"
       "Last step: Analyze collected data",
       {{"s1", "list(path=.) — find files"}, {"s2", "read(path=README.md)"}, {"s3", "итог"}}},
      {"blank step uses up its number", "Step 1: a\nStep 2:   \nStep 3: c", {{"s1", "a"}, {"s3", "c"}}},
      {"upper-case Cyrillic, number not used", "ШАГ 7 : первый\n  Step 2: indented is not a step", {{"s1", "первый"}}},
      {"CRLF lines", "Step 1: a\r\nStep 2: b\r\n", {{"s1", "a"}, {"s2", "b"}}},
      {"no steps", "1. read the file\n2. edit it", {}},
  };
  // Every parsed step starts out pending with an empty result.
  for (const auto& c : cases) {
    auto got = ParsePlanSteps(c.text);
    ASSERT_EQ(got.size(), c.want.size()) << c.name;
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].ID, c.want[i].first) << c.name;
      EXPECT_EQ(got[i].Description, c.want[i].second) << c.name;
      EXPECT_EQ(got[i].Status, "pending") << c.name;
      EXPECT_EQ(got[i].Result, "") << c.name;
    }
  }
}

TEST(RenderTest, Cases) {
  struct Case {
    const char* name;
    LivePlan plan;
    std::string want;
  };
  // An empty plan renders as nothing; any other plan starts with two newlines and [PLAN].
  // completed shows [x], in_progress [>] and cancelled [-]. pending and any unknown status, like
  // "done", show [ ]. A result is added after " -- " only when it is not empty.
  const Case cases[] = {
      {"empty", {}, ""},
      {"notes only", {"", {}, "keep it small", {}}, "\n\n[PLAN]\nNotes: keep it small\n"},
      {"every marker",
       {"ship it",
        {{"a", "done", "completed", "ok"},
         {"b", "doing", "in_progress", ""},
         {"c", "dropped", "cancelled", ""},
         {"d", "later", "pending", ""},
         {"e", "odd", "done", ""}},
        "",
        {}},
       "\n\n[PLAN]\nGoal: ship it\nSteps:\n  [x] a: done -- ok\n  [>] b: doing\n  [-] c: dropped\n"
       "  [ ] d: later\n  [ ] e: odd\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(Render(c.plan), c.want) << c.name;
}

struct UpdateCase {
  const char* name;
  std::string args;
  std::string want;
  bool is_error;
};

TEST(UpdatePlanToolTest, ExecuteResults) {
  // Only the start of Content is compared. "null" arguments are accepted as an update that changes
  // nothing. The count is completed steps over all steps.
  const UpdateCase cases[] = {
      {"two steps, one completed",
       R"({"goal":"g","steps":[{"id":"1","description":"a","status":"completed","result":"r"},)"
       R"({"id":"2","description":"b","status":"pending"}]})",
       "Plan updated (1/2 completed)", false},
      {"null and blank count as no change", "null", "Plan updated (0/0 completed)", false},
      {"malformed JSON", R"({"goal": "g")", "invalid parameters: ", true},
      {"steps not an array", R"({"steps": "s1"})", "invalid parameters: \"steps\": expected array, got string", true},
      {"status of the wrong type", R"({"steps": [{"id": "1", "description": "a", "status": 3}]})",
       "invalid parameters: steps[0].status: expected string, got number", true},
      {"goal of the wrong type", R"({"goal": 1})", "invalid parameters: \"goal\": expected string, got number", true},
  };
  for (const auto& c : cases) {
    UpdatePlanTool t;
    auto r = t.Execute(Context::Background(), c.args);
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(r->IsError, c.is_error) << c.name;
    EXPECT_EQ(r->Content.substr(0, c.want.size()), c.want) << c.name << ": " << r->Content;
    // Each case uses a fresh tool, so an empty plan after an error shows that a rejected call
    // stored nothing.
    if (c.is_error) {
      EXPECT_TRUE(t.PlanFor(Context::Background())->Snapshot().IsEmpty()) << c.name;
    }
  }
}

TEST(UpdatePlanToolTest, UpdatesExtendButNeverClear) {
  UpdatePlanTool t;
  auto ctx = Context::Background();
  ASSERT_TRUE(t.Execute(ctx, R"({"goal":"first","notes":"n1"})"));
  ASSERT_TRUE(t.Execute(ctx, R"({"steps":[{"id":"s1","description":"a","status":"in_progress"}]})"));
  // Empty goal, steps and notes mean no change, so the earlier values remain.
  auto r = t.Execute(ctx, R"({"goal":"","steps":[],"notes":""})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Content, "Plan updated (0/1 completed)");
  LivePlan p = t.PlanFor(ctx)->Snapshot();
  EXPECT_EQ(p.Goal, "first");
  EXPECT_EQ(p.Notes, "n1");
  ASSERT_EQ(p.Steps.size(), 1u);
  // Any accepted update sets the timestamp, so it is no longer the zero time point.
  EXPECT_NE(p.Updated, std::chrono::system_clock::time_point{});
  // A non-empty steps list replaces the old list as a whole. The status "done" is stored as given
  // even though Render treats it as pending.
  ASSERT_TRUE(t.Execute(ctx, R"({"goal":"second","steps":[{"id":"x","description":"b","status":"done"}]})"));
  p = t.PlanFor(ctx)->Snapshot();
  EXPECT_EQ(p.Goal, "second");
  ASSERT_EQ(p.Steps.size(), 1u);
  EXPECT_EQ(p.Steps[0].Status, "done");
}

TEST(PlanStateTest, PopulateNeverOverwritesAPlanTheModelSet) {
  const std::string planner = "Step 1: list(path=.)\nStep 2: read(path=go.mod)\n";
  PlanState fresh;
  // Planner text fills an empty plan with pending steps.
  fresh.PopulateFromPlanResult(planner);
  EXPECT_EQ(fresh.Render(), "\n\n[PLAN]\nSteps:\n  [ ] s1: list(path=.)\n  [ ] s2: read(path=go.mod)\n");
  // A plan that already has steps is not overwritten.
  fresh.PopulateFromPlanResult("Step 1: other");  // already has steps
  EXPECT_EQ(fresh.Snapshot().Steps[0].Description, "list(path=.)");

  PlanState with_goal;
  with_goal.Update("goal set by the model", {}, "");
  // A goal set by the model also blocks filling the steps from planner text.
  with_goal.PopulateFromPlanResult(planner);
  EXPECT_TRUE(with_goal.Snapshot().Steps.empty());

  PlanState no_steps;
  // Text with no step lines leaves the plan empty.
  no_steps.PopulateFromPlanResult("nothing that looks like a step");
  EXPECT_TRUE(no_steps.Snapshot().IsEmpty());

  // Reset clears the timestamp as well, so Render gives an empty string again.
  fresh.Reset();
  EXPECT_TRUE(fresh.Snapshot().IsEmpty());
  EXPECT_EQ(fresh.Snapshot().Updated, std::chrono::system_clock::time_point{});
  EXPECT_EQ(fresh.Render(), "");
}

TEST(UpdatePlanToolTest, CallsWorkOnThePlanTheirContextCarries) {
  UpdatePlanTool t;
  auto a = std::make_shared<PlanState>();
  auto b = std::make_shared<PlanState>();
  Context ca = WithPlan(Context::Background(), a);
  Context cb = WithPlan(Context::Background(), b);
  // A context derived with WithCancel keeps the plan of the context it came from, so the child's
  // notes land in plan a.
  auto [child, cancel] = WithCancel(ca);  // derived contexts (a sub-agent's) see the parent's plan
  ASSERT_TRUE(t.Execute(ca, R"({"goal":"A"})"));
  ASSERT_TRUE(t.Execute(cb, R"({"goal":"B"})"));
  ASSERT_TRUE(t.Execute(child, R"({"notes":"from child"})"));
  EXPECT_EQ(a->Snapshot().Goal, "A");
  EXPECT_EQ(a->Snapshot().Notes, "from child");
  EXPECT_EQ(b->Snapshot().Goal, "B");
  EXPECT_TRUE(b->Snapshot().Notes.empty());
  // The background context carries no plan, so PlanFor falls back to the tool's own plan, which
  // these calls never touched, while PlanFrom returns null.
  EXPECT_TRUE(t.PlanFor(Context::Background())->Snapshot().IsEmpty());
  EXPECT_EQ(PlanFrom(Context::Background()), nullptr);
}

TEST(UpdatePlanToolTest, FormatCallShowsTheGoal) {
  UpdatePlanTool t;
  EXPECT_EQ(t.FormatCall(R"({"goal":"short"})"), "update_plan short");
  // A 41-character goal is shown as 37 characters followed by "...", and no goal shows the bare
  // tool name.
  EXPECT_EQ(t.FormatCall(R"({"goal":")" + std::string(41, 'g') + "\"}"), "update_plan " + std::string(37, 'g') + "...");
  EXPECT_EQ(t.FormatCall("{}"), "update_plan");
  EXPECT_FALSE(t.IsReadOnly());
  EXPECT_FALSE(t.NeedsConfirm("{}"));
  EXPECT_TRUE(ParseJSON(t.Parameters()));
}

}  // namespace
}  // namespace navri::tool::updateplan
