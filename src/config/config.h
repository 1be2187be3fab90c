#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "base/context.h"

namespace navri::config {

// Model server settings of the HTTP service.
struct LLM {
  std::string Provider;
  std::string BaseURL;
  std::string Model;
  std::string APIKey;
  int64_t ContextSize = 0;
  // Absent when no extra header was given.
  std::optional<std::map<std::string, std::string>> ExtraHeaders;
  std::string EmbeddingProvider;
  std::string EmbeddingModel;
  std::string EmbeddingBaseURL;  // as given; an empty one is not filled from BaseURL here
  int64_t EmbeddingDim = 0;
  std::string PromptLayout;  // "system" (also when empty) or "tail"
};

struct HTTP {
  std::string Addr;
  // Required as "Authorization: Bearer <token>" on the chat route when set. Never logged.
  std::string APIToken;
  // A connection waiting this long for its next request is closed.
  Duration IdleTimeout = std::chrono::minutes(2);
  // Connections open at once; further ones wait in the listen backlog.
  int64_t MaxConnections = 1000;
  // Chats running at once; further ones wait in a bounded queue, then get 503.
  int64_t MaxRuns = 32;
};

// Settings of the HTTP service, built from the options by the serve command.
struct Config {
  config::LLM LLM;
  config::HTTP HTTP;
  Duration ShutdownTimeout{0};
  // Limit on each MCP server's handshake and tool list; 0 keeps the default.
  Duration MCPTimeout{0};
};

}  // namespace navri::config
