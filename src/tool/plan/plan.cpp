#include "tool/plan/plan.h"

#include <ctime>

#include "base/text.h"
#include "prompt/prompt.h"
#include "tool/args.h"

namespace navri::tool::plan {

namespace {

std::string Today() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char buf[16];
  std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
  return buf;
}

}  // namespace

PlanTool::PlanTool(std::shared_ptr<provider::Provider> provider, std::shared_ptr<const Registry> registry,
                   int64_t max_tokens, log::Logger logger)
    : provider_(std::move(provider)),
      registry_(std::move(registry)),
      max_tokens_(max_tokens),
      logger_(std::move(logger)) {}

std::string PlanTool::Description() const {
  return "Break down a complex task into a step-by-step execution plan. Call BEFORE starting work when the task "
         "requires multiple steps, data analysis, or pattern detection. Not needed for simple tasks (read a file, "
         "run a command, make a single edit).";
}

std::string PlanTool::Parameters() const {
  return R"({"type":"object","properties":{"task":{"type":"string","description":"Description of the task to decompose into steps"}},"required":["task"]})";
}

std::string PlanTool::FormatCall(std::string_view arguments) const {
  return FormatCallLabel(Name(), arguments, "task", 40);
}

navri::Result<Result> PlanTool::Execute(const Context& ctx, std::string_view arguments) {
  auto args = Args::Parse(arguments);
  if (!args) return InvalidParams(args.error());
  std::string task = args->String("task");
  if (args->Err()) return InvalidParams(args->Err());
  if (task.empty()) return ErrorResult("task is required");

  std::vector<provider::ToolDefinition> defs;
  if (auto registry = registry_.lock()) defs = registry->Definitions();
  std::string tools;
  for (const auto& d : defs) {
    if (d.Name == Name()) continue;
    tools += "- " + d.Name + ": " + d.Description + "\n";
  }
  std::string user = "Today: " + Today() + "\nTask: " + task + "\n\nAvailable tools:\n" + tools;
  std::string_view system = prompt::Planner();

  logger_.Info("plan: calling LLM", {{"task", text::CutBytes(task, 100)},
                                     {"max_tokens", max_tokens_},
                                     {"system_len", system.size()},
                                     {"user_len", user.size()},
                                     {"tools_count", defs.size()}});

  provider::ChatParams params;
  params.System = std::string(system);
  params.Messages.push_back({provider::kRoleUser, std::move(user)});
  params.MaxTokens = max_tokens_;
  auto start = Clock::now();
  auto resp = provider_->Chat(ctx, params);
  auto elapsed = Clock::now() - start;
  if (!resp) {
    logger_.Error("plan: LLM call failed", {{"elapsed", elapsed}, {"error", resp.error()}});
    return ErrorResult("planning failed: " + resp.error().Message());
  }
  logger_.Info("plan: LLM response", {{"elapsed", elapsed},
                                      {"content_len", resp->Content.size()},
                                      {"reasoning_len", resp->Reasoning.size()},
                                      {"stop_reason", resp->StopReason},
                                      {"prompt_tokens", resp->Usage.PromptTokens},
                                      {"completion_tokens", resp->Usage.CompletionTokens}});

  std::string plan = resp->Content;
  if (plan.empty() && !resp->Reasoning.empty()) {
    logger_.Warn("plan: Content empty but Reasoning present, using Reasoning as plan",
                 {{"reasoning_len", resp->Reasoning.size()}});
    plan = resp->Reasoning;
  }
  if (plan.empty()) {
    logger_.Error("plan: empty result from LLM", {{"stop_reason", resp->StopReason},
                                                  {"prompt_tokens", resp->Usage.PromptTokens},
                                                  {"completion_tokens", resp->Usage.CompletionTokens}});
    return ErrorResult(fmt::format("planning produced empty result (stop_reason={}, prompt_tokens={}, "
                                   "completion_tokens={})",
                                   resp->StopReason, resp->Usage.PromptTokens, resp->Usage.CompletionTokens));
  }
  logger_.Info("plan: success", {{"plan_preview", text::CutBytes(plan, 200)}});
  return Ok("[PLAN — execute each step below as a tool call]\n\n" + plan +
            "\n\n[NOW: execute Step 1 by calling the tool directly]");
}

std::shared_ptr<PlanTool> New(std::shared_ptr<provider::Provider> provider, std::shared_ptr<const Registry> registry,
                              int64_t max_tokens, log::Logger logger) {
  return std::make_shared<PlanTool>(std::move(provider), std::move(registry), max_tokens, std::move(logger));
}

}  // namespace navri::tool::plan
