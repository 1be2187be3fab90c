#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "log/log.h"
#include "memory/memory.h"
#include "memory/persistent/store.h"
#include "model/model.h"
#include "provider/provider.h"
#include "tokenizer/tokenizer.h"
#include "tool/tool.h"
#include "agent/observer.h"

namespace navri::agent {

// Where the parts of a request that change at every iteration travel.
enum class PromptLayout {
  // In the system text, after the base system text (the working memory and
  // the routing hint at its end).
  kSystem,
  // After the conversation, in the last user message, so that everything
  // before it stays the same from one iteration to the next and a model
  // server can reuse what it computed for that prefix.
  kTail,
};
// "tail" (also for "") or "system".
Result<PromptLayout> ParsePromptLayout(std::string_view name);

struct AgentConfig {
  // The model's window in tokens; chooses the default cap of tool results.
  int64_t ContextSize = 0;
  // Iterations allowed before the iteration-limit hook is asked.
  int MaxIterations = 0;
  // Cap of one tool result in tokens; 0 or less: chosen from ContextSize.
  int64_t MaxToolResultTokens = 0;
  // Stale or low-value iterations in a row that force the final answer.
  int StaleRunsThreshold = 0;
  // Reply limit of the planner (the wiring gives it to the "plan" tool).
  int64_t PlanMaxTokens = 0;
  // Replaces the built-in system prompt when not empty (resolved by the wiring).
  std::string SystemPrompt;
  bool DisableTaskRouting = false;
  // Reply limit of the router; 0 or less means 256.
  int64_t RouterMaxTokens = 0;
  agent::PromptLayout PromptLayout = agent::PromptLayout::kTail;
};

// The tool-result cap for a window when no cap is configured.
int64_t ToolResultCap(const AgentConfig& cfg);

// Turns one user request into one final answer: it alternates model calls
// with tool calls until the model answers without calling a tool.
//
// A run reports to the observer it is given, and asks it what it may do;
// the agent keeps nothing of a run. Runs keep all their state to themselves,
// the live plan included (it belongs to the run's conversation and travels
// in the run's Context), so runs on different memories may go on at the
// same time. The model profile may change at any time (a /model switch);
// each run reads it once, when it starts.
class Agent {
 public:
  Agent(AgentConfig cfg, tokenizer::Tokenizer tok, std::shared_ptr<tool::Registry> tools, log::Logger logger,
        std::string system, std::shared_ptr<provider::Provider> provider, model::ModelPtr model,
        std::shared_ptr<memory::persistent::Store> persist_store = nullptr);

  // The final answer, or an error. What the run appended to mem stays when it
  // fails. observer hears the run from Started to Finished.
  Result<std::string> Run(const Context& ctx, memory::Memory& mem, std::string_view input, RunObserver& observer);
  // A run nobody watches: calls that would ask are refused.
  Result<std::string> Run(const Context& ctx, memory::Memory& mem, std::string_view input);

  void SetModel(model::ModelPtr m);
  void SetPersistentStore(std::shared_ptr<memory::persistent::Store> s) { persist_store_ = std::move(s); }

  AgentConfig Config() const { return cfg_; }
  model::ModelPtr Model() const;
  std::shared_ptr<provider::Provider> Provider() const { return provider_; }
  const tokenizer::Tokenizer& Tokenizer() const { return tok_; }

 private:
  struct RunState;
  class RunGuard;

  // The steps of one run, in the order Run takes them.
  Result<std::string> RunLoop(const Context& ctx, memory::Memory& mem, std::string_view input,
                              RunObserver& observer);
  void StartRun(const Context& ctx, RunState& run, std::string_view input);
  void Route(const Context& ctx, memory::Memory& mem, RunState& run, std::string_view input);
  void ForceFinalAnswer(const Context& ctx, memory::Memory& mem, RunState& run);
  Result<provider::ChatResponse> CallModel(const Context& ctx, memory::Memory& mem, RunState& run);
  Result<provider::ChatResponse> ChatOnce(const Context& ctx, RunState& run, const provider::ChatParams& params,
                                          Duration& elapsed);
  void RecoverToolCalls(RunState& run, provider::ChatResponse& reply) const;
  static std::vector<bool> CleanArguments(RunState& run, std::vector<provider::ToolCall>& calls);
  void RunToolCalls(const Context& ctx, memory::Memory& mem, RunState& run, const provider::ChatResponse& reply);
  std::string CachedOrExecute(const Context& ctx, RunState& run, const provider::ToolCall& call, bool& cached);
  std::string TimedExecute(const Context& ctx, RunState& run, const provider::ToolCall& call);

  std::string ExecuteTool(const Context& ctx, RunState& run, const provider::ToolCall& call);
  std::string Approved(const Context& ctx, RunState& run, tool::Tool& t, const ToolCallView& view,
                       Context& call_ctx);
  std::string Finish(RunState& run, const ToolCallView& view, const navri::Result<tool::Result>& r,
                     Duration elapsed);

  AgentConfig cfg_;
  tokenizer::Tokenizer tok_;
  mutable std::mutex model_mu_;  // guards model_
  model::ModelPtr model_;
  std::shared_ptr<tool::Registry> tools_;
  log::Logger logger_;
  std::string system_;
  std::shared_ptr<provider::Provider> provider_;
  std::shared_ptr<memory::persistent::Store> persist_store_;

};

// The first line of the system text: "Today is 2025-03-14 (Friday).\n".
std::string DateLine(std::chrono::system_clock::time_point now);

// messages with tail at their end: joined to a last user message, else as a
// user message of its own. Nothing changes for an empty tail.
void AppendTail(std::vector<provider::Message>& messages, std::string_view tail);

}  // namespace navri::agent
