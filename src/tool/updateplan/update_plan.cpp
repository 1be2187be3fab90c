/*
 * Holds a conversation's live plan behind a mutex and exposes it as the update_plan tool. Execute
 * decodes the call's goal, notes and steps, then picks the plan carried by the Context or falls
 * back to the tool's own. It merges the decoded parts through PlanState::Update. The agent's
 * working memory reads the same state through Render and can seed it once through
 * PopulateFromPlanResult. Each PlanState method holds mu_ for its whole body, so a reader sees
 * either the old plan or the new one, never a mix.
 */
#include "tool/updateplan/update_plan.h"

#include "tool/args.h"

namespace navri::tool::updateplan {

namespace {

// WithPlan stores the PlanPtr under this key and PlanFrom reads it back, so both must use this
// same string.
const std::string kPlanKey = "navri.tool.updateplan.plan";

// A step as the model writes it; a member of the wrong type is reported.
navri::Result<PlanStep> DecodeStep(const Json& j, size_t index) {
  // A non-object entry fails the whole call and names its position, e.g. "steps[2]: expected
  // object, got ...".
  if (!j.is_object()) return Fail(Errorf("steps[{}]: expected object, got {}", index, JsonTypeName(j)));
  PlanStep s;
  for (auto [key, field] : {std::pair<const char*, std::string*>{"id", &s.ID},
                            {"description", &s.Description},
                            {"status", &s.Status},
                            {"result", &s.Result}}) {
    auto it = j.find(key);
    // Missing and null members leave the field empty. A step without a status therefore keeps an
    // empty Status, which Render shows as pending.
    if (it == j.end() || it->is_null()) continue;
    if (!it->is_string()) {
      return Fail(Errorf("steps[{}].{}: expected string, got {}", index, key, JsonTypeName(*it)));
    }
    *field = it->get<std::string>();
  }
  return s;
}

}  // namespace

void PlanState::PopulateFromPlanResult(std::string_view plan_text) {
  std::lock_guard lock(mu_);
  // Only an entirely empty plan (no goal, no steps, no notes) is filled, so a plan with nothing
  // but a goal from the model still blocks seeding.
  if (!plan_.IsEmpty()) return;
  auto steps = ParsePlanSteps(plan_text);
  // A reply with no step lines leaves the plan untouched, including its Updated time.
  if (steps.empty()) return;
  plan_.Steps = std::move(steps);
  plan_.Updated = std::chrono::system_clock::now();
}

std::string PlanState::Render() const {
  std::lock_guard lock(mu_);
  return updateplan::Render(plan_);
}

void PlanState::Reset() {
  std::lock_guard lock(mu_);
  plan_ = LivePlan{};
}

std::pair<size_t, size_t> PlanState::Update(std::string goal, std::vector<PlanStep> steps, std::string notes) {
  std::lock_guard lock(mu_);
  // For example, Update("", {}, "x") keeps the goal and the steps and replaces only the notes.
  // Updated is stamped even when every part is empty.
  if (!goal.empty()) plan_.Goal = std::move(goal);
  if (!steps.empty()) plan_.Steps = std::move(steps);
  if (!notes.empty()) plan_.Notes = std::move(notes);
  plan_.Updated = std::chrono::system_clock::now();
  size_t done = 0;
  // The count covers the steps after the merge. A call that sends no steps still reports progress
  // on the kept ones: 2 completed out of 5 gives {2, 5}.
  for (const auto& s : plan_.Steps) done += s.Status == kCompleted ? 1 : 0;
  return {done, plan_.Steps.size()};
}

LivePlan PlanState::Snapshot() const {
  std::lock_guard lock(mu_);
  return plan_;
}

Context WithPlan(const Context& ctx, PlanPtr plan) { return WithValue(ctx, kPlanKey, std::move(plan)); }

// Returns nullptr when ctx yields no PlanPtr under kPlanKey.
PlanPtr PlanFrom(const Context& ctx) { return ctx.ValueAs<PlanPtr>(kPlanKey).value_or(nullptr); }

std::string UpdatePlanTool::Description() const {
  return "Update the working plan. Call BEFORE starting significant work, when learning new information that "
         "changes scope, and after completing steps. The plan is always visible to you in the [PLAN] section of "
         "the working context that comes with every request.";
}

std::string UpdatePlanTool::Parameters() const {
  return R"j({"type":"object","properties":{)j"
         R"j("goal":{"type":"string","description":"Main goal (set once, update if scope changes)"},)j"
         R"j("steps":{"type":"array","items":{"type":"object","properties":{)j"
         R"j("id":{"type":"string"},"description":{"type":"string"},)j"
         R"j("status":{"type":"string","enum":["pending","in_progress","completed","cancelled"]},)j"
         R"j("result":{"type":"string","description":"Brief result summary (for completed steps)"}},)j"
         R"j("required":["id","description","status"]}},)j"
         R"j("notes":{"type":"string","description":"Free-form notes, context, decisions"}}})j";
}

std::string UpdatePlanTool::FormatCall(std::string_view arguments) const {
  return FormatCallLabel(Name(), arguments, "goal", 40);
}

PlanPtr UpdatePlanTool::PlanFor(const Context& ctx) const {
  PlanPtr p = PlanFrom(ctx);
  // own_ is shared by every call on this tool instance that runs without a plan in its Context.
  return p ? p : own_;
}

navri::Result<Result> UpdatePlanTool::Execute(const Context& ctx, std::string_view arguments) {
  auto args = Args::Parse(arguments);
  if (!args) return InvalidParams(args.error());
  std::string goal = args->String("goal");
  std::string notes = args->String("notes");
  std::vector<PlanStep> steps;
  if (const Json* raw = args->Get("steps")) {
    if (!raw->is_array()) {
      // Mismatch records the error without returning, so it surfaces at the Err check below along
      // with any other argument error.
      args->Mismatch("steps", "array", *raw);
    } else {
      for (size_t i = 0; i < raw->size(); ++i) {
        auto s = DecodeStep((*raw)[i], i);
        // The first bad step aborts the call before the plan is locked, so a partly valid list
        // never replaces the existing steps.
        if (!s) return InvalidParams(s.error());
        steps.push_back(std::move(*s));
      }
    }
  }
  if (args->Err()) return InvalidParams(args->Err());
  auto [done, total] = PlanFor(ctx)->Update(std::move(goal), std::move(steps), std::move(notes));
  // Produces text such as "Plan updated (2/5 completed)" from the counts Update returns.
  return Ok(fmt::format("Plan updated ({}/{} completed)", done, total));
}

std::shared_ptr<UpdatePlanTool> New() { return std::make_shared<UpdatePlanTool>(); }

}  // namespace navri::tool::updateplan
