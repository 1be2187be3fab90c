#include "bootstrap/bootstrap.h"
#include "mcp/config.h"
#include "prompt/prompt.h"
#include "provider/factory/factory.h"

namespace navri::bootstrap {

Result<Config> WiringConfig(const config::Config& s, const log::Logger& logger) {
  const config::LLM& llm = s.LLM;
  auto layout = agent::ParsePromptLayout(llm.PromptLayout);
  if (!layout) return Fail(layout.error());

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
  if (s.Agent.MaxIterations > 0) c.AgentCfg.MaxIterations = static_cast<int>(s.Agent.MaxIterations);
  c.MemoryCfg = DefaultStoreConfig(llm.ContextSize);
  if (s.Agent.SafetyMarginPct > 0) c.MemoryCfg.SafetyMarginPct = static_cast<int>(s.Agent.SafetyMarginPct);
  c.ProjectDir = s.ProjectDir;
  c.EmbeddingModel = llm.EmbeddingModel;
  c.EmbeddingProvider = llm.EmbeddingProvider;
  c.EmbeddingBaseURL = llm.EmbeddingBaseURL.empty() ? llm.BaseURL : llm.EmbeddingBaseURL;
  c.EmbeddingAPIKey = llm.WithholdEmbeddingKey ? std::string() : llm.APIKey;
  c.EmbeddingDim = static_cast<int>(llm.EmbeddingDim);
  if (!llm.WithholdEmbeddingKey) c.ExtraHeaders = llm.ExtraHeaders;
  return c;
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

Result<Wiring> Start(const Context& ctx, const config::Config& settings, const log::Logger& logger) {
  auto cfg = WiringConfig(settings, logger);
  if (!cfg) return Fail(cfg.error());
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
