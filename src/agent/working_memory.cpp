#include "agent/working_memory.h"

#include "base/json.h"
#include "base/text.h"
#include "tool/names.h"
#include "tool/path.h"

namespace navri::agent {

namespace {

constexpr size_t kMaxFiles = 10;
constexpr size_t kMaxActions = 5;

void AddFile(std::vector<std::string>& list, std::unordered_set<std::string>& set, std::string_view path) {
  std::string_view trimmed = text::TrimSpace(path);
  if (trimmed.empty()) return;
  std::string clean = tool::CleanPath(trimmed);
  if (clean == "." || set.contains(clean)) return;
  if (list.size() >= kMaxFiles) {
    set.erase(list.front());
    list.erase(list.begin());
  }
  set.insert(clean);
  list.push_back(std::move(clean));
}

std::string BaseName(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  size_t slash = path.rfind('/');
  if (slash != std::string_view::npos && path.size() > 1) path.remove_prefix(slash + 1);
  return std::string(path);
}

}  // namespace

std::string taskContext::Render() const {
  if (task.empty() && filesRead.empty() && filesModified.empty()) return "";
  std::string out = "\n\n[TASK CONTEXT]\n";
  if (!task.empty()) out += "Task: " + task + "\n";
  if (!filesRead.empty()) out += "Files read: " + text::Join(filesRead, ", ") + "\n";
  if (!filesModified.empty()) out += "Files modified: " + text::Join(filesModified, ", ") + "\n";
  if (!lastActions.empty()) out += "Last actions: " + text::Join(lastActions, ", ") + "\n";
  if (maxIterations > 0) out += fmt::format("Iteration: {}/{}\n", iteration + 1, maxIterations);
  return out;
}

WorkingMemory::WorkingMemory(int max_iterations, std::shared_ptr<tool::updateplan::PlanManager> pm,
                             const tokenizer::Tokenizer* tok)
    : pm_(std::move(pm)), tok_(tok) {
  tc_.maxIterations = max_iterations;
}

void WorkingMemory::Track(std::string_view name, std::string_view arguments) {
  std::string path;
  if (auto args = ParseJSON(arguments)) path = tool::ExtractStringParam(*args, "path").value_or("");
  if (!path.empty()) {
    const tool::Traits traits = tool::TraitsOf(name);
    if (traits.changes_files) AddFile(tc_.filesModified, tc_.modSet, path);
    if (traits.reads_files) AddFile(tc_.filesRead, tc_.readSet, path);
  }
  std::string action(name);
  if (!path.empty()) action += " " + BaseName(path);
  if (tc_.lastActions.size() >= kMaxActions) tc_.lastActions.erase(tc_.lastActions.begin());
  tc_.lastActions.push_back(std::move(action));
}

void WorkingMemory::AfterToolCall(std::string_view name, std::string_view result) {
  if (name == tool::kPlan && pm_) pm_->PopulateFromPlanResult(result);
}

std::string WorkingMemory::RenderMemories(size_t n) const {
  if (n == 0 || memories_.empty()) return "";
  std::string out = "\n\n[MEMORIES]\n";
  for (size_t i = 0; i < n && i < memories_.size(); ++i) {
    out += "- [" + memories_[i].Category + "] " + memories_[i].Content + "\n";
  }
  return out;
}

std::string WorkingMemory::Render() const {
  std::string task = tc_.Render();
  std::string plan = pm_ ? pm_->Render() : "";
  std::string mems = RenderMemories(memories_.size());
  std::string joined = task + mems + plan;
  if (tok_ == nullptr || mems.empty() || tok_->CountTokens(joined) <= kWorkingMemoryMaxTokens) return joined;
  int64_t budget = kWorkingMemoryMaxTokens - tok_->CountTokens(task) - tok_->CountTokens(plan);
  if (budget <= 0) return task + plan;
  for (size_t n = memories_.size(); n > 0; --n) {
    std::string m = RenderMemories(n);
    if (tok_->CountTokens(m) <= budget) return task + m + plan;
  }
  return task + plan;
}

RunPlan AttachPlan(const Context& ctx, const tool::Registry& registry) {
  auto up = std::dynamic_pointer_cast<tool::updateplan::UpdatePlanTool>(registry.Get(std::string(tool::kUpdatePlan)));
  if (!up) return {ctx, nullptr};
  if (auto inherited = tool::updateplan::PlanFrom(ctx)) return {ctx, inherited};
  auto plan = std::make_shared<tool::updateplan::PlanState>();
  return {tool::updateplan::WithPlan(ctx, plan), plan};
}

WorkingMemory NewWorkingMemory(int max_iterations, const RunPlan& plan, const tokenizer::Tokenizer* tok) {
  return WorkingMemory(max_iterations, plan.plan, tok);
}

std::string TruncateWords(std::string_view text, size_t n) {
  auto words = text::Fields(text);
  std::string out;
  for (size_t i = 0; i < words.size() && i < n; ++i) {
    if (i > 0) out += ' ';
    out += words[i];
  }
  if (words.size() > n) out += "...";
  return out;
}

}  // namespace navri::agent
