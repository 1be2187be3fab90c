#include "agent/agent.h"

#include <ctime>
#include <unordered_map>

#include "agent/router.h"
#include "agent/working_memory.h"
#include "base/dirs.h"
#include "base/json.h"
#include "base/random.h"
#include "base/request_id.h"
#include "base/text.h"
#include "prompt/prompt.h"
#include "tool/names.h"
#include "tool/result_record.h"

namespace navri::agent {

namespace {

constexpr int kPersistentMemories = 5;
constexpr int kDefaultStaleThreshold = 3;
constexpr int64_t kLowValueTokensPerCall = 20;

constexpr std::string_view kInvalidArgs =
    "invalid tool call: arguments were truncated (malformed JSON). Please retry with correct arguments.";
constexpr std::string_view kDeclined = "user declined this action";
constexpr std::string_view kObserverKey = "navri.agent.observer";
// A reply may ask for this many tool calls; the rest are answered, not run.
constexpr size_t kMaxToolCallsPerReply = 64;
constexpr std::string_view kTooManyCalls =
    "not run: a reply may make at most 64 tool calls; ask for the rest in the next reply";
// The start of malformed arguments that a warning quotes.
constexpr size_t kLoggedArgs = 200;
constexpr std::string_view kFinalAnswerRequest =
    "Please provide your final answer now based on everything you've gathered. Do not call any more tools — "
    "respond with text only.";

// The observer every run without one reports to.
RunObserver& Unwatched() {
  static RunObserver quiet;
  return quiet;
}

// A window too small for any request speaks for itself; other failures of
// the recovery say where they happened.
Error RecoveryError(const Error& e) {
  return e.As<memory::WindowTooSmallError>() != nullptr ? e : e.Wrap("overflow recovery");
}

std::string DurationMs(Duration d) {
  return text::FormatDuration(std::chrono::round<std::chrono::milliseconds>(d));
}

// The system text and the tail of one request: the parts that change at
// every iteration go where the layout puts them, and the final-answer
// request, once made, always last.
memory::ContextRequest IterationRequest(PromptLayout layout, const std::string& base, const std::string& hint,
                                        const std::string& wm, bool finalizing,
                                        std::vector<provider::ToolDefinition> defs) {
  memory::ContextRequest req{.System = base, .ToolDefs = std::move(defs), .Tail = {}};
  if (layout == PromptLayout::kTail) {
    req.Tail = std::string(text::TrimSpace(hint + wm));
  } else {
    req.System += hint + wm;
  }
  if (finalizing) {
    if (!req.Tail.empty()) req.Tail += "\n\n";
    req.Tail += kFinalAnswerRequest;
  }
  return req;
}

}  // namespace

Result<PromptLayout> ParsePromptLayout(std::string_view name) {
  if (name == "tail" || name.empty()) return PromptLayout::kTail;
  if (name == "system") return PromptLayout::kSystem;
  return Fail(Errorf("unknown prompt layout {} (want system or tail)", text::Quote(name)));
}

void AppendTail(std::vector<provider::Message>& messages, std::string_view tail) {
  if (tail.empty()) return;
  if (!messages.empty() && messages.back().Role == provider::kRoleUser) {
    messages.back().Content += "\n\n";
    messages.back().Content += tail;
    return;
  }
  messages.push_back({provider::kRoleUser, std::string(tail)});
}

int64_t ToolResultCap(const AgentConfig& cfg) {
  if (cfg.MaxToolResultTokens > 0) return cfg.MaxToolResultTokens;
  if (cfg.ContextSize <= 8192) return 1024;
  if (cfg.ContextSize <= 32768) return 4096;
  return 16384;
}

std::string DateLine(std::chrono::system_clock::time_point now) {
  static constexpr const char* kWeekdays[] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                              "Thursday", "Friday", "Saturday"};
  std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  localtime_r(&t, &tm);
  return fmt::format("Today is {:04d}-{:02d}-{:02d} ({}).\n", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     kWeekdays[tm.tm_wday]);
}

