#include "agent/router.h"
#include "bootstrap/bootstrap.h"

#include <fmt/format.h>

#include "base/text.h"
#include "mcp/config.h"
#include "prompt/prompt.h"
#include "provider/factory/factory.h"

namespace navri::bootstrap {

Result<Config> WiringConfig(const config::Config& s, const log::Logger& logger) {
  const config::LLM& llm = s.LLM;
  auto layout = agent::ParsePromptLayout(llm.PromptLayout);
  if (!layout) return Fail(layout.error());
  auto routing = agent::ParseTaskRouting(s.Agent.TaskRouting);
  if (!routing) return Fail(routing.error());

  provider::httpapi::ExtraHeadersPtr headers;
  if (llm.ExtraHeaders && !llm.WithholdKey) headers = std::make_shared<const provider::httpapi::ExtraHeaders>(*llm.ExtraHeaders);
  ActiveModel::ClientFactory new_client = [provider = llm.Provider, url = llm.BaseURL,
                                           key = llm.WithholdKey ? std::string() : llm.APIKey,
                                           headers](const std::string& model) {
    return std::shared_ptr<provider::Provider>(provider::factory::New(provider, url, model, key, headers));
  };

  Config c;
  c.Logger = logger;
  c.Provider = new_client(llm.Model);
  c.NewClient = std::move(new_client);
  c.ModelName = llm.Model;
  // One context size, turned into the agent's and the memory's settings here only.
  c.AgentCfg = DefaultAgentConfig(llm.ContextSize);
  c.AgentCfg.PromptLayout = *layout;
  c.AgentCfg.DisableTaskRouting = !*routing;
  if (s.Agent.MaxIterations > 0) c.AgentCfg.MaxIterations = static_cast<int>(s.Agent.MaxIterations);
  c.MemoryCfg = DefaultStoreConfig(llm.ContextSize);
  c.MemoryCfg.Language = s.Chat.Lang;
  if (s.Agent.SafetyMarginPct > 0) c.MemoryCfg.SafetyMarginPct = static_cast<int>(s.Agent.SafetyMarginPct);
  c.ProjectDir = s.ProjectDir;
  c.EmbeddingModel = llm.EmbeddingModel;
  c.EmbeddingProvider = llm.EmbeddingProvider;
  c.EmbeddingBaseURL = llm.EmbeddingBaseURL.empty() ? llm.BaseURL : llm.EmbeddingBaseURL;
  c.EmbeddingAPIKey = llm.WithholdEmbeddingKey ? std::string() : llm.APIKey;
  c.EmbeddingDim = static_cast<int>(llm.EmbeddingDim);
  if (!llm.WithholdEmbeddingKey) c.ExtraHeaders = llm.ExtraHeaders;
  c.ServerURL = llm.BaseURL;
  c.ServerAPIKey = llm.WithholdKey ? std::string() : llm.APIKey;
  auto sandbox = SandboxPolicy(s);
  if (!sandbox) return Fail(sandbox.error());
  c.Sandbox = std::move(*sandbox);
  return c;
}

Result<sandbox::Policy> SandboxPolicy(const config::Config& s) {
  auto mode = sandbox::ParseMode(s.Sandbox);
  if (!mode) return Fail(mode.error());
  if (s.SandboxNetwork != "on" && s.SandboxNetwork != "off") {
    return Fail(Errorf("unknown sandbox-network value {} (on or off)", text::Quote(s.SandboxNetwork)));
  }
  sandbox::Policy p;
  p.mode = *mode;
  p.network = s.SandboxNetwork == "on";
  if (p.mode == sandbox::Mode::kWorkspace) p.writable = sandbox::WorkspaceFolders(s.ProjectDir, s.HomeDir);
  return p;
}

std::string SandboxInForce(const config::Config& s) {
  auto p = SandboxPolicy(s);
  if (!p) return p.error().Message();
  std::string mode(sandbox::ModeName(p->mode));
  if (p->mode == sandbox::Mode::kOff) return mode;
  int abi = sandbox::LandlockABI();
  if (abi == 0) return mode + " (not enforced: this kernel has no landlock)";
  std::string net = p->network ? "" : abi >= 4 ? ", no tcp" : ", tcp not limited (landlock abi < 4)";
  return fmt::format("{} (landlock abi {}{})", mode, abi, net);
}

std::unique_ptr<mcp::Manager> NewMCPManager(const config::Config& s, const log::Logger& logger) {
  auto cfg = mcp::LoadConfig(s.HomeDir, s.ProjectFilesIgnored ? std::string() : s.ProjectDir);
  if (!cfg) {
    logger.Warn("mcp config error", {{"error", cfg.error()}});
    cfg = mcp::Config{};
  }
  for (const std::string& w : cfg->Warnings) logger.Warn("mcp config", {{"warning", w}});
  auto manager = mcp::NewManager(std::move(*cfg), logger);
  if (s.MCPTimeout > Duration::zero()) manager->SetConnectTimeout(s.MCPTimeout);
  return manager;
}

namespace {

// The project's AGENTS.md files, after the built-in rules of the system text
// (the working memory follows at each request).
prompt::ProjectInstructions ReadInstructions(const std::string& project_dir, const log::Logger& logger,
                                             agent::AgentConfig& agent_cfg) {
  prompt::ProjectInstructions instructions = prompt::ReadProjectInstructions(project_dir);
  for (const std::string& w : instructions.warnings) logger.Warn("project instructions", {{"warning", w}});
  if (!instructions.text.empty()) {
    std::string base = agent_cfg.SystemPrompt.empty() ? std::string(prompt::System()) : agent_cfg.SystemPrompt;
    agent_cfg.SystemPrompt = base + "\n\n" + instructions.text;
  }
  return instructions;
}

}  // namespace

Result<Wiring> Start(const Context& ctx, const config::Config& settings, const log::Logger& logger,
                     const ClientWrapper& wrap) {
  auto cfg = WiringConfig(settings, logger);
  if (!cfg) return Fail(cfg.error());
  if (wrap) {
    cfg->Provider = wrap(std::move(cfg->Provider));
    if (cfg->NewClient) {
      cfg->NewClient = [wrap, make = std::move(cfg->NewClient)](const std::string& model) {
        auto client = make(model);
        return client ? wrap(std::move(client)) : client;
      };
    }
  }
  prompt::ProjectInstructions instructions =
      ReadInstructions(settings.WorkDir.empty() ? settings.ProjectDir : settings.WorkDir, logger, cfg->AgentCfg);
  auto sessions = OpenSessionStore(ctx, settings);
  if (!sessions) return Fail(sessions.error());
  auto comps = Build(ctx, *cfg);
  if (!comps) return Fail(comps.error());
  return Wiring{.Comps = std::move(*comps),
                .MCP = NewMCPManager(settings, logger),
                .Instructions = std::move(instructions),
                .Sessions = std::move(*sessions)};
}

}  // namespace navri::bootstrap
