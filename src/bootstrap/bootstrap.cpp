#include "bootstrap/bootstrap.h"

#include <filesystem>

#include "base/http_client.h"
#include "model/model.h"
#include "prompt/prompt.h"
#include "tool/ask/ask.h"
#include "tool/edit/edit.h"
#include "tool/exec/exec.h"
#include "tool/fetch/fetch.h"
#include "tool/list/list.h"
#include "tool/names.h"
#include "tool/plan/plan.h"
#include "tool/read/read.h"
#include "tool/remember/remember.h"
#include "tool/search/search.h"
#include "tool/updateplan/update_plan.h"
#include "tool/websearch/websearch.h"
#include "tool/write/write.h"

namespace navri::bootstrap {

namespace {

// Once per process: where Landlock is missing, commands run as they would
// without a sandbox, and the user should know it.
void WarnUnenforcedSandbox(const sandbox::Policy& policy, const log::Logger& logger) {
  static std::atomic<bool> warned{false};
  if (policy.mode == sandbox::Mode::kOff || sandbox::LandlockABI() > 0 || warned.exchange(true)) return;
  logger.Warn("sandbox not enforced: this kernel has no landlock, so commands run without it",
              {{"sandbox", std::string(sandbox::ModeName(policy.mode))}});
}

constexpr int kMaxSubagentDepth = 3;

int64_t PlanLimit(int64_t configured) { return configured < 1 ? 1024 : configured; }

// What the memory factory and the spawn function keep from the start.
struct Shared {
  Config cfg;
  tokenizer::Tokenizer tok;
  std::shared_ptr<ActiveModel> model;
  std::shared_ptr<embedding::Provider> embedder;
  std::weak_ptr<tool::Registry> registry;  // weak: the registry holds the subagent tool that holds us
  std::weak_ptr<agent::Agent> agent;
};

std::shared_ptr<memory::Memory> NewMemory(const Shared& s) {
  memory::history::BuilderConfig builder{.RecencyK = 3,
                                         .RelevanceTopN = 3,
                                         .RelevanceMin = 0,
                                         .CompressThreshold = 0,
                                         .EmergencyCompressTo = 0};
  // No model name: summaries go to whichever model is active when they are made.
  return memory::history::NewStore(s.cfg.MemoryCfg, s.tok, s.cfg.Logger, s.model, "", s.embedder, builder);
}

Result<std::string> Spawn(const std::shared_ptr<Shared>& s, const Context& ctx, const SpawnConfig& sc,
                          const std::string& task);

SpawnFunc MakeSpawnFunc(const std::shared_ptr<Shared>& s) {
  return [s](const Context& ctx, const SpawnConfig& sc, const std::string& task) { return Spawn(s, ctx, sc, task); };
}

Result<std::string> Spawn(const std::shared_ptr<Shared>& s, const Context& ctx, const SpawnConfig& sc,
                          const std::string& task) {
  auto top = s->registry.lock();
  auto parent = s->agent.lock();
  if (!top || !parent) return Fail(Error("components are shut down"));

  auto reg = std::make_shared<tool::Registry>();
  for (const auto& name : sc.Tools) {
    if (reg->Get(name)) continue;
    if (auto t = top->Get(name)) (void)reg->Register(t);
  }
  if (sc.CanPlan && !reg->Get(std::string(tool::kPlan))) {
    (void)reg->Register(tool::plan::New(s->model, reg, PlanLimit(s->cfg.AgentCfg.PlanMaxTokens), s->cfg.Logger));
  }
  if (sc.CanSpawn && !reg->Get(std::string(tool::kSubagent))) {
    (void)reg->Register(tool::subagent::New(MakeSpawnFunc(s), kMaxSubagentDepth, s->cfg.Logger));
  }

  agent::AgentConfig ac{.ContextSize = s->cfg.AgentCfg.ContextSize,
                        .MaxIterations = sc.MaxIter,
                        .MaxToolResultTokens = 0,
                        .StaleRunsThreshold = 3,
                        .PlanMaxTokens = 0,
                        .SystemPrompt = sc.System,
                        .DisableTaskRouting = true,
                        .RouterMaxTokens = 0};
  std::string system = sc.System.empty() ? std::string(prompt::System()) : sc.System;
  agent::Agent child(ac, s->tok, reg, s->cfg.Logger, std::move(system), s->model, s->model->Profile());
  // The user confirms a child's changes exactly as the parent's; nothing else reaches the front end.
  agent::ApprovalsOf approvals(agent::ObserverOf(ctx));
  auto mem = NewMemory(*s);
  return child.Run(ctx, *mem, task, approvals);
}

}  // namespace

agent::AgentConfig DefaultAgentConfig(int64_t context_size) {
  return agent::AgentConfig{.ContextSize = context_size > 0 ? context_size : 8192,
                            .MaxIterations = 50,
                            .MaxToolResultTokens = 0,
                            .StaleRunsThreshold = 3,
                            .PlanMaxTokens = 1024,
                            .SystemPrompt = "",
                            .DisableTaskRouting = false,
                            .RouterMaxTokens = 0};
}

memory::history::StoreConfig DefaultStoreConfig(int64_t context_size) {
  return memory::history::StoreConfig{.ContextSize = context_size > 0 ? context_size : 8192,
                                      .MaxCompletionRatio = 0.25,
                                      .SafetyMarginPct = 10,
                                      .MinCompletionTokens = 128,
                                      .EmergencyCompressTo = 50,
                                      .SummarizeMaxTokens = 768,
                                      .OverviewMaxTokens = 768,
                                      .CondenseThresholdPct = 75};
}

ProbedEmbedder::ProbedEmbedder(const Context& ctx, std::shared_ptr<embedding::Provider> inner, log::Logger logger,
                               std::string model)
    : inner_(std::move(inner)) {
  auto [probe_ctx, cancel] = WithCancel(ctx);
  cancel_.emplace(std::move(cancel));
  probe_ = std::jthread([this, probe_ctx, logger = std::move(logger), model = std::move(model)] {
    auto dim = embedding::Probe(probe_ctx, *inner_);
    if (!dim) {
      logger.Warn("embedding probe failed, falling back to keyword-only", {{"error", dim.error()}});
      state_.store(kFailed);
    } else {
      logger.Info("embedding ready", {{"model", model}, {"dim", *dim}});
      state_.store(kReady);
    }
  });
}

ProbedEmbedder::~ProbedEmbedder() {
  (*cancel_)();
  probe_.join();
}

int ProbedEmbedder::Dimensions() const { return state_.load() == kReady ? inner_->Dimensions() : 0; }

Result<std::vector<embedding::Vector>> ProbedEmbedder::Embed(const Context& ctx, std::span<const std::string> texts) {
  switch (state_.load()) {
    case kReady: return inner_->Embed(ctx, texts);
    case kFailed: return Fail("embedding probe failed");
    default: return Fail("embedding probe still running");
  }
}

bool ProbedEmbedder::WaitProbed(Duration limit) const {
  const auto deadline = Clock::now() + limit;
  while (state_.load() == kProbing) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

std::shared_ptr<embedding::Provider> BuildEmbedder(const Context& ctx, const log::Logger& logger, const Config& cfg) {
  if (cfg.EmbeddingProvider.empty() || cfg.EmbeddingProvider == "none" || cfg.EmbeddingModel.empty()) return nullptr;
  http::Headers headers;
  if (cfg.ExtraHeaders) {
    for (const auto& [k, v] : *cfg.ExtraHeaders) http::SetHeader(headers, k, v);
  }
  auto p = embedding::New(cfg.EmbeddingProvider, cfg.EmbeddingBaseURL, cfg.EmbeddingModel, cfg.EmbeddingAPIKey,
                          cfg.EmbeddingDim, headers);
  if (!p) return nullptr;
  return std::make_shared<ProbedEmbedder>(ctx, std::move(p), logger, cfg.EmbeddingModel);
}

namespace {

std::shared_ptr<ServerWindowProbe> StartWindowProbe(const Context& ctx, const Config& cfg) {
  if (cfg.ServerURL.empty()) return nullptr;
  provider::httpapi::ExtraHeadersPtr headers;
  if (cfg.ExtraHeaders) headers = std::make_shared<const provider::httpapi::ExtraHeaders>(*cfg.ExtraHeaders);
  auto server = provider::httpapi::MakeSettings(
      cfg.ServerURL, {provider::httpapi::WithAPIKey(cfg.ServerAPIKey), provider::httpapi::WithModel(cfg.ModelName),
                      provider::httpapi::WithExtraHeaders(headers)});
  return std::make_shared<ServerWindowProbe>(ctx, std::move(server), cfg.MemoryCfg.ContextSize, cfg.Logger);
}

}  // namespace

Result<Components> Build(const Context& ctx, const Config& in) {
  auto tok = tokenizer::New("o200k_base");
  if (!tok) return Fail(tok.error().Wrap("tokenizer init"));
  auto active = std::make_shared<ActiveModel>(in.ModelName, in.Provider, in.NewClient);
  // Everything built here keeps this copy of the record, not the caller's.
  auto s = std::make_shared<Shared>(Shared{.cfg = in, .tok = *tok, .model = active, .embedder = {}, .registry = {}, .agent = {}});
  auto window_probe = StartWindowProbe(ctx, in);
  if (window_probe) s->cfg.MemoryCfg.ReportedWindow = window_probe->Window();
  const Config& cfg = s->cfg;
  const log::Logger& logger = cfg.Logger;

  auto registry = std::make_shared<tool::Registry>();
  s->registry = registry;
  auto add = [&](const tool::ToolPtr& t) -> Result<void> {
    std::string name = t->Name();
    if (auto r = registry->Register(t); !r) return Fail(r.error().Wrap("register " + name + " tool"));
    return {};
  };
  for (const tool::ToolPtr& t : std::initializer_list<tool::ToolPtr>{
           tool::ask::New(), tool::read::New(), tool::edit::New(), tool::list::New(), tool::write::New(),
           tool::fetch::New(), tool::exec::New(cfg.Sandbox), tool::search::New(), tool::websearch::New(),
           tool::plan::New(active, registry, PlanLimit(cfg.AgentCfg.PlanMaxTokens), logger),
           tool::updateplan::New()}) {
    if (auto r = add(t); !r) return Fail(r.error());
  }

  std::shared_ptr<memory::persistent::Store> persistent;
  if (!cfg.ProjectDir.empty()) {
    auto path = (std::filesystem::path(cfg.ProjectDir) / ".navri" / "memory.json").string();
    auto store = memory::persistent::NewStore(path);
    if (!store) {
      logger.Warn("persistent memory unavailable", {{"error", store.error()}});
    } else {
      persistent = *store;
      if (auto r = add(tool::remember::New(persistent)); !r) return Fail(r.error());
    }
  }

  s->embedder = BuildEmbedder(ctx, logger, cfg);
  WarnUnenforcedSandbox(cfg.Sandbox, logger);
  logger.Info("model profile", {{"model", cfg.ModelName}, {"family", active->Profile()->Family()}});

  std::string system = cfg.AgentCfg.SystemPrompt.empty() ? std::string(prompt::System()) : cfg.AgentCfg.SystemPrompt;
  auto top = std::make_shared<agent::Agent>(cfg.AgentCfg, s->tok, registry, logger, std::move(system), active,
                                            active->Profile(), persistent);
  s->agent = top;
  // The agent keeps its own profile (what it strips and how it asks): it follows each switch.
  active->AddOnSwitch([weak = std::weak_ptr<agent::Agent>(top), logger](const std::string& name,
                                                                       const model::ModelPtr& profile) {
    if (auto ag = weak.lock()) ag->SetModel(profile);
    logger.Info("model switched", {{"model", name}, {"family", profile->Family()}});
  });

  if (auto r = add(tool::subagent::New(MakeSpawnFunc(s), kMaxSubagentDepth, logger)); !r) return Fail(r.error());

  return Components{.Model = active,
                    .Tok = s->tok,
                    .Registry = registry,
                    .Agent = top,
                    .Memory = NewMemory(*s),
                    .NewMemory = [s] { return NewMemory(*s); },
                    .PersistentStore = persistent,
                    .WindowProbe = std::move(window_probe)};
}

}  // namespace navri::bootstrap
