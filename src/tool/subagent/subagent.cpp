/*
 * Implements the subagent tool, which hands a task to a child agent through an injected spawn
 * function. Execute parses the arguments and reads the nesting depth from the context, refusing
 * once it reaches max_depth_. BuildConfig turns the role, or the custom settings, into a
 * SpawnConfig: tools, planning and spawning flags, an iteration cap and a system prompt from
 * prompt::Roles. The child runs with the depth raised by one in its context, and its answer or
 * error is logged with the elapsed time and returned.
 */
#include "tool/subagent/subagent.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/text.h"
#include "prompt/prompt.h"
#include "tool/args.h"

namespace navri::tool::subagent {

namespace {

constexpr std::string_view kDepthKey = "navri.subagent.depth";

// The tools a custom subagent gets when the tools argument is empty.
const std::vector<std::string> kDefaultTools = {std::string(kRead), std::string(kList), std::string(kSearch)};

// Falls back to the worker prompt for an unknown key. If that is missing too, the system prompt is
// empty, and a custom return format would be its only text.
std::string RolePrompt(std::string_view key) {
  const auto& roles = prompt::Roles();
  auto it = roles.find(key);
  if (it == roles.end()) it = roles.find("worker");
  return it == roles.end() ? std::string() : std::string(it->second);
}

// A linear search over the predefined roles. "custom", an empty name or any unknown name gives
// nullptr, which selects the custom path in BuildConfig.
const Role* FindRole(std::string_view name) {
  for (const auto& r : Roles()) {
    if (r.Name == name) return &r;
  }
  return nullptr;
}

constexpr std::string_view kDescription =
    "Spawn a specialized subagent with filtered tools and its own context window. Use it for tasks that need "
    "many file reads (keeps the reads out of your own context), for independent sub-problems of a larger task "
    "(map-reduce: split, delegate, combine the answers), and for analysing a specific area, module or package in depth. Prefer a "
    "predefined role (explorer, coder, architect, reviewer) over custom. Do not use it for tasks that one or two "
    "tool calls can solve.";

}  // namespace

const std::vector<Role>& Roles() {
  // Fields follow Role's order: name, tools, prompt key, iteration cap, can plan, can spawn. So
  // coder and architect may plan, and none of the four may spawn. The static is built once on
  // first call, and the reference stays valid for the program's life.
  static const std::vector<Role> roles = {
      {"explorer", {std::string(kRead), std::string(kList), std::string(kSearch)}, "explorer", 15, false, false},
      {"coder",
       {std::string(kRead), std::string(kList), std::string(kSearch), std::string(kEdit), std::string(kWrite),
        std::string(kExec)},
       "coder",
       30,
       true,
       false},
      {"architect", {std::string(kRead), std::string(kList), std::string(kSearch)}, "architect", 20, true, false},
      {"reviewer", {std::string(kRead), std::string(kList), std::string(kSearch), std::string(kExec)}, "reviewer", 15, false,
       false},
  };
  return roles;
}

// A context without the key, such as the top-level agent's, counts as depth 0.
int DepthFrom(const Context& ctx) { return ctx.ValueAs<int>(std::string(kDepthKey)).value_or(0); }

Context WithDepth(const Context& ctx, int depth) { return WithValue(ctx, std::string(kDepthKey), depth); }

SpawnConfig BuildConfig(std::string_view role, std::string_view return_format, const std::vector<std::string>& tools,
                        bool can_plan, bool can_spawn) {
  SpawnConfig cfg;
  // A predefined role ignores the tools, can_plan and can_spawn arguments; only return_format
  // still applies to it.
  if (const Role* r = FindRole(role)) {
    cfg.Tools = r->Tools;
    cfg.CanPlan = r->CanPlan;
    cfg.CanSpawn = r->CanSpawn;
    cfg.MaxIter = r->MaxIter;
    cfg.System = RolePrompt(r->System);
  } else {
    // Custom settings: a planning subagent gets 30 iterations and the thinker prompt, any other
    // gets 15 and the worker prompt. An empty tools list gives read, list and search.
    cfg.Tools = tools.empty() ? kDefaultTools : tools;
    cfg.CanPlan = can_plan;
    cfg.CanSpawn = can_spawn;
    cfg.MaxIter = can_plan ? 30 : 15;
    cfg.System = RolePrompt(can_plan ? "thinker" : "worker");
  }
  // The return format goes after the role prompt under its own heading, for predefined and custom
  // roles alike.
  if (!return_format.empty()) {
    cfg.System += "\n\n## Custom Return Format\n";
    cfg.System += return_format;
  }
  return cfg;
}

SubagentTool::SubagentTool(SpawnFunc spawn, int max_depth, log::Logger logger)
    : spawn_(std::move(spawn)), max_depth_(max_depth), logger_(std::move(logger)) {}

std::string SubagentTool::Description() const { return std::string(kDescription); }

std::string SubagentTool::Parameters() const {
  return R"({"type":"object","properties":{)"
         R"("task":{"type":"string","description":"Clear, self-contained description of what the subagent should accomplish. Include all necessary context — the subagent has NO access to parent conversation."},)"
         R"("context":{"type":"string","description":"Relevant context from the parent conversation: file paths, decisions, constraints."},)"
         R"("role":{"type":"string","enum":["explorer","coder","architect","reviewer","custom"],"description":"Predefined role that sets the tools, system prompt and behaviour: explorer investigates code (read-only), coder implements changes and verifies them, architect analyses design (read-only), reviewer reviews code quality (read-only plus exec), custom is configured by hand through tools, can_plan and can_spawn. Default: custom."},)"
         R"("return_format":{"type":"string","description":"Custom instructions for the subagent's return format. Appended to the system prompt. Use when the default role format doesn't match your needs."},)"
         R"("tools":{"type":"array","items":{"type":"string"},"description":"Tool names available to the subagent. Only used when role=custom; ignored for predefined roles. Default: read, list, search."},)"
         R"("can_plan":{"type":"boolean","description":"Whether the subagent can plan. Only used when role=custom. Default: false."},)"
         R"("can_spawn":{"type":"boolean","description":"Whether the subagent can spawn sub-subagents. Only used when role=custom. Default: false."})"
         R"(},"required":["task"]})";
}

std::string SubagentTool::FormatCall(std::string_view arguments) const {
  return FormatCallLabel(kSubagent, arguments, "task", 60);
}

navri::Result<Result> SubagentTool::Execute(const Context& ctx, std::string_view arguments) {
  auto parsed = Args::Parse(arguments);
  if (!parsed) return InvalidParams(parsed.error());
  Args& args = *parsed;
  std::string task = args.String("task");
  std::string context = args.String("context");
  std::string role = args.String("role");
  std::string return_format = args.String("return_format");
  std::vector<std::string> tools = args.Strings("tools");
  bool can_plan = args.Bool("can_plan");
  bool can_spawn = args.Bool("can_spawn");
  if (args.Err()) return InvalidParams(args.Err());
  if (task.empty()) return ErrorResult("task is required");

  int depth = DepthFrom(ctx);
  // The refusal is an error result for the model, naming the depth and the limit and telling it to
  // do the work itself.
  if (depth >= max_depth_) {
    logger_.Warn("subagent: depth limit reached",
                 {{"depth", depth}, {"max_depth", max_depth_}, {"task", text::CutBytes(task, 100)}});
    return ErrorResult(fmt::format("subagent depth limit reached ({}/{}). Solve this directly instead of delegating.",
                                   depth, max_depth_));
  }
  // With max_depth 2, a call made at depth 1 starts a child at depth 2. That child would be
  // refused if it tried to spawn, so it is not given spawning.
  if (depth == max_depth_ - 1) can_spawn = false;

  SpawnConfig cfg = BuildConfig(role, return_format, tools, can_plan, can_spawn);
  std::string message;
  // The child's message is an optional Context section followed by the Task section.
  if (!context.empty()) message = "## Context\n" + context + "\n\n";
  message += "## Task\n" + task;

  logger_.Info("subagent: starting", {{"depth", depth},
                                      {"role", role},
                                      {"task", text::CutBytes(task, 150)},
                                      {"tools", text::Join(cfg.Tools, ",")},
                                      {"can_plan", cfg.CanPlan},
                                      {"can_spawn", cfg.CanSpawn},
                                      {"max_iter", cfg.MaxIter},
                                      {"message_len", message.size()}});
  auto start = Clock::now();
  // The child context carries depth + 1, which is how the check above limits nesting across
  // levels.
  auto answer = spawn_(WithDepth(ctx, depth + 1), cfg, message);
  // The elapsed time is rounded to whole milliseconds for the logs and the error text.
  auto elapsed = std::chrono::round<std::chrono::milliseconds>(Clock::now() - start);
  if (!answer) {
    logger_.Error("subagent: failed", {{"elapsed", elapsed}, {"depth", depth}, {"error", answer.error()}});
    // A spawn failure becomes an error result that includes the time spent, not a Fail of Execute.
    return ErrorResult(fmt::format("subagent failed after {}: {}", text::FormatDuration(elapsed), answer.error()));
  }
  logger_.Info("subagent: completed", {{"elapsed", elapsed},
                                       {"depth", depth},
                                       {"result_len", answer->size()},
                                       {"result_preview", text::CutBytes(*answer, 200)}});
  return Ok(std::move(*answer));
}

std::shared_ptr<SubagentTool> New(SpawnFunc spawn, int max_depth, log::Logger logger) {
  return std::make_shared<SubagentTool>(std::move(spawn), max_depth, std::move(logger));
}

}  // namespace navri::tool::subagent
