#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/context.h"
#include "tool/names.h"
#include "tool/tool.h"
#include "tool/updateplan/live_plan.h"

namespace navri::tool::updateplan {

// What the agent's working memory needs from the holder of the live plan.
class PlanManager {
 public:
  virtual ~PlanManager() = default;
  // Fills an empty plan from the step lines of a planner reply; a plan the
  // model set itself is never overwritten.
  virtual void PopulateFromPlanResult(std::string_view plan_text) = 0;
  // The plan section; empty when there is no plan.
  virtual std::string Render() const = 0;
  virtual void Reset() = 0;
};

// The live plan of one conversation behind its lock. The agent task and a
// sub-agent's task may work on the same one, in turn.
class PlanState : public PlanManager {
 public:
  void PopulateFromPlanResult(std::string_view plan_text) override;
  std::string Render() const override;
  void Reset() override;

  // Applies an "update_plan" call: non-empty parts replace, empty ones keep
  // what is there, so a plan can be changed but not cleared. Returns the
  // number of completed steps and of all steps afterwards.
  std::pair<size_t, size_t> Update(std::string goal, std::vector<PlanStep> steps, std::string notes);
  LivePlan Snapshot() const;

 private:
  mutable std::mutex mu_;
  LivePlan plan_;
};

using PlanPtr = std::shared_ptr<PlanState>;

// A run carries the live plan of its conversation in its Context, so that
// concurrent runs never share one and a sub-agent (whose Context derives
// from its parent's tool call) works on its parent's plan.
Context WithPlan(const Context& ctx, PlanPtr plan);
// The plan carried by ctx, or nullptr.
PlanPtr PlanFrom(const Context& ctx);

// "update_plan": changes the live plan. A call works on the plan its Context
// carries; outside any run, on a plan of the tool's own.
class UpdatePlanTool : public Tool {
 public:
  std::string Description() const override;
  navri::Result<Result> Execute(const Context& ctx, std::string_view arguments) override;
  std::string FormatCall(std::string_view arguments) const override;
  bool IsReadOnly() const override { return false; }
  std::string Name() const override { return std::string(kUpdatePlan); }
  std::string Parameters() const override;

  // The plan that a call made under ctx works on.
  PlanPtr PlanFor(const Context& ctx) const;

 private:
  PlanPtr own_ = std::make_shared<PlanState>();
};

std::shared_ptr<UpdatePlanTool> New();

}  // namespace navri::tool::updateplan
