#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "log/log.h"
#include "tool/names.h"
#include "tool/tool.h"

namespace navri::tool::subagent {

// What a sub-agent is started with.
struct SpawnConfig {
  std::vector<std::string> Tools;
  bool CanPlan = false;
  bool CanSpawn = false;
  std::string System;
  int MaxIter = 0;

  bool operator==(const SpawnConfig&) const = default;
};

// Starts a sub-agent on a task and returns its final answer.
using SpawnFunc = std::function<navri::Result<std::string>(const Context& ctx, const SpawnConfig& cfg, const std::string& task)>;

struct Role {
  std::string Name;
  std::vector<std::string> Tools;
  std::string System;  // key in the role prompt table
  int MaxIter = 0;
  bool CanPlan = false;
  bool CanSpawn = false;
};

// The predefined roles; any other role value means a custom configuration.
const std::vector<Role>& Roles();

// The nesting depth carried by the context (0 for the top-level agent).
int DepthFrom(const Context& ctx);
Context WithDepth(const Context& ctx, int depth);

SpawnConfig BuildConfig(std::string_view role, std::string_view return_format, const std::vector<std::string>& tools,
                        bool can_plan, bool can_spawn);

// "subagent": hands a self-contained task to a child agent with its own empty
// memory, a subset of the tools and a role prompt; the child's final answer
// is the result.
class SubagentTool : public Tool {
 public:
  SubagentTool(SpawnFunc spawn, int max_depth, log::Logger logger);

  std::string Description() const override;
  navri::Result<Result> Execute(const Context& ctx, std::string_view arguments) override;
  std::string FormatCall(std::string_view arguments) const override;
  bool IsReadOnly() const override { return true; }
  std::string Name() const override { return std::string(kSubagent); }
  std::string Parameters() const override;

 private:
  SpawnFunc spawn_;
  int max_depth_;
  log::Logger logger_;
};

std::shared_ptr<SubagentTool> New(SpawnFunc spawn, int max_depth, log::Logger logger);

}  // namespace navri::tool::subagent
