#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "agent/agent.h"
#include "base/context.h"
#include "handler/handler.h"
#include "memory/memory.h"
#include "tool/tool.h"

namespace navri::service {

// One agent serves every session, and its hooks are the agent's, not a
// run's. A run reports to the events of the request that started it: the
// hooks forward to the events of the run on the calling task, which is where
// the agent calls them (model stream, tool calls and their results).
void ForwardRunEvents(agent::Agent& agent, std::shared_ptr<tool::Registry> tools);

// Runs the agent with events receiving what the run reports.
Result<std::string> RunWithEvents(agent::Agent& agent, const Context& ctx, memory::Memory& mem,
                                  std::string_view message, const handler::RunEvents* events);

}  // namespace navri::service
