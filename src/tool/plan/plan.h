#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "log/log.h"
#include "provider/provider.h"
#include "tool/names.h"
#include "tool/tool.h"

namespace navri::tool::plan {

// "plan": asks the model, in a separate exchange with the planner prompt, for
// a numbered plan of tool calls over the tools of its registry, and frames the
// answer so that the model starts executing it.
class PlanTool : public Tool {
 public:
  PlanTool(std::shared_ptr<provider::Provider> provider, std::shared_ptr<const Registry> registry, int64_t max_tokens,
           log::Logger logger);

  std::string Description() const override;
  navri::Result<Result> Execute(const Context& ctx, std::string_view arguments) override;
  std::string FormatCall(std::string_view arguments) const override;
  bool IsReadOnly() const override { return true; }
  std::string Name() const override { return std::string(kPlan); }
  std::string Parameters() const override;

 private:
  std::shared_ptr<provider::Provider> provider_;
  // Weak: the registry holds this tool, and a sub-agent's registry must die with the sub-agent.
  std::weak_ptr<const Registry> registry_;
  int64_t max_tokens_;
  log::Logger logger_;
};

std::shared_ptr<PlanTool> New(std::shared_ptr<provider::Provider> provider, std::shared_ptr<const Registry> registry,
                              int64_t max_tokens, log::Logger logger);

}  // namespace navri::tool::plan
