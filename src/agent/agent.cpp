#include "agent/agent.h"

#include <ctime>
#include <unordered_map>

#include "agent/router.h"
#include "agent/working_memory.h"
#include "base/dirs.h"
#include "base/json.h"
#include "base/random.h"
#include "base/text.h"
#include "prompt/prompt.h"
#include "tool/names.h"

namespace navri::agent {

namespace {

constexpr int kPersistentMemories = 5;
constexpr int kDefaultStaleThreshold = 3;
constexpr int64_t kLowValueTokensPerCall = 20;

constexpr std::string_view kInvalidArgs =
    R"({"error": "invalid tool call: arguments were truncated (malformed JSON). Please retry with correct arguments."})";
constexpr std::string_view kDeclined = R"({"error": "user declined this action"})";
constexpr std::string_view kFinalAnswerRequest =
    "Please provide your final answer now based on everything you've gathered. Do not call any more tools — "
    "respond with text only.";

// The plan text of a "plan" result: the record's content, or the text itself.
std::string ResultContent(const std::string& result) {
  auto j = ParseJSON(result);
  if (j && j->is_object()) {
    auto it = j->find("content");
    if (it != j->end() && it->is_string()) return it->get<std::string>();
  }
  return result;
}

// A tool result record without "is_error": not an error text of the agent's
// own ("error: unknown tool", "error executing tool: ...") and not a failure.
bool IsSuccessRecord(const std::string& result) {
  auto j = ParseJSON(result);
  return j && j->is_object() && j->contains("content") && !j->contains("is_error");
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
  RunGuard(memory::Memory& mem, const RunState& run, const DebugFunc& on_debug)
      : mem_(mem), run_(run), start_(Clock::now()), debug_set_(static_cast<bool>(on_debug)) {
    if (debug_set_) mem_.SetDebug(on_debug);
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

void Agent::debug(const std::string& line) const {
  if (on_debug_) on_debug_(line);
}

Result<std::string> Agent::Run(const Context& ctx, memory::Memory& mem, std::string_view input) {
  std::string request_id = random::Hex(4).value_or("unknown");
  const RunPlan plan = AttachPlan(ctx, *tools_);
  const Context& run_ctx = plan.ctx;
  RunState run{logger_.With({{"request_id", request_id}}), NewWorkingMemory(cfg_.MaxIterations, plan, &tok_)};
  mem.Append({provider::kRoleUser, std::string(input)});
  RunGuard guard(mem, run, on_debug_);
  StartRun(run_ctx, run, input);
  Route(run_ctx, mem, run, input);

  const int threshold = cfg_.StaleRunsThreshold > 0 ? cfg_.StaleRunsThreshold : kDefaultStaleThreshold;
  for (int counter = 0;; ++counter) {
    if (counter >= cfg_.MaxIterations) {
      if (!on_iteration_limit_ || !on_iteration_limit_()) break;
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
      debug(fmt::format("loaded {} persistent memories", memories.size()));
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
  run.hint = RouteTask(ctx, *provider_, logger_, std::move(params), input, cfg_.RouterMaxTokens, kRouterTimeout, learn);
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
  if (model_) model_->SamplingParams().ApplyTo(params);
  debug(fmt::format("LLM request: max_tokens={}, messages={}, tools={}", params.MaxTokens, params.Messages.size(),
                    params.Tools.size()));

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
  if (on_usage_) on_usage_(resp->Usage);
  return resp;
}

Result<provider::ChatResponse> Agent::ChatOnce(const Context& ctx, RunState& run, const provider::ChatParams& params,
                                               Duration& elapsed) {
  const auto call_start = Clock::now();
  auto resp = provider_->ChatStream(ctx, params, [this](const provider::ChatDelta& d) {
    if (!d.Content.empty() && on_token_) on_token_(d);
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
    auto found = model::RecoverToolCalls(model_.get(), reply.Content, run.defs);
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
      run.log.Warn("invalid tool call JSON, sanitizing", {{"tool", calls[i].Name}, {"raw_args", calls[i].Arguments}});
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
      mem.Append({provider::kRoleTool, std::string(kInvalidArgs), "", {}, call.ID});
      all_cached = false;
      continue;
    }
    bool cached = false;
    std::string result = CachedOrExecute(ctx, run, call, cached);
    all_cached = all_cached && cached;
    run.wm.Track(call.Name, call.Arguments);
    if (call.Name == tool::kPlan && run.wm.PlanManager()) run.wm.AfterToolCall(call.Name, ResultContent(result));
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
  if (IsSuccessRecord(result)) run.cache.emplace(std::move(key), result);
  return result;
}

std::string Agent::TimedExecute(const Context& ctx, RunState& run, const provider::ToolCall& call) {
  const auto call_start = Clock::now();
  std::string result = ExecuteTool(ctx, run.log, call.ID, call.Name, call.Arguments);
  ++run.toolCalls;
  run.toolTotal += Clock::now() - call_start;
  return result;
}

std::string Agent::ExecuteTool(const Context& ctx, const log::Logger& log, const std::string& /*id*/,
                               const std::string& name, const std::string& arguments) {
  tool::ToolPtr t = tools_->Get(name);
  if (!t) {
    log.Warn("unknown tool", {{"name", name}});
    return "error: unknown tool " + text::Quote(name);
  }
  if (on_tool_call_) on_tool_call_(name, arguments);
  if (t->RequiresConfirm() && on_confirm_ && !on_confirm_(name, arguments)) {
    log.Info("tool declined by user", {{"tool", name}});
    return std::string(kDeclined);
  }
  log.Info("executing tool", {{"tool", name}, {"args", arguments}});
  const auto exec_start = Clock::now();
  navri::Result<tool::Result> r = Fail(ctx.Err());
  // A call is not started once the run is cancelled: the user asked to stop.
  if (!ctx.Done()) {
    try {
      r = t->Execute(ctx, arguments);
    } catch (const std::exception& e) {
      r = Fail(Errorf("{} tool threw: {}", name, e.what()));
    }
  }
  const Duration elapsed = Clock::now() - exec_start;
  if (on_tool_result_) {
    on_tool_result_(name, r ? *r : tool::ErrorResult("error executing tool: " + r.error().Message()), elapsed);
  }
  if (!r) {
    log.Error("tool execution failed", {{"tool", name}, {"elapsed", elapsed}, {"error", r.error()}});
    return "error executing tool: " + r.error().Message();
  }
  if (r->IsError) {
    log.Warn("tool returned error", {{"tool", name}, {"elapsed", elapsed}, {"content", r->Content}});
  } else {
    log.Info("tool completed", {{"tool", name}, {"elapsed", elapsed}, {"result_len", r->Content.size()}});
  }
  std::string capped = tok_.TruncateText(r->Content, ToolResultCap(cfg_));
  if (on_debug_) {
    debug(fmt::format("tool result ({}): {} tokens, {}, preview: {}", name, tok_.CountTokens(capped),
                      DurationMs(elapsed), text::CutBytes(capped, 300)));
  }
  OrderedJson record{{"content", std::move(capped)}};
  if (r->IsError) record["is_error"] = true;
  return DumpJSON(record);
}

}  // namespace navri::agent