// Everything one run keeps to itself.
struct Agent::RunState {
  log::Logger log;
  WorkingMemory wm;
  RunObserver& obs;
  model::ModelPtr model;  // the profile, read once when the run starts
  std::unordered_map<std::string, std::string> cache;
  int staleRuns = 0;
  int lowValueRuns = 0;

  // What every request of the run is built from.
  std::string base_system;
  std::string hint;
  std::vector<provider::ToolDefinition> defs;
  bool finalizing = false;

  int iterations = 0;
  int llmCalls = 0;
  Duration llmTotal{};
  int toolCalls = 0;
  Duration toolTotal{};
  int cacheHits = 0;
  int recoveries = 0;
};

// Every way out of a run clears the memory's debug callback and logs the summary.
class Agent::RunGuard {
 public:
  RunGuard(memory::Memory& mem, const RunState& run)
      : mem_(mem), run_(run), start_(Clock::now()), debug_set_(run.obs.WantsDebug()) {
    if (debug_set_) mem_.SetDebug([&obs = run.obs](std::string_view line) { obs.Debug(line); });
  }
  RunGuard(const RunGuard&) = delete;
  RunGuard& operator=(const RunGuard&) = delete;
  ~RunGuard() {
    if (debug_set_) mem_.SetDebug(nullptr);
    run_.log.Info("run summary", {{"total", Clock::now() - start_},
                                  {"iterations", run_.iterations},
                                  {"llm_calls", run_.llmCalls},
                                  {"llm_total", run_.llmTotal},
                                  {"tool_calls", run_.toolCalls},
                                  {"tool_total", run_.toolTotal},
                                  {"cache_hits", run_.cacheHits},
                                  {"recoveries", run_.recoveries}});
  }

 private:
  memory::Memory& mem_;
  const RunState& run_;
  Clock::time_point start_;
  bool debug_set_;
};

Agent::Agent(AgentConfig cfg, tokenizer::Tokenizer tok, std::shared_ptr<tool::Registry> tools, log::Logger logger,
             std::string system, std::shared_ptr<provider::Provider> provider, model::ModelPtr model,
             std::shared_ptr<memory::persistent::Store> persist_store)
    : cfg_(std::move(cfg)),
      tok_(tok),
      model_(std::move(model)),
      tools_(std::move(tools)),
      logger_(std::move(logger)),
      system_(std::move(system)),
      provider_(std::move(provider)),
      persist_store_(std::move(persist_store)) {}

void Agent::SetModel(model::ModelPtr m) {
  std::lock_guard lock(model_mu_);
  model_ = std::move(m);
}

model::ModelPtr Agent::Model() const {
  std::lock_guard lock(model_mu_);
  return model_;
}

RunObserver* ObserverOf(const Context& ctx) {
  return ctx.ValueAs<RunObserver*>(std::string(kObserverKey)).value_or(nullptr);
}

std::string_view StatusName(ToolStatus status) {
  switch (status) {
    case ToolStatus::kOk: return "ok";
    case ToolStatus::kError: return "error";
    case ToolStatus::kDeclined: return "declined";
    case ToolStatus::kBlocked: return "blocked";
  }
  return "error";
}

Result<std::string> Agent::Run(const Context& ctx, memory::Memory& mem, std::string_view input) {
  return Run(ctx, mem, input, Unwatched());
}

Result<std::string> Agent::Run(const Context& ctx, memory::Memory& mem, std::string_view input,
                               RunObserver& observer) {
  observer.Started(input);
  auto answer = RunLoop(ctx, mem, input, observer);
  if (answer) {
    observer.Answer(*answer);
  } else {
    observer.Failed(answer.error());
  }
  observer.Finished();
  return answer;
}

