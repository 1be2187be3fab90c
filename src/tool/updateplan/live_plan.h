#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

// The live plan that the model keeps with "update_plan" and that every
// request of a run shows in its system text.
namespace navri::tool::updateplan {

// "pending", "in_progress", "completed" or "cancelled"; other values are
// kept as written and shown like pending.
using StepStatus = std::string;
inline constexpr std::string_view kPending = "pending";
inline constexpr std::string_view kInProgress = "in_progress";
inline constexpr std::string_view kCompleted = "completed";
inline constexpr std::string_view kCancelled = "cancelled";

struct PlanStep {
  std::string ID;
  std::string Description;
  StepStatus Status;
  std::string Result;

  bool operator==(const PlanStep&) const = default;
};

struct LivePlan {
  std::string Goal;
  std::vector<PlanStep> Steps;
  std::string Notes;
  std::chrono::system_clock::time_point Updated;

  bool IsEmpty() const { return Goal.empty() && Steps.empty() && Notes.empty(); }
};

// The plan section of the system text; empty for an empty plan.
std::string Render(const LivePlan& plan);

// The steps of a planner reply: every line that starts with "Step N:" or
// "Шаг N." (any case) becomes a pending step "s<k>", k counting the matching
// lines from 1; a line with nothing after its marker uses up its k.
std::vector<PlanStep> ParsePlanSteps(std::string_view text);

}  // namespace navri::tool::updateplan
