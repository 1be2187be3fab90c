#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "base/context.h"

// The settings of both front ends: one record, read once from the options.
namespace navri::config {

// The model server and the embedding endpoint.
struct LLM {
  std::string Provider;
  std::string BaseURL;
  std::string Model;
  std::string APIKey;
  // 0 keeps the built-in default; the agent and the memory both follow it.
  int64_t ContextSize = 0;
  // Absent when no extra header was given.
  std::optional<std::map<std::string, std::string>> ExtraHeaders;
  std::string EmbeddingProvider;
  std::string EmbeddingModel;
  std::string EmbeddingBaseURL;  // as given; an empty one is not filled from BaseURL here
  int64_t EmbeddingDim = 0;
  std::string PromptLayout;  // "tail" (also when empty) or "system"
  // The key and the extra headers are not sent to a URL a project's file
  // chose (BaseURL; the embedding endpoint), only to one the user set.
  bool WithholdKey = false;
  bool WithholdEmbeddingKey = false;
};

// The agent's loop and the memory's estimate; 0 keeps each built-in default.
struct Agent {
  int64_t MaxIterations = 0;
  int64_t SafetyMarginPct = 0;
  std::string TaskRouting;  // "on" (also when empty) or "off"
};

// The terminal chat.
struct Chat {
  std::string Lang;
  bool Debug = false;
  bool NoEmojiFilter = false;
  bool NoArtifactFilter = false;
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

struct Config {
  config::LLM LLM;
  config::Agent Agent;
  config::Chat Chat;
  config::HTTP HTTP;
  Duration ShutdownTimeout{0};
  // Limit on each MCP server's handshake and tool list; 0 keeps the default.
  Duration MCPTimeout{0};
  // The service's log lines: "text" (pretty on a terminal, key=value otherwise) or "json".
  std::string LogFormat = "text";
  // Where navri runs: the project folder (the nearest one up holding .git,
  // else the working folder: persistent memory, project MCP servers, the
  // conversations listed), the working folder it started in (AGENTS.md down
  // to it; recorded with a conversation) and the home folder (user MCP
  // servers). An empty ProjectDir keeps no persistent memory; an empty
  // WorkDir stands for ProjectDir.
  std::string ProjectDir;
  std::string WorkDir;
  std::string HomeDir;
  // The project's .navri/mcp.json is not read (the folder is not trusted).
  bool ProjectFilesIgnored = false;
  // Where conversations are saved: "sqlite" (~/.navri/sessions.db),
  // "sqlite:<path>", "postgres://..." or "none". The option's default is
  // sqlite; a record built in code saves nothing unless asked.
  std::string SessionStore = "none";
  // The chat's first conversation: this folder's latest (--continue), or a
  // saved one by id or prefix (--resume; "" asks the user to pick one).
  bool ContinueLatest = false;
  std::optional<std::string> ResumeID;
  // Where commands run by exec may write: "workspace" (the project, the
  // temporary folder and tool caches), "read-only" or "off"; and whether they
  // may open TCP connections ("on" or "off"). The option's default is
  // workspace; a record built in code runs commands as they are.
  std::string Sandbox = "off";
  std::string SandboxNetwork = "on";
};

}  // namespace navri::config