Result<std::string> Agent::RunLoop(const Context& ctx, memory::Memory& mem, std::string_view input,
                                   RunObserver& observer) {
  // The service's request id when it started the run, so one id follows it everywhere.
  std::string request_id = request_id::Of(ctx);
  if (request_id.empty()) request_id = random::Hex(4).value_or("unknown");
  const RunPlan plan = AttachPlan(ctx, *tools_);
  const Context run_ctx = WithValue(plan.ctx, std::string(kObserverKey), &observer);
  RunState run{logger_.With({{"request_id", request_id}}), NewWorkingMemory(cfg_.MaxIterations, plan, &tok_),
               observer, Model()};
  mem.Append({provider::kRoleUser, std::string(input)});
  RunGuard guard(mem, run);
  StartRun(run_ctx, run, input);
  Route(run_ctx, mem, run, input);

  const int threshold = cfg_.StaleRunsThreshold > 0 ? cfg_.StaleRunsThreshold : kDefaultStaleThreshold;
  for (int counter = 0;; ++counter) {
    if (counter >= cfg_.MaxIterations) {
      if (!run.obs.IterationLimit(cfg_.MaxIterations)) break;
      run.log.Info("iteration limit extended by user", {{"at", counter}});
      counter = 0;
    }
    run.iterations = counter + 1;
    if (run.staleRuns >= threshold || run.lowValueRuns >= threshold) {
      ForceFinalAnswer(run_ctx, mem, run);
      continue;
    }
    run.wm.SetIteration(counter);
    auto reply = CallModel(run_ctx, mem, run);
    if (!reply) return Fail(reply.error());
    RecoverToolCalls(run, *reply);
    if (reply->ToolCalls.empty()) {
      mem.Append({provider::kRoleAssistant, reply->Content, reply->Reasoning});
      return reply->Content;
    }
    RunToolCalls(run_ctx, mem, run, *reply);
  }
  return Fail(Errorf("agent loop exceeded {} iterations", cfg_.MaxIterations));
}

// The task, the remembered facts, the routing hint and the parts of every
// request that stay the same through the run.
void Agent::StartRun(const Context& /*ctx*/, RunState& run, std::string_view input) {
  run.wm.SetTask(TruncateWords(input, 50));
  if (persist_store_) {
    auto memories = persist_store_->Retrieve(input, kPersistentMemories);
    if (!memories.empty()) {
      if (run.obs.WantsDebug()) run.obs.Debug(fmt::format("loaded {} persistent memories", memories.size()));
      run.wm.SetMemories(std::move(memories));
    }
  }
  std::string cwd = WorkingDir();
  run.base_system = DateLine(std::chrono::system_clock::now()) + "Working directory: " + cwd + "\n\n" + system_;
  run.defs = tools_->Definitions();
}

// The routing hint, asked as a continuation of the run's first request: the
// same system text, tools and conversation, so that the agent's request that
// follows finds them in a server's prompt cache.
void Agent::Route(const Context& ctx, memory::Memory& mem, RunState& run, std::string_view input) {
  if (cfg_.DisableTaskRouting || IsSimpleRequest(input)) return;
  memory::ContextRequest req{.System = run.base_system, .ToolDefs = run.defs, .Tail = std::string(prompt::Router())};
  if (cfg_.PromptLayout == PromptLayout::kSystem) req.System += run.wm.Render();
  auto built = mem.BuildContext(ctx, req);
  if (!built) {
    run.log.Warn("router: no room for the classification, falling back to keywords", {{"error", built.error()}});
    run.hint = KeywordFallback(input);
    return;
  }
  provider::ChatParams params;
  params.System = req.System;
  params.Messages = std::move(built->Messages);
  params.Tools = run.defs;
  // A refusal as too long teaches the memory the server's window before the
  // agent's own request is built (and may show that nothing can fit).
  auto learn = [&](const provider::ContextOverflowError& overflow) {
    if (auto r = mem.HandleOverflow(ctx, req, overflow); !r) {
      run.log.Warn("router: the server's window", {{"error", r.error()}});
    }
  };
  run.hint = RouteTask(ctx, *provider_, run.log, std::move(params), input, cfg_.RouterMaxTokens, kRouterTimeout, learn);
}

