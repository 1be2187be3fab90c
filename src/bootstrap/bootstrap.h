#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "agent/agent.h"
#include "base/context.h"
#include "base/error.h"
#include "embedding/embedding.h"
#include "log/log.h"
#include "memory/history/store.h"
#include "memory/memory.h"
#include "memory/persistent/store.h"
#include "provider/provider.h"
#include "tokenizer/tokenizer.h"
#include "tool/subagent/subagent.h"
#include "tool/tool.h"

// Turns one wiring record into the components a front end needs.
namespace navri::bootstrap {

using SpawnConfig = tool::subagent::SpawnConfig;
using SpawnFunc = tool::subagent::SpawnFunc;
using HeaderMap = std::map<std::string, std::string>;

struct Config {
  log::Logger Logger;
  std::shared_ptr<provider::Provider> Provider;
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
};

using MemoryFactory = std::function<std::shared_ptr<memory::Memory>()>;

struct Components {
  tokenizer::Tokenizer Tok;
  std::shared_ptr<tool::Registry> Registry;
  std::shared_ptr<agent::Agent> Agent;
  std::shared_ptr<memory::Memory> Memory;
  MemoryFactory NewMemory;
  std::shared_ptr<memory::persistent::Store> PersistentStore;  // null without one
};

agent::AgentConfig DefaultAgentConfig(int64_t contextSize);
memory::history::StoreConfig DefaultStoreConfig(int64_t contextSize);

Result<Components> Build(const Context& ctx, const Config& cfg);

// The embedding provider the settings ask for, once it answered a probe; null otherwise.
std::shared_ptr<embedding::Provider> buildEmbedder(const Context& ctx, const log::Logger& logger, const Config& cfg);

}  // namespace navri::bootstrap
