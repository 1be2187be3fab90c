#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <atomic>
#include <thread>
#include <string>

#include "agent/agent.h"
#include "base/context.h"
#include "bootstrap/active_model.h"
#include "bootstrap/server_window.h"
#include "config/config.h"
#include "base/error.h"
#include "base/sandbox.h"
#include "embedding/embedding.h"
#include "log/log.h"
#include "mcp/manager.h"
#include "memory/history/store.h"
#include "memory/memory.h"
#include "memory/persistent/store.h"
#include "prompt/project_instructions.h"
#include "provider/provider.h"
#include "store/store.h"
#include "tokenizer/tokenizer.h"
#include "tool/subagent/subagent.h"
#include "tool/tool.h"

// Turns the settings into the components a front end needs: the model, the
// agent with its tools and memory, and the MCP manager.
namespace navri::bootstrap {

using SpawnConfig = tool::subagent::SpawnConfig;
using SpawnFunc = tool::subagent::SpawnFunc;
using HeaderMap = std::map<std::string, std::string>;

// The wiring record: what Build makes the components from.
struct Config {
  log::Logger Logger;
  // The client for ModelName, and how to make one for another model (may be
  // empty: the model cannot be switched). Build puts both in one ActiveModel.
  std::shared_ptr<provider::Provider> Provider;
  ActiveModel::ClientFactory NewClient;
  agent::AgentConfig AgentCfg;
  memory::history::StoreConfig MemoryCfg;
  std::string ModelName;
  std::string ProjectDir;  // empty: no persistent memory
  std::string EmbeddingModel;
  std::string EmbeddingProvider;  // "none", "openai" or "custom:<url>"
  std::string EmbeddingBaseURL;
  std::string EmbeddingAPIKey;
  int EmbeddingDim = 0;
  std::optional<HeaderMap> ExtraHeaders;
  // The model server, asked for its window at start ("" asks nothing).
  std::string ServerURL;
  std::string ServerAPIKey;
  sandbox::Policy Sandbox;  // for the commands exec runs
};

using MemoryFactory = std::function<std::shared_ptr<memory::Memory>()>;

struct Components {
  std::shared_ptr<ActiveModel> Model;
  tokenizer::Tokenizer Tok;
  std::shared_ptr<tool::Registry> Registry;
  std::shared_ptr<agent::Agent> Agent;
  std::shared_ptr<memory::Memory> Memory;
  MemoryFactory NewMemory;
  std::shared_ptr<memory::persistent::Store> PersistentStore;  // null without one
  std::shared_ptr<ServerWindowProbe> WindowProbe;              // null when no server was asked
};

agent::AgentConfig DefaultAgentConfig(int64_t context_size);
memory::history::StoreConfig DefaultStoreConfig(int64_t context_size);

Result<Components> Build(const Context& ctx, const Config& cfg);

// The wiring record the settings describe, logging to logger: a client from
// the provider factory, the agent's and the memory's settings from the one
// context size. Fails on a setting that cannot be used.
Result<Config> WiringConfig(const config::Config& settings, const log::Logger& logger);

// The sandbox of exec's commands the settings ask for; fails on an unknown mode.
Result<sandbox::Policy> SandboxPolicy(const config::Config& settings);

// The sandbox as it applies on this kernel, for people to read
// ("workspace (landlock abi 7)", "workspace (not enforced: ...)").
std::string SandboxInForce(const config::Config& settings);

// The MCP servers of the user's and the project's mcp.json, not yet
// connected. A broken configuration is a warning and no servers.
std::unique_ptr<mcp::Manager> NewMCPManager(const config::Config& settings, const log::Logger& logger);

// Everything a front end runs on.
struct Wiring {
  Components Comps;
  std::unique_ptr<mcp::Manager> MCP;  // the front end connects its servers and closes it
  // The project's AGENTS.md files, already in the agent's system text.
  prompt::ProjectInstructions Instructions;
  std::shared_ptr<store::Store> Sessions;  // where conversations are saved; null for none
};

// The session store the settings name; null for "none". One that cannot be
// opened is an error that says how to run without it.
Result<std::shared_ptr<store::Store>> OpenSessionStore(const Context& ctx, const config::Config& settings);

// Which conversation a memory continues.
struct SessionStart {
  enum class Kind { kNew, kLatest, kID };
  Kind Which = Kind::kNew;
  std::string ID;       // kID: an id or a unique prefix of one; kNew: the id to use ("" for a fresh one)
  std::string Model;    // recorded with a new conversation
  std::string Project;  // kLatest looks here; recorded with a new conversation
  std::string Folder;   // where it starts, recorded with a new conversation ("" for Project)
  std::string Origin = std::string(store::kOriginChat);  // recorded with a new conversation
  // Where the conversation's lock is kept while it is attached, so that no
  // other process adds to it meanwhile; taken before it is read. Null: no lock.
  std::unique_ptr<store::SessionLock>* Hold = nullptr;
  // Told the conversation's id when another process holds it, as the wait begins.
  std::function<void(const std::string&)> OnWait;
};

// Attaches mem to a saved conversation: rebuilds it from the store for kLatest
// and kID (kLatest with none saved in the folder starts a new one), and from
// then on mem saves every change there. Returns the conversation as loaded
// (no messages for a new one; its Info.ID is the id it will be saved under).
// A front end calls this before its first request; without a store, nothing
// is attached and a resume is an error.
Result<store::Conversation> AttachSession(const Context& ctx, const std::shared_ptr<store::Store>& db,
                                          memory::Memory& mem, const SessionStart& start);

// Wraps each model client (the first and every one a switch makes), to observe its requests.
using ClientWrapper = std::function<std::shared_ptr<provider::Provider>(std::shared_ptr<provider::Provider>)>;

// WiringConfig, Build and NewMCPManager: the one start-up path of every front end.
Result<Wiring> Start(const Context& ctx, const config::Config& settings, const log::Logger& logger,
                     const ClientWrapper& wrap = nullptr);

// An embedding provider probed in the background, so that start-up never
// waits for the endpoint (which may be loading its model, or hang). Until the
// probe has answered, and for good when it failed, Embed fails at once and
// relevance ranking falls back to keywords.
class ProbedEmbedder : public embedding::Provider {
 public:
  ProbedEmbedder(const Context& ctx, std::shared_ptr<embedding::Provider> inner, log::Logger logger,
                 std::string model);
  // Cancels a probe still running and waits for it.
  ~ProbedEmbedder() override;
  ProbedEmbedder(const ProbedEmbedder&) = delete;
  ProbedEmbedder& operator=(const ProbedEmbedder&) = delete;

  std::string Name() const override { return inner_->Name(); }
  int Dimensions() const override;
  Result<std::vector<embedding::Vector>> Embed(const Context& ctx, std::span<const std::string> texts) override;

  bool Ready() const { return state_.load() == kReady; }
  // True once the probe has ended (either way) within limit.
  bool WaitProbed(Duration limit) const;

 private:
  static constexpr int kProbing = 0, kReady = 1, kFailed = 2;
  std::shared_ptr<embedding::Provider> inner_;
  std::atomic<int> state_{kProbing};
  std::optional<CancelFunc> cancel_;
  std::jthread probe_;
};

// The embedding provider the settings ask for, probed in the background; null
// when the settings ask for none.
std::shared_ptr<embedding::Provider> BuildEmbedder(const Context& ctx, const log::Logger& logger, const Config& cfg);

}  // namespace navri::bootstrap