void Agent::ForceFinalAnswer(const Context& ctx, memory::Memory& mem, RunState& run) {
  run.log.Warn("stale loop detected, forcing finalization",
               {{"stale_runs", run.staleRuns}, {"low_value_runs", run.lowValueRuns}});
  (void)mem.Summarize(ctx);
  // The request travels at the end of every later request instead of
  // being stored: stored, it would open a new exchange and turn what the
  // run gathered into an older exchange, shown as one-line notes.
  run.finalizing = true;
  run.defs.clear();
  run.staleRuns = 0;
  run.lowValueRuns = 0;
}

// One model call for the current context; when the server refuses it as too
// long, the memory rebuilds it for the server's window and the call is made
// once more.
Result<provider::ChatResponse> Agent::CallModel(const Context& ctx, memory::Memory& mem, RunState& run) {
  memory::ContextRequest req =
      IterationRequest(cfg_.PromptLayout, run.base_system, run.hint, run.wm.Render(), run.finalizing, run.defs);
  auto built = mem.BuildContext(ctx, req);
  if (!built) return Fail(built.error());

  provider::ChatParams params;
  params.System = req.System;
  params.Messages = std::move(built->Messages);
  AppendTail(params.Messages, req.Tail);
  params.MaxTokens = built->MaxTokens;
  params.Tools = run.defs;
  if (run.model) run.model->SamplingParams().ApplyTo(params);
  if (run.obs.WantsDebug()) {
    run.obs.Debug(fmt::format("LLM request: max_tokens={}, messages={}, tools={}", params.MaxTokens,
                              params.Messages.size(), params.Tools.size()));
  }

  Duration elapsed{};
  auto resp = ChatOnce(ctx, run, params, elapsed);
  if (!resp) {
    if (const auto* overflow = resp.error().As<provider::ContextOverflowError>()) {
      auto rebuilt = mem.HandleOverflow(ctx, req, *overflow);
      if (!rebuilt) return Fail(RecoveryError(rebuilt.error()));
      params.Messages = std::move(rebuilt->Messages);
      AppendTail(params.Messages, req.Tail);
      params.MaxTokens = rebuilt->MaxTokens;
      resp = ChatOnce(ctx, run, params, elapsed);
    }
  }
  if (!resp) {
    run.log.Error("llm request failed", {{"elapsed", elapsed}, {"error", resp.error()}});
    return Fail(resp.error().Wrap("provider chat"));
  }
  run.log.Info("llm response", {{"elapsed", elapsed},
                                {"stop_reason", resp->StopReason},
                                {"tool_calls", resp->ToolCalls.size()},
                                {"prompt_tokens", resp->Usage.PromptTokens},
                                {"completion_tokens", resp->Usage.CompletionTokens}});
  run.obs.Usage(resp->Usage);
  return resp;
}

Result<provider::ChatResponse> Agent::ChatOnce(const Context& ctx, RunState& run, const provider::ChatParams& params,
                                               Duration& elapsed) {
  const auto call_start = Clock::now();
  auto resp = provider_->ChatStream(ctx, params, [&obs = run.obs](const provider::ChatDelta& d) {
    if (!d.Content.empty()) obs.Delta(d);
  });
  elapsed = Clock::now() - call_start;
  ++run.llmCalls;
  run.llmTotal += elapsed;
  return resp;
}

// Tool calls the model wrote as text become real ones; names in another
// spelling become the registered ones.
void Agent::RecoverToolCalls(RunState& run, provider::ChatResponse& reply) const {
  if (reply.ToolCalls.empty()) {
    auto found = model::RecoverToolCalls(run.model.get(), reply.Content, run.defs);
    if (!found.Calls.empty()) {
      run.log.Info("recovered tool calls from text", {{"count", found.Calls.size()}});
      reply.ToolCalls = std::move(found.Calls);
      reply.Content = std::move(found.Text);
      ++run.recoveries;
    }
  }
  model::recovery::NormalizeToolNames(reply.ToolCalls);
}

