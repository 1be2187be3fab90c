#include "service/run_events.h"

namespace navri::service {

namespace {

thread_local const handler::RunEvents* current = nullptr;

}  // namespace

void ForwardRunEvents(agent::Agent& agent, std::shared_ptr<tool::Registry> tools) {
  agent.SetOnToken([](const provider::ChatDelta& d) {
    if (current != nullptr && current->OnDelta) current->OnDelta(d);
  });
  agent.SetOnToolCall([tools](const std::string& name, const std::string& arguments) {
    if (current == nullptr || !current->OnToolCall) return;
    tool::ToolPtr t = tools ? tools->Get(name) : nullptr;
    current->OnToolCall({name, arguments, t ? t->FormatCall(arguments) : name});
  });
  agent.SetOnToolResult([](const std::string& name, const tool::Result& result, Duration elapsed) {
    if (current == nullptr || !current->OnToolResult) return;
    current->OnToolResult({name, result.IsError, elapsed, result.Content});
  });
  agent.SetOnUsage([](const provider::Usage& u) {
    if (current != nullptr && current->OnUsage) current->OnUsage(u);
  });
}

Result<std::string> RunWithEvents(agent::Agent& agent, const Context& ctx, memory::Memory& mem,
                                  std::string_view message, const handler::RunEvents* events) {
  struct Scope {
    const handler::RunEvents* saved = current;
    explicit Scope(const handler::RunEvents* e) { current = e; }
    ~Scope() { current = saved; }
  } scope(events);
  return agent.Run(ctx, mem, message);
}

}  // namespace navri::service
