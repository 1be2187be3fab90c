#include "cmd/navri/options.h"

#include <fmt/format.h>

#include "base/dirs.h"
#include "base/text.h"

namespace navri::cmd {

std::vector<Flag> Flags() {
  using enum FlagType;
  return {
      {"http-addr", "HTTP_ADDR", kText, "127.0.0.1:8080", ""},
      {"shutdown-timeout", "SHUTDOWN_TIMEOUT", kDuration, "10s", ""},
      {"llm-base-url", "LLM_BASE_URL", kText, "http://localhost:1234/v1", ""},
      {"llm-model", "LLM_MODEL", kText, "openai/gpt-oss-20b", ""},
      {"llm-api-key", "LLM_API_KEY", kText, "", ""},
      {"context-size", "CONTEXT_SIZE", kInteger, "32768", "context window size in tokens", {1024, 10'000'000, true}},
      {"provider", "PROVIDER", kText, "openai",
       "LLM provider: openai (structured tool calling) or raw (text-based, client-side parsing)"},
      {"embedding-provider", "EMBEDDING_PROVIDER", kText, "none",
       "Embedding provider: none, openai, custom:url (none = keyword-only retrieval)"},
      {"embedding-model", "EMBEDDING_MODEL", kText, "", "Embedding model (for openai/custom provider)"},
      {"embedding-base-url", "EMBEDDING_BASE_URL", kText, "",
       "Embedding API base URL (default: same as llm-base-url)"},
      {"embedding-dim", "EMBEDDING_DIM", kInteger, "0",
       "Embedding dimensions (0 = auto-detect from first API response)"},
      {"max-iterations", "MAX_ITERATIONS", kInteger, "0", "maximum agent loop iterations (0 = default 50)",
       {0, 10'000}},
      {"safety-margin", "SAFETY_MARGIN", kInteger, "0",
       "safety margin percentage for token estimation (0 = default 15%)", {0, 50}},
      {"no-emoji-filter", "NO_EMOJI_FILTER", kSwitch, "", "disable colored emoji neutralization in output"},
      {"no-artifact-filter", "NO_ARTIFACT_FILTER", kSwitch, "", "disable tool call artifact stripping in output"},
      {"lang", "NAVRI_LANG", kText, "ru", "UI language: ru, en"},
      {"debug", "NAVRI_DEBUG", kSwitch, "", "enable debug output and commands in TUI"},
      {"extra-headers", "LLM_EXTRA_HEADERS", kText, "",
       "extra HTTP headers for LLM/embedding API (format: Key:Value,Key2:Value2)"},
      // The HTTP service runs shell and file tools without confirmation, so it
      // listens on loopback unless a token guards it.
      {"api-token", "NAVRI_API_TOKEN", kText, "",
       "bearer token required by the HTTP API (needed to listen beyond loopback)"},
      {"mcp-timeout", "MCP_TIMEOUT", kDuration, "30s", "time limit on each MCP server's handshake and tool list"},
      {"prompt-layout", "PROMPT_LAYOUT", kText, "tail",
       "where the per-iteration task context travels: tail (after the conversation, so the server can reuse "
       "its prompt cache) or system (in the system message, for models that ignore a trailing note)"},
      {"task-routing", "TASK_ROUTING", kText, "on",
       "on: the model sizes up each request before working on it (ask, plan or split among sub-agents); off"},
      // Limits of the HTTP service, so that idle or abusive clients and a
      // burst of chats cannot exhaust descriptors, threads or memory.
      {"idle-timeout", "IDLE_TIMEOUT", kDuration, "2m", "HTTP API: close connections idle this long between requests"},
      {"max-connections", "MAX_CONNECTIONS", kInteger, "1000",
       "HTTP API: open connections at most (more wait in the listen backlog)", {1, 1'000'000}},
      {"max-runs", "MAX_RUNS", kInteger, "32",
       "HTTP API: chats running at once (more wait in a queue; beyond it 503)", {1, 10'000}},
      {"log-format", "LOG_FORMAT", kText, "text", "log lines of navri serve: text, or json (one object a line)"},
      {"session-store", "NAVRI_SESSION_STORE", kText, "sqlite",
       "where conversations are saved: sqlite (~/.navri/sessions.db), sqlite:<path>, postgres://..., none"},
      {"sandbox", "SANDBOX", kText, "workspace",
       "where commands may write: workspace (the project, the temporary folder, tool caches), read-only, off"},
      {"sandbox-network", "SANDBOX_NETWORK", kText, "on", "whether sandboxed commands may use TCP: on, off"},
  };
}

std::string Range::Check(int64_t v) const {
  if ((v >= min && v <= max) || (zero_means_default && v == 0)) return "";
  std::string bounds = min == INT64_MIN   ? fmt::format("at most {}", max)
                       : max == INT64_MAX ? fmt::format("at least {}", min)
                                          : fmt::format("{} to {}", min, max);
  if (zero_means_default) bounds = "0, or " + bounds;
  return fmt::format("{} is out of range ({})", v, bounds);
}

template <class T>
T OptionValues::Get(std::string_view name) const {
  auto it = values_.find(name);
  if (it == values_.end()) return T{};
  if (const T* v = std::get_if<T>(&it->second)) return *v;
  return T{};
}

std::string OptionValues::GetString(std::string_view name) const { return Get<std::string>(name); }
int64_t OptionValues::GetInt(std::string_view name) const { return Get<int64_t>(name); }
Duration OptionValues::GetDuration(std::string_view name) const { return Get<Duration>(name); }
bool OptionValues::GetBool(std::string_view name) const { return Get<bool>(name); }

std::optional<std::map<std::string, std::string>> ParseExtraHeaders(std::string_view text) {
  text = text::TrimSpace(text);
  if (text.empty()) return std::nullopt;
  std::map<std::string, std::string> headers;
  for (std::string_view piece : text::Split(text, ",")) {
    piece = text::TrimSpace(piece);
    size_t colon = piece.find(':');
    if (colon == std::string_view::npos || colon == 0) continue;
    std::string name(text::TrimSpace(piece.substr(0, colon)));
    headers[name] = std::string(text::TrimSpace(piece.substr(colon + 1)));
  }
  if (headers.empty()) return std::nullopt;
  return headers;
}

std::string FromProjectFile(std::string_view name) { return "from-project-file:" + std::string(name); }

namespace {

// A URL a project's file chose never receives the key or the headers the
// user set elsewhere.
void WithholdKeys(const OptionValues& opts, config::LLM& llm) {
  auto from_project = [&](std::string_view name) { return opts.GetBool(FromProjectFile(name)); };
  llm.WithholdKey = from_project("llm-base-url");
  const bool custom_url = llm.EmbeddingProvider.starts_with("custom:");
  llm.WithholdEmbeddingKey = (custom_url && from_project("embedding-provider")) ||
                             (!custom_url && from_project("embedding-base-url")) ||
                             (!custom_url && llm.EmbeddingBaseURL.empty() && llm.WithholdKey);
}

}  // namespace

config::Config ReadSettings(const OptionValues& opts) {
  config::Config c;
  c.LLM.Provider = opts.GetString("provider");
  c.LLM.BaseURL = opts.GetString("llm-base-url");
  c.LLM.Model = opts.GetString("llm-model");
  c.LLM.APIKey = opts.GetString("llm-api-key");
  c.LLM.ContextSize = opts.GetInt("context-size");
  c.LLM.ExtraHeaders = ParseExtraHeaders(opts.GetString("extra-headers"));
  c.LLM.EmbeddingProvider = opts.GetString("embedding-provider");
  c.LLM.EmbeddingModel = opts.GetString("embedding-model");
  c.LLM.EmbeddingBaseURL = opts.GetString("embedding-base-url");
  c.LLM.EmbeddingDim = opts.GetInt("embedding-dim");
  c.LLM.PromptLayout = opts.GetString("prompt-layout");
  c.Agent.MaxIterations = opts.GetInt("max-iterations");
  c.Agent.SafetyMarginPct = opts.GetInt("safety-margin");
  c.Agent.TaskRouting = opts.GetString("task-routing");
  c.Chat.Lang = opts.GetString("lang");
  c.Chat.Debug = opts.GetBool("debug");
  c.Chat.NoEmojiFilter = opts.GetBool("no-emoji-filter");
  c.Chat.NoArtifactFilter = opts.GetBool("no-artifact-filter");
  c.HTTP.Addr = opts.GetString("http-addr");
  c.HTTP.APIToken = opts.GetString("api-token");
  c.HTTP.IdleTimeout = opts.GetDuration("idle-timeout");
  c.HTTP.MaxConnections = opts.GetInt("max-connections");
  c.HTTP.MaxRuns = opts.GetInt("max-runs");
  c.ShutdownTimeout = opts.GetDuration("shutdown-timeout");
  c.MCPTimeout = opts.GetDuration("mcp-timeout");
  c.LogFormat = opts.GetString("log-format");
  c.WorkDir = WorkingDir();
  c.ProjectDir = ProjectRoot(c.WorkDir);
  c.HomeDir = HomeDir();
  c.ProjectFilesIgnored = opts.GetBool("project-untrusted");
  WithholdKeys(opts, c.LLM);
  c.SessionStore = opts.GetString("session-store");
  c.Sandbox = opts.GetString("sandbox");
  c.SandboxNetwork = opts.GetString("sandbox-network");
  c.ContinueLatest = opts.GetBool("continue");
  if (opts.GetBool("resume-given")) c.ResumeID = opts.GetString("resume");
  return c;
}

}  // namespace navri::cmd