// Empty or "null" arguments become "{}"; arguments that are not JSON (cut
// off mid-stream) become "{}" too and are marked, so the call is answered
// with an error instead of being run.
std::vector<bool> Agent::CleanArguments(RunState& run, std::vector<provider::ToolCall>& calls) {
  std::vector<bool> invalid(calls.size(), false);
  for (size_t i = 0; i < calls.size(); ++i) {
    std::string_view trimmed = text::TrimSpace(calls[i].Arguments);
    if (trimmed.empty() || trimmed == "null") {
      calls[i].Arguments = "{}";
    } else if (!IsValidJSON(calls[i].Arguments)) {
      run.log.Warn("invalid tool call JSON, sanitizing",
                   {{"tool", calls[i].Name}, {"raw_args", text::CutNoted(calls[i].Arguments, kLoggedArgs)}});
      calls[i].Arguments = "{}";
      invalid[i] = true;
    }
  }
  return invalid;
}

void Agent::RunToolCalls(const Context& ctx, memory::Memory& mem, RunState& run, const provider::ChatResponse& reply) {
  std::vector<provider::ToolCall> calls = reply.ToolCalls;
  const std::vector<bool> invalid = CleanArguments(run, calls);
  mem.Append({provider::kRoleAssistant, reply.Content, reply.Reasoning, calls});

  int64_t result_tokens = 0;
  bool all_cached = true;
  for (size_t i = 0; i < calls.size(); ++i) {
    const provider::ToolCall& call = calls[i];
    if (invalid[i]) {
      mem.Append({provider::kRoleTool, tool::EncodeResult(kInvalidArgs, true), "", {}, call.ID});
      all_cached = false;
      continue;
    }
    if (i >= kMaxToolCallsPerReply) {
      mem.Append({provider::kRoleTool, tool::EncodeResult(kTooManyCalls, true), "", {}, call.ID});
      all_cached = false;
      continue;
    }
    bool cached = false;
    std::string result = CachedOrExecute(ctx, run, call, cached);
    all_cached = all_cached && cached;
    run.wm.Track(call.Name, call.Arguments);
    if (call.Name == tool::kPlan && run.wm.PlanManager()) run.wm.AfterToolCall(call.Name, tool::DecodeResult(result).Content);
    result_tokens += tok_.CountTokens(result);
    mem.Append({provider::kRoleTool, std::move(result), "", {}, call.ID});
  }
  const auto n = static_cast<int64_t>(calls.size());
  run.lowValueRuns = result_tokens < kLowValueTokensPerCall * n ? run.lowValueRuns + 1 : 0;
  run.staleRuns = all_cached ? run.staleRuns + 1 : 0;
}

// A read-only call made before with the same arguments is answered from the
// run's cache; any call that may change things empties it.
std::string Agent::CachedOrExecute(const Context& ctx, RunState& run, const provider::ToolCall& call, bool& cached) {
  cached = false;
  tool::ToolPtr t = tools_->Get(call.Name);
  if (!t || !t->IsReadOnly() || !tool::TraitsOf(call.Name).replayable) {
    std::string result = TimedExecute(ctx, run, call);
    run.cache.clear();
    return result;
  }
  std::string key = call.Name;
  key += '\0';
  key += call.Arguments;
  if (auto hit = run.cache.find(key); hit != run.cache.end()) {
    run.log.Info("tool cache hit", {{"tool", call.Name}});
    ++run.cacheHits;
    cached = true;
    return hit->second;
  }
  std::string result = TimedExecute(ctx, run, call);
  // A failure may pass (a file not made yet): it is not kept.
  if (tool::ResultRecord r = tool::DecodeResult(result); r.Record && !r.IsError) run.cache.emplace(std::move(key), result);
  return result;
}

std::string Agent::TimedExecute(const Context& ctx, RunState& run, const provider::ToolCall& call) {
  const auto call_start = Clock::now();
  std::string result = ExecuteTool(ctx, run, call);
  ++run.toolCalls;
  run.toolTotal += Clock::now() - call_start;
  return result;
}

