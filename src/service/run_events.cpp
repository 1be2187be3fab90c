/*
 * Forwards what an agent run reports (deltas, proposed and finished tool calls, usage) to the
 * optional callbacks of one request's RunEvents. RunWithEvents makes a fresh observer per run; it
 * keeps only a pointer to events.
 */
#include "service/run_events.h"

namespace navri::service {

RunEventsObserver::RunEventsObserver(const handler::RunEvents* events, tool::ApprovalPolicy policy)
    : events_(events), policy_(std::move(policy)) {
  // Asking is forced to nobody whatever the caller passed; Approval returns a copy of this policy.
  policy_.asking = tool::Asking::kNobody;
}

void RunEventsObserver::Delta(const provider::ChatDelta& delta) {
  if (events_ != nullptr && events_->OnDelta) events_->OnDelta(delta);
}

void RunEventsObserver::ToolProposed(const agent::ToolCallView& call) {
  // Each forward is skipped when events is null or that callback is empty.
  if (events_ == nullptr || !events_->OnToolCall) return;
  events_->OnToolCall({call.Name, call.Arguments, call.Label, call.Preview});
}

void RunEventsObserver::ToolFinished(const agent::ToolCallView& call, const agent::ToolOutcome& outcome) {
  if (events_ == nullptr || !events_->OnToolResult) return;
  // Any status other than kOk is reported as an error; the status name is copied into an owned
  // string.
  events_->OnToolResult({.Name = call.Name,
                         .IsError = outcome.Status != agent::ToolStatus::kOk,
                         .Elapsed = outcome.Elapsed,
                         .Content = outcome.Content,
                         .Status = std::string(agent::StatusName(outcome.Status))});
}

void RunEventsObserver::Usage(const provider::Usage& usage) {
  if (events_ != nullptr && events_->OnUsage) events_->OnUsage(usage);
}

Result<std::string> RunWithEvents(agent::Agent& agent, const Context& ctx, memory::Memory& mem,
                                  std::string_view message, const handler::RunEvents* events,
                                  const tool::ApprovalPolicy& policy) {
  RunEventsObserver observer(events, policy);
  return agent.Run(ctx, mem, message, observer);
}

}  // namespace navri::service
