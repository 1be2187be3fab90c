#pragma once

#include <string>
#include <string_view>

#include "agent/agent.h"
#include "base/context.h"
#include "handler/handler.h"
#include "memory/memory.h"
#include "tool/approval.h"

namespace navri::service {

// One agent serves every session; each run reports to the events of the
// request that started it. Nobody can be asked: what the policy would ask
// about is refused.
class RunEventsObserver final : public agent::RunObserver {
 public:
  // events may be null (an answer that is not streamed).
  RunEventsObserver(const handler::RunEvents* events, tool::ApprovalPolicy policy);

  void Delta(const provider::ChatDelta& delta) override;
  void ToolProposed(const agent::ToolCallView& call) override;
  tool::ApprovalPolicy Approval() const override { return policy_; }
  void ToolFinished(const agent::ToolCallView& call, const agent::ToolOutcome& outcome) override;
  void Usage(const provider::Usage& usage) override;

 private:
  const handler::RunEvents* events_;
  tool::ApprovalPolicy policy_;
};

// Runs the agent with events receiving what the run reports.
Result<std::string> RunWithEvents(agent::Agent& agent, const Context& ctx, memory::Memory& mem,
                                  std::string_view message, const handler::RunEvents* events,
                                  const tool::ApprovalPolicy& policy);

}  // namespace navri::service
