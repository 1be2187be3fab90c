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
  if (name == "system" || name.empty()) return PromptLayout::kSystem;
  if (name == "tail") return PromptLayout::kTail;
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

  int iterations = 0;
  int llmCalls = 0;
  Duration llmTotal{};
  int toolCalls = 0;
  Duration toolTotal{};
  int cacheHits = 0;
  int recoveries = 0;
};

Agent::Agent(AgentConfig cfg, tokenizer::Tokenizer tok, std::shared_ptr<tool::Registry> tools, log::Logger logger,
             std::string system, std::shared_ptr<provider::Provider> provider, model::ModelPtr model,
             std::shared_ptr<memory::persistent::Store> persistStore)
    : cfg_(std::move(cfg)),
      tok_(tok),
      model_(std::move(model)),
      tools_(std::move(tools)),
      logger_(std::move(logger)),
      system_(std::move(system)),
      provider_(std::move(provider)),
      persistStore_(std::move(persistStore)) {}

void Agent::debug(const std::string& line) const {
  if (onDebug_) onDebug_(line);
}

Result<std::string> Agent::Run(const Context& ctx, memory::Memory& mem, std::string_view input) {
  std::string requestID = random::Hex(4).value_or("unknown");
  const auto start = Clock::now();
  const RunPlan plan = attachPlan(ctx, *tools_);
  const Context& runCtx = plan.ctx;
  RunState run{logger_.With({{"request_id", requestID}}), newWorkingMemory(cfg_.MaxIterations, plan, &tok_)};

  // Every way out clears the memory's debug callback and logs the summary.
  bool debugSet = false;
  struct OnExit {
    std::function<void()> fn;
    ~OnExit() { fn(); }
  } onExit{[&] {
    if (debugSet) mem.SetDebug(nullptr);
    run.log.Info("run summary", {{"total", Clock::now() - start},
                                 {"iterations", run.iterations},
                                 {"llm_calls", run.llmCalls},
                                 {"llm_total", run.llmTotal},
                                 {"tool_calls", run.toolCalls},
                                 {"tool_total", run.toolTotal},
                                 {"cache_hits", run.cacheHits},
                                 {"recoveries", run.recoveries}});
  }};

  mem.Append({provider::kRoleUser, std::string(input)});
  if (onDebug_) {
    mem.SetDebug(onDebug_);
    debugSet = true;
  }

  run.wm.SetTask(truncateWords(input, 50));
  if (persistStore_) {
    auto memories = persistStore_->Retrieve(input, kPersistentMemories);
    if (!memories.empty()) {
      debug(fmt::format("loaded {} persistent memories", memories.size()));
      run.wm.SetMemories(std::move(memories));
    }
  }
  std::string cwd = WorkingDir();
  std::string hint;
  if (!cfg_.DisableTaskRouting) hint = routeTask(runCtx, *provider_, logger_, input, cfg_.RouterMaxTokens);

  const std::string baseSystem = DateLine(std::chrono::system_clock::now()) + "Working directory: " + cwd + "\n\n" + system_;
  std::vector<provider::ToolDefinition> defs = tools_->Definitions();
  const int threshold = cfg_.StaleRunsThreshold > 0 ? cfg_.StaleRunsThreshold : kDefaultStaleThreshold;

  bool finalizing = false;
  int counter = 0;
  for (;; ++counter) {
    if (counter >= cfg_.MaxIterations) {
      if (!onIterationLimit_ || !onIterationLimit_()) break;
      run.log.Info("iteration limit extended by user", {{"at", counter}});
      counter = 0;
    }
    run.iterations = counter + 1;

    if (run.staleRuns >= threshold || run.lowValueRuns >= threshold) {
      run.log.Warn("stale loop detected, forcing finalization",
                   {{"stale_runs", run.staleRuns}, {"low_value_runs", run.lowValueRuns}});
      (void)mem.Summarize(runCtx);
      // The request travels at the end of every later request instead of
      // being stored: stored, it would open a new exchange and turn what the
      // run gathered into an older exchange, shown as one-line notes.
      finalizing = true;
      defs.clear();
      run.staleRuns = 0;
      run.lowValueRuns = 0;
      continue;
    }

    run.wm.SetIteration(counter);
    memory::ContextRequest req = IterationRequest(cfg_.PromptLayout, baseSystem, hint, run.wm.Render(), finalizing, defs);
    auto built = mem.BuildContext(runCtx, req);
    if (!built) return Fail(built.error());

    provider::ChatParams params;
    params.System = req.System;
    params.Messages = std::move(built->Messages);
    AppendTail(params.Messages, req.Tail);
    params.MaxTokens = built->MaxTokens;
    params.Tools = defs;
    if (model_) model_->SamplingParams().ApplyTo(params);
    debug(fmt::format("LLM request: max_tokens={}, messages={}, tools={}", params.MaxTokens, params.Messages.size(),
                      params.Tools.size()));

    Duration elapsed{};
    auto chat = [&]() {
      auto callStart = Clock::now();
      auto r = provider_->ChatStream(runCtx, params, [this](const provider::ChatDelta& d) {
        if (!d.Content.empty() && onToken_) onToken_(d);
      });
      elapsed = Clock::now() - callStart;
      ++run.llmCalls;
      run.llmTotal += elapsed;
      return r;
    };
    auto resp = chat();
    if (!resp) {
      if (const auto* overflow = resp.error().As<provider::ContextOverflowError>()) {
        auto rebuilt = mem.HandleOverflow(runCtx, req, *overflow);
        if (!rebuilt) return Fail(rebuilt.error().Wrap("overflow recovery"));
        params.Messages = std::move(rebuilt->Messages);
        AppendTail(params.Messages, req.Tail);
        params.MaxTokens = rebuilt->MaxTokens;
        resp = chat();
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
    if (onUsage_) onUsage_(resp->Usage);

    if (resp->ToolCalls.empty()) {
      auto found = model::RecoverToolCalls(model_.get(), resp->Content, defs);
      if (!found.Calls.empty()) {
        run.log.Info("recovered tool calls from text", {{"count", found.Calls.size()}});
        resp->ToolCalls = std::move(found.Calls);
        resp->Content = std::move(found.Text);
        ++run.recoveries;
      }
    }
    model::recovery::NormalizeToolNames(resp->ToolCalls);
    if (resp->ToolCalls.empty()) {
      mem.Append({provider::kRoleAssistant, resp->Content, resp->Reasoning});
      return resp->Content;
    }

    std::vector<provider::ToolCall> calls = resp->ToolCalls;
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
    mem.Append({provider::kRoleAssistant, resp->Content, resp->Reasoning, calls});

    auto timedExecute = [&](const provider::ToolCall& call) {
      const auto callStart = Clock::now();
      std::string r = executeTool(runCtx, run.log, call.ID, call.Name, call.Arguments);
      ++run.toolCalls;
      run.toolTotal += Clock::now() - callStart;
      return r;
    };
    int64_t resultTokens = 0;
    bool allCached = true;
    for (size_t i = 0; i < calls.size(); ++i) {
      const provider::ToolCall& call = calls[i];
      if (invalid[i]) {
        mem.Append({provider::kRoleTool, std::string(kInvalidArgs), "", {}, call.ID});
        allCached = false;
        continue;
      }
      std::string result;
      tool::ToolPtr t = tools_->Get(call.Name);
      // The user's answers to "ask" are never replayed.
      if (t && t->IsReadOnly() && call.Name != "ask") {
        std::string key = call.Name;
        key += '\0';
        key += call.Arguments;
        if (auto hit = run.cache.find(key); hit != run.cache.end()) {
          run.log.Info("tool cache hit", {{"tool", call.Name}});
          ++run.cacheHits;
          result = hit->second;
        } else {
          result = timedExecute(call);
          // A failure may pass (a file not made yet): it is not kept.
          if (IsSuccessRecord(result)) run.cache.emplace(std::move(key), result);
          allCached = false;
        }
      } else {
        result = timedExecute(call);
        run.cache.clear();
        allCached = false;
      }
      run.wm.Track(call.Name, call.Arguments);
      if (call.Name == "plan" && run.wm.planManager()) run.wm.AfterToolCall(call.Name, ResultContent(result));
      resultTokens += tok_.CountTokens(result);
      mem.Append({provider::kRoleTool, std::move(result), "", {}, call.ID});
    }
    const auto n = static_cast<int64_t>(calls.size());
    run.lowValueRuns = resultTokens < kLowValueTokensPerCall * n ? run.lowValueRuns + 1 : 0;
    run.staleRuns = allCached ? run.staleRuns + 1 : 0;
  }
  return Fail(Errorf("agent loop exceeded {} iterations", cfg_.MaxIterations));
}

std::string Agent::executeTool(const Context& ctx, const log::Logger& log, const std::string& /*id*/,
                               const std::string& name, const std::string& arguments) {
  tool::ToolPtr t = tools_->Get(name);
  if (!t) {
    log.Warn("unknown tool", {{"name", name}});
    return "error: unknown tool " + text::Quote(name);
  }
  if (onToolCall_) onToolCall_(name, arguments);
  if (t->RequiresConfirm() && onConfirm_ && !onConfirm_(name, arguments)) {
    log.Info("tool declined by user", {{"tool", name}});
    return std::string(kDeclined);
  }
  log.Info("executing tool", {{"tool", name}, {"args", arguments}});
  const auto execStart = Clock::now();
  navri::Result<tool::Result> r = Fail(ctx.Err());
  // A call is not started once the run is cancelled: the user asked to stop.
  if (!ctx.Done()) {
    try {
      r = t->Execute(ctx, arguments);
    } catch (const std::exception& e) {
      r = Fail(Errorf("{} tool threw: {}", name, e.what()));
    }
  }
  const Duration elapsed = Clock::now() - execStart;
  if (onToolResult_) {
    onToolResult_(name, r ? *r : tool::ErrorResult("error executing tool: " + r.error().Message()), elapsed);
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
  if (onDebug_) {
    debug(fmt::format("tool result ({}): {} tokens, {}, preview: {}", name, tok_.CountTokens(capped),
                      DurationMs(elapsed), text::CutBytes(capped, 300)));
  }
  OrderedJson record{{"content", std::move(capped)}};
  if (r->IsError) record["is_error"] = true;
  return DumpJSON(record);
}

}  // namespace navri::agent