// Reports the call, asks the approval policy (and through it perhaps the
// user), runs the tool and reports how it ended. The model gets a result
// record in every case.
std::string Agent::ExecuteTool(const Context& ctx, RunState& run, const provider::ToolCall& call) {
  tool::ToolPtr t = tools_->Get(call.Name);
  if (!t) {
    run.log.Warn("unknown tool", {{"name", call.Name}});
    return tool::EncodeResult("unknown tool " + text::Quote(call.Name), true);
  }
  const ToolCallView view{.ID = call.ID,
                          .Name = call.Name,
                          .Arguments = call.Arguments,
                          .Label = t->FormatCall(call.Arguments),
                          .Preview = t->Preview(call.Arguments)};
  run.obs.ToolProposed(view);
  // A call is neither asked about nor started once the run is cancelled: the user asked to stop.
  if (ctx.Done()) return Finish(run, view, Fail(ctx.Err()), Duration::zero());
  Context call_ctx = ctx;
  if (std::string refused = Approved(ctx, run, *t, view, call_ctx); !refused.empty()) return refused;

  run.log.Info("executing tool", {{"tool", call.Name}, {"args", call.Arguments}});
  const auto exec_start = Clock::now();
  navri::Result<tool::Result> r = Fail(ctx.Err());
  if (!ctx.Done()) {
    try {
      r = t->Execute(call_ctx, call.Arguments);
    } catch (const std::exception& e) {
      r = Fail(Errorf("{} tool threw: {}", call.Name, e.what()));
    }
  }
  return Finish(run, view, r, Clock::now() - exec_start);
}

// "" when the call may run (call_ctx then says whether the user approved it);
// else the result record that tells the model it did not.
std::string Agent::Approved(const Context& ctx, RunState& run, tool::Tool& t, const ToolCallView& view,
                            Context& call_ctx) {
  const tool::Verdict verdict = tool::Decide(t, view.Name, view.Arguments, run.obs.Approval());
  if (verdict.decision == tool::Decision::kRun) return "";
  if (verdict.decision == tool::Decision::kRefuse) {
    run.log.Info("tool refused by the approval policy", {{"tool", view.Name}, {"reason", verdict.reason}});
    run.obs.ToolFinished(view, ToolOutcome{.Status = ToolStatus::kBlocked, .Elapsed = {}, .Content = verdict.reason});
    return tool::EncodeResult("refused: " + verdict.reason, true);
  }
  if (run.obs.ApprovalAsked(view, verdict.reason)) {
    call_ctx = tool::WithUserApproval(ctx);
    return "";
  }
  run.log.Info("tool declined by user", {{"tool", view.Name}});
  run.obs.ToolFinished(view, ToolOutcome{.Status = ToolStatus::kDeclined, .Elapsed = {}, .Content = ""});
  return tool::EncodeResult(kDeclined, true);
}

std::string Agent::Finish(RunState& run, const ToolCallView& view, const navri::Result<tool::Result>& r,
                          Duration elapsed) {
  const std::string& name = view.Name;
  if (!r) {
    std::string told = "error executing tool: " + r.error().Message();
    run.obs.ToolFinished(view, ToolOutcome{.Status = ToolStatus::kError, .Elapsed = elapsed, .Content = told});
    run.log.Error("tool execution failed", {{"tool", name}, {"elapsed", elapsed}, {"error", r.error()}});
    return tool::EncodeResult(told, true);
  }
  run.obs.ToolFinished(view, ToolOutcome{.Status = r->IsError ? ToolStatus::kError : ToolStatus::kOk,
                                         .Elapsed = elapsed,
                                         .Content = r->Content});
  if (r->IsError) {
    run.log.Warn("tool returned error", {{"tool", name}, {"elapsed", elapsed}, {"content", r->Content}});
  } else {
    run.log.Info("tool completed", {{"tool", name}, {"elapsed", elapsed}, {"result_len", r->Content.size()}});
  }
  std::string capped = tok_.TruncateText(r->Content, ToolResultCap(cfg_));
  if (run.obs.WantsDebug()) {
    run.obs.Debug(fmt::format("tool result ({}): {} tokens, {}, preview: {}", name, tok_.CountTokens(capped),
                              DurationMs(elapsed), text::CutBytes(capped, 300)));
  }
  return tool::EncodeResult(capped, r->IsError);
}

}  // namespace navri::agent
