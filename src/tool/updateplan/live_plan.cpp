/*
 * Turns a LivePlan into the text block shown to the model, and pulls numbered step lines out of
 * free planner text as pending steps. Render emits the goal, steps and notes in that fixed order.
 * ParsePlanSteps walks the text with one shared regular expression that is built on first use.
 */
#include "tool/updateplan/live_plan.h"

#include <re2/re2.h>

#include "base/text.h"

namespace navri::tool::updateplan {

namespace {

// Any status other than the three named ones, including empty or unknown values, falls through to
// the pending box.
std::string_view Marker(std::string_view status) {
  if (status == kCompleted) return "[x]";
  if (status == kInProgress) return "[>]";
  if (status == kCancelled) return "[-]";
  return "[ ]";
}

// Blanks only within the line: a step line with nothing after its colon must
// not swallow the next line as its description.
const RE2& StepPattern() {
  static const RE2 re(R"((?im)^(?:step|шаг)[ \t]+(\d+)[ \t]*[:.][ \t]*(.+))");
  return re;
}

}  // namespace

std::string Render(const LivePlan& plan) {
  if (plan.IsEmpty()) return "";
  std::string out = "\n\n[PLAN]\n";
  if (!plan.Goal.empty()) out += "Goal: " + plan.Goal + "\n";
  if (!plan.Steps.empty()) {
    out += "Steps:\n";
    for (const auto& s : plan.Steps) {
      out += "  ";
      out += Marker(s.Status);
      out += " " + s.ID + ": " + s.Description;
      if (!s.Result.empty()) out += " -- " + s.Result;
      out += "\n";
    }
  }
  if (!plan.Notes.empty()) out += "Notes: " + plan.Notes + "\n";
  return out;
}

std::vector<PlanStep> ParsePlanSteps(std::string_view text) {
  std::vector<PlanStep> steps;
  re2::StringPiece input(text.data(), text.size());
  re2::StringPiece number, description;
  int k = 0;
  // FindAndConsume moves input past each match, so lines are taken in order. k counts every match,
  // so for "Step 1: a", "Step 2:" followed only by blanks, and "Step 3: c", the steps come out as
  // s1 and s3.
  while (RE2::FindAndConsume(&input, StepPattern(), &number, &description)) {
    ++k;
    std::string_view d = navri::text::TrimSpace(std::string_view(description.data(), description.size()));
    if (d.empty()) continue;
    steps.push_back({"s" + std::to_string(k), std::string(d), std::string(kPending), ""});
  }
  return steps;
}

}  // namespace navri::tool::updateplan
