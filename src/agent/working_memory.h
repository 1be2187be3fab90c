#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "base/context.h"
#include "memory/persistent/store.h"
#include "tokenizer/tokenizer.h"
#include "tool/tool.h"
#include "tool/updateplan/update_plan.h"

namespace navri::agent {

// The working memory block stays within this many tokens by dropping memories.
inline constexpr int64_t kWorkingMemoryMaxTokens = 1500;

// What the run has done so far, shown to the model at every iteration.
struct taskContext {
  std::string task;
  std::vector<std::string> filesRead;      // oldest first, at most 10
  std::vector<std::string> filesModified;  // oldest first, at most 10
  std::vector<std::string> lastActions;    // oldest first, at most 5
  int iteration = 0;                       // counted from 0
  int maxIterations = 0;
  std::unordered_set<std::string> readSet;
  std::unordered_set<std::string> modSet;

  std::string Render() const;
};

// The block appended to the system text of every request of one run: the
// task context, the persistent memories retrieved for the request and the
// live plan, in that order.
class WorkingMemory {
 public:
  // pm is the run's live plan: a fresh one, or the plan a sub-agent shares
  // with its parent, which it must not erase.
  WorkingMemory(int max_iterations, std::shared_ptr<tool::updateplan::PlanManager> pm,
                const tokenizer::Tokenizer* tok);

  void SetTask(std::string task) { tc_.task = std::move(task); }
  void SetIteration(int n) { tc_.iteration = n; }
  void SetMemories(std::vector<memory::persistent::Memory> memories) { memories_ = std::move(memories); }

  // Records a tool call: its path among the files read or modified, and an action.
  void Track(std::string_view name, std::string_view arguments);
  // Hands the text of a "plan" result to the plan manager.
  void AfterToolCall(std::string_view name, std::string_view result);
  std::string Render() const;

  const taskContext& tc() const { return tc_; }
  tool::updateplan::PlanManager* PlanManager() const { return pm_.get(); }

 private:
  std::string RenderMemories(size_t n) const;

  taskContext tc_;
  std::shared_ptr<tool::updateplan::PlanManager> pm_;
  std::vector<memory::persistent::Memory> memories_;
  const tokenizer::Tokenizer* tok_;
};

// The live plan of a run, when the registry holds the "update_plan" tool: the
// plan ctx already carries (a sub-agent works on its parent's), else a new one
// carried from now on by the returned context. One conversation's plan is thus
// never seen by a run of another.
struct RunPlan {
  Context ctx;
  tool::updateplan::PlanPtr plan;  // nullptr without the tool
};
RunPlan AttachPlan(const Context& ctx, const tool::Registry& registry);

// The working memory of a new run, its plan manager being the run's live plan.
WorkingMemory NewWorkingMemory(int max_iterations, const RunPlan& plan, const tokenizer::Tokenizer* tok);

// The first n blank-separated words joined by single blanks, "..." appended
// when there were more.
std::string TruncateWords(std::string_view text, size_t n);

}  // namespace navri::agent
