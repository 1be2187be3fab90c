// The interactive front end: language, debug log, provider and components,
// MCP manager, output filters, then the terminal application until the user
// quits.

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>

#include "base/curl_api.h"
#include "base/signals.h"
#include "bootstrap/bootstrap.h"
#include "cmd/navri/actions.h"
#include "locale/locale.h"
#include "mcp/config.h"
#include "mcp/manager.h"
#include "model/model.h"
#include "provider/factory/factory.h"
#include "render/filters.h"
#include "tui/app.h"
#include "tui/debug_log.h"

namespace navri::cmd {

namespace {

std::string WorkingDir() {
  std::error_code ec;
  auto p = std::filesystem::current_path(ec);
  return ec ? std::string() : p.string();
}

std::string HomeDir() {
  const char* h = std::getenv("HOME");
  return h != nullptr ? h : "";
}

}  // namespace

Result<void> Chat(const Context& ctx, const OptionValues& opts, const log::Logger&) {
  // Without a terminal there is nobody to type, answer prompts or read the
  // live area; say so instead of starting blind.
  if (!::isatty(STDIN_FILENO) || !::isatty(STDOUT_FILENO)) {
    return Fail(Error("interactive chat needs a terminal (use the serve command for the http api)"));
  }
  curlapi::Preload preload;  // loads while the rest starts; the model check follows

  locale::Set(opts.GetString("lang"));

  tui::DebugLog debugLog = tui::OpenDebugLog(tui::DebugLogPath());
  if (opts.GetBool("debug") && debugLog.err) {
    // The user asked for a log that cannot be had: say why, once, before the chat starts.
    std::string line = "  debug log off: " + debugLog.err.Message() + "\n";
    std::fputs(line.c_str(), stderr);
    std::fflush(stderr);
  }
  struct CloseFd {
    int fd;
    ~CloseFd() {
      if (fd >= 0) ::close(fd);
    }
  } closeLog{debugLog.fd};
  log::Options logOpts;
  logOpts.level = opts.GetBool("debug") ? log::kDebug : log::kInfo;
  // A refused log file leaves the null device: nothing of the log reaches the terminal.
  log::Logger logger(std::make_shared<log::TextHandler>(log::FdWriter(debugLog.fd), logOpts));

  const std::string apiKey = opts.GetString("llm-api-key");
  const std::string baseURL = opts.GetString("llm-base-url");
  const std::string modelName = opts.GetString("llm-model");
  const std::string providerName = opts.GetString("provider");
  auto headers = parseExtraHeaders(opts.GetString("extra-headers"));
  const int64_t contextSize = opts.GetInt("context-size");
  provider::httpapi::ExtraHeadersPtr headerPtr;
  if (headers) headerPtr = std::make_shared<const provider::httpapi::ExtraHeaders>(*headers);

  std::shared_ptr<provider::Provider> llm = provider::factory::New(providerName, baseURL, modelName, apiKey, headerPtr);

  agent::AgentConfig agentCfg = bootstrap::DefaultAgentConfig(contextSize);
  memory::history::StoreConfig storeCfg = bootstrap::DefaultStoreConfig(contextSize);
  if (int64_t n = opts.GetInt("max-iterations"); n > 0) agentCfg.MaxIterations = static_cast<int>(n);
  if (int64_t n = opts.GetInt("safety-margin"); n > 0) storeCfg.SafetyMarginPct = static_cast<int>(n);
  auto layout = agent::ParsePromptLayout(opts.GetString("prompt-layout"));
  if (!layout) return Fail(layout.error());
  agentCfg.PromptLayout = *layout;

  std::unique_ptr<SignalBinding> signals = SignalBinding::Bind(ctx, {SIGINT, SIGTERM});
  const std::string projectDir = WorkingDir();

  bootstrap::Config cfg;
  cfg.Logger = logger;
  cfg.Provider = llm;
  cfg.AgentCfg = agentCfg;
  cfg.MemoryCfg = storeCfg;
  cfg.ModelName = modelName;
  cfg.ProjectDir = projectDir;
  cfg.ExtraHeaders = headers;
  cfg.EmbeddingAPIKey = apiKey;
  cfg.EmbeddingBaseURL = opts.GetString("embedding-base-url").empty() ? baseURL : opts.GetString("embedding-base-url");
  cfg.EmbeddingDim = static_cast<int>(opts.GetInt("embedding-dim"));
  cfg.EmbeddingModel = opts.GetString("embedding-model");
  cfg.EmbeddingProvider = opts.GetString("embedding-provider");

  auto comps = bootstrap::Build(signals->context(), cfg);
  if (!comps) return Fail(comps.error());

  auto mcpCfg = mcp::LoadConfig(HomeDir(), projectDir);
  if (!mcpCfg) {
    logger.Warn("mcp config error", {{"error", mcpCfg.error().Message()}});
    mcpCfg = mcp::Config{};
  }
  std::unique_ptr<mcp::Manager> mcpMgr = mcp::NewManager(std::move(*mcpCfg), logger);
  if (opts.GetDuration("mcp-timeout") > Duration::zero()) mcpMgr->SetConnectTimeout(opts.GetDuration("mcp-timeout"));

  std::shared_ptr<agent::Agent> ag = comps->Agent;
  std::vector<render::Filter> filters;
  filters.push_back([](std::string_view t) { return render::NormalizeListMarkers(t); });
  if (!opts.GetBool("no-emoji-filter")) {
    filters.push_back([](std::string_view t) { return render::NeutralizeColoredEmoji(t); });
  }
  if (!opts.GetBool("no-artifact-filter")) {
    // The profile is looked up at each call, so a model switch changes what is stripped.
    filters.push_back([ag](std::string_view t) {
      model::ModelPtr m = ag->Model();
      return m ? m->StripArtifacts(t) : std::string(t);
    });
  }

  auto createProvider = [providerName, baseURL, apiKey, headerPtr](const std::string& model) {
    return std::shared_ptr<provider::Provider>(provider::factory::New(providerName, baseURL, model, apiKey, headerPtr));
  };
  auto onModelSwitch = [ag, logger](const std::string& name) {
    model::ModelPtr m = model::Match(name);
    ag->SetModel(m);
    logger.Info("model switched", {{"model", name}, {"family", m->Family()}});
  };

  auto result = tui::Run(signals->context(), comps->Tok, opts.GetBool("debug"), ag, comps->Memory, mcpMgr.get(),
                         std::move(filters), comps->Registry, llm, modelName, storeCfg.ContextSize,
                         comps->PersistentStore, createProvider, onModelSwitch);

  mcpMgr->Close();
  signals.reset();
  return result;
}

}  // namespace navri::cmd
