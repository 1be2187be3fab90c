/*
 * Defines every command-line option once and turns the resolved values into the settings record.
 * Rows gives each option its name, environment variable, type, default and English usage. Flags
 * copies onto each row the help section, value name and Russian usage from kHelpRows, matched by
 * name, and OptionDocs turns the result into help entries in the current interface language. After
 * parsing, the values sit by name in an OptionValues map. ReadSettings copies them into a
 * config::Config, adds the working, project and home folders, and lets WithholdKeys decide whether
 * a URL chosen by a project's file may receive the keys.
 */
#include "cmd/navri/options.h"

#include <fmt/format.h>

#include "base/dirs.h"
#include "base/text.h"
#include "locale/locale.h"

namespace navri::cmd {

namespace {

// What the help screens need beyond the option rows: the section, the value's
// name and the Russian usage.
struct HelpRow {
  // Matched against Flag::name in Flags, so a row whose name is not in Rows is never read.
  std::string_view name;
  OptionGroup group;
  std::string_view value_name;
  std::string_view usage_ru;
};

// The order of this table does not matter, because Flags looks rows up by name and the help order
// comes from Rows. A flag with no row here keeps Flag's defaults: group kChat, no value name and
// no Russian usage, so OptionDocs falls back to the English usage for it.
constexpr HelpRow kHelpRows[] = {
    {"http-addr", OptionGroup::kService, "HOST:PORT", "адрес, на котором слушает HTTP API"},
    {"shutdown-timeout", OptionGroup::kService, "DURATION", "сколько serve при остановке ждёт идущие беседы"},
    {"llm-base-url", OptionGroup::kModelServer, "URL", "адрес OpenAI-совместимого API сервера модели"},
    {"llm-model", OptionGroup::kModelServer, "NAME",
     "модель (беседа предложит модели сервера, если этой у него нет; выбор запоминается для проекта)"},
    {"llm-api-key", OptionGroup::kModelServer, "KEY", "ключ API сервера модели (отправляется как bearer-токен)"},
    {"context-size", OptionGroup::kModelServer, "N", "размер окна контекста в токенах"},
    {"provider", OptionGroup::kModelServer, "NAME",
     "протокол: openai (структурированный вызов инструментов) или raw (текстовый, разбор на клиенте)"},
    {"embedding-provider", OptionGroup::kMemory, "NAME",
     "провайдер эмбеддингов: none, openai, custom:url (none — поиск только по словам)"},
    {"embedding-model", OptionGroup::kMemory, "NAME", "модель эмбеддингов (для openai/custom)"},
    {"embedding-base-url", OptionGroup::kMemory, "URL", "адрес API эмбеддингов (по умолчанию тот же, что llm-base-url)"},
    {"embedding-dim", OptionGroup::kMemory, "N", "размерность эмбеддингов (0 — по первому ответу API)"},
    {"max-iterations", OptionGroup::kTools, "N", "наибольшее число шагов агента за ответ (0 — по умолчанию 50)"},
    {"safety-margin", OptionGroup::kMemory, "N", "запас в процентах при оценке токенов (0 — по умолчанию 15%)"},
    {"no-emoji-filter", OptionGroup::kChat, "", "не обезвреживать цветные эмодзи в выводе"},
    {"no-artifact-filter", OptionGroup::kChat, "", "не убирать остатки разметки вызовов инструментов из вывода"},
    {"lang", OptionGroup::kChat, "en|ru",
     "язык интерфейса: en или ru (и формы вроде en_US.UTF-8); иначе по LC_ALL, LC_MESSAGES, LANG"},
    {"debug", OptionGroup::kChat, "", "отладочный вывод и команды в беседе; у navri run — журнал в поток ошибок"},
    {"extra-headers", OptionGroup::kModelServer, "K:V,...",
     "дополнительные HTTP-заголовки для API модели и эмбеддингов (Key:Value,Key2:Value2)"},
    {"api-token", OptionGroup::kService, "TOKEN",
     "bearer-токен, который требует HTTP API (нужен, чтобы слушать не только loopback)"},
    {"mcp-timeout", OptionGroup::kMCP, "DURATION", "предел времени на подключение MCP-сервера и список его инструментов"},
    {"prompt-layout", OptionGroup::kModelServer, "tail|system",
     "где идёт контекст задачи на каждом шаге: tail (после беседы, чтобы сервер мог повторно использовать кэш "
     "промпта) или system (в системном сообщении, для моделей, не замечающих приписку в конце)"},
    {"idle-timeout", OptionGroup::kService, "DURATION", "закрывать соединения, простаивающие столько между запросами"},
    {"max-connections", OptionGroup::kService, "N", "наибольшее число открытых соединений (остальные ждут в очереди)"},
    {"max-runs", OptionGroup::kService, "N", "беседы, идущие одновременно (остальные ждут в очереди; сверх неё 503)"},
    {"session-store", OptionGroup::kSessions, "WHERE",
     "где сохраняются беседы: sqlite (~/.navri/sessions.db), sqlite:<путь>, postgres://..., none"},
    {"task-routing", OptionGroup::kModelServer, "on|off",
     "on: модель сначала оценивает каждый запрос (ответить, составить план или раздать подагентам); off"},
    {"log-format", OptionGroup::kService, "text|json", "формат журнала navri serve: text или json (объект на строку)"},
    {"sandbox", OptionGroup::kTools, "MODE",
     "куда команды могут писать: workspace (проект, временная папка, кэши инструментов), read-only, off"},
    {"sandbox-network", OptionGroup::kTools, "on|off", "могут ли команды в песочнице пользоваться TCP: on, off"},
};

// Builds a new vector on each call, so callers may change what they get. Integer rows carry a
// Range. context-size sets zero_means_default, so Check accepts 0 there as well as 1024 to
// 10,000,000. Rows with no explicit range, such as embedding-dim, accept any int64.
std::vector<Flag> Rows() {
  using enum FlagType;
  return {
      {"http-addr", "HTTP_ADDR", kText, "127.0.0.1:8080", "address the HTTP API listens on"},
      {"shutdown-timeout", "SHUTDOWN_TIMEOUT", kDuration, "10s", "how long serve waits for running chats when it stops"},
      {"llm-base-url", "LLM_BASE_URL", kText, "http://localhost:1234/v1",
       "the model server's OpenAI-compatible API address"},
      {"llm-model", "LLM_MODEL", kText, "openai/gpt-oss-20b",
       "the model (the chat offers the server's models when it lacks this one; the choice is kept for the project)"},
      {"llm-api-key", "LLM_API_KEY", kText, "", "API key of the model server (sent as a bearer token)"},
      {"context-size", "CONTEXT_SIZE", kInteger, "32768", "context window size in tokens", {1024, 10'000'000, true}},
      {"provider", "PROVIDER", kText, "openai",
       "wire protocol: openai (structured tool calling) or raw (text-based, client-side parsing)"},
      {"embedding-provider", "EMBEDDING_PROVIDER", kText, "none",
       "embedding provider: none, openai, custom:url (none = keyword-only retrieval)"},
      {"embedding-model", "EMBEDDING_MODEL", kText, "", "embedding model (for the openai/custom provider)"},
      {"embedding-base-url", "EMBEDDING_BASE_URL", kText, "",
       "embedding API base URL (default: the same as llm-base-url)"},
      {"embedding-dim", "EMBEDDING_DIM", kInteger, "0",
       "embedding dimensions (0 = taken from the first API response)"},
      {"max-iterations", "MAX_ITERATIONS", kInteger, "0", "most agent steps per answer (0 = the default 50)",
       {0, 10'000}},
      {"safety-margin", "SAFETY_MARGIN", kInteger, "0",
       "safety margin in percent for token estimation (0 = the default 15%)", {0, 50}},
      {"no-emoji-filter", "NO_EMOJI_FILTER", kSwitch, "", "keep coloured emoji in the output as they are"},
      {"no-artifact-filter", "NO_ARTIFACT_FILTER", kSwitch, "", "keep tool-call artifacts in the output"},
      // Empty: from the locale variables.
      {"lang", "NAVRI_LANG", kText, "",
       "interface language: en or ru (and forms like en_US.UTF-8); else from LC_ALL, LC_MESSAGES, LANG"},
      {"debug", "NAVRI_DEBUG", kSwitch, "", "debug output and commands in the chat; navri run: its log on standard error"},
      {"extra-headers", "LLM_EXTRA_HEADERS", kText, "",
       "extra HTTP headers for the model and embedding APIs (Key:Value,Key2:Value2)"},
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
      {"idle-timeout", "IDLE_TIMEOUT", kDuration, "2m", "close connections idle this long between requests"},
      {"max-connections", "MAX_CONNECTIONS", kInteger, "1000",
       "open connections at most (more wait in the listen backlog)", {1, 1'000'000}},
      {"max-runs", "MAX_RUNS", kInteger, "32", "chats running at once (more wait in a queue; beyond it 503)",
       {1, 10'000}},
      {"log-format", "LOG_FORMAT", kText, "text", "log lines of navri serve: text, or json (one object a line)"},
      {"session-store", "NAVRI_SESSION_STORE", kText, "sqlite",
       "where conversations are saved: sqlite (~/.navri/sessions.db), sqlite:<path>, postgres://..., none"},
      {"sandbox", "SANDBOX", kText, "workspace",
       "where commands may write: workspace (the project, the temporary folder, tool caches), read-only, off"},
      {"sandbox-network", "SANDBOX_NETWORK", kText, "on", "whether sandboxed commands may use TCP: on, off"},
  };
}

}  // namespace

// Scans the whole help table for each flag. The loop does not stop at a match, so if two help rows
// shared a name, the later one would win.
std::vector<Flag> Flags() {
  std::vector<Flag> flags = Rows();
  for (Flag& f : flags) {
    for (const HelpRow& h : kHelpRows) {
      if (h.name != f.name) continue;
      f.group = h.group;
      f.value_name = h.value_name;
      f.usage_ru = h.usage_ru;
    }
  }
  return flags;
}

// Builds one help entry per flag, in the order of the flags passed in.
std::vector<OptionDoc> OptionDocs(const std::vector<Flag>& flags) {
  // Compares addresses, so only the locale::English object itself counts as English. Any other
  // current locale gets the Russian usage wherever a flag has one.
  const bool english = &locale::Current() == &locale::English;
  std::vector<OptionDoc> docs;
  for (const Flag& f : flags) {
    // A switch always gets an empty default here, whatever its default_text holds. Other types
    // pass default_text through even when it is empty, as for llm-api-key.
    docs.push_back(OptionDoc{.names = "--" + f.name,
                             .value = f.value_name,
                             .usage = english || f.usage_ru.empty() ? f.usage : f.usage_ru,
                             .default_text = f.type == FlagType::kSwitch ? "" : f.default_text,
                             .env = f.env,
                             .group = f.group});
  }
  return docs;
}

// Accepts v inside min to max inclusive, or 0 when zero_means_default is set. Otherwise the
// message names only the bounds that were set: with min left at INT64_MIN it reads "at most max",
// and with max left at INT64_MAX it reads "at least min".
std::string Range::Check(int64_t v) const {
  if ((v >= min && v <= max) || (zero_means_default && v == 0)) return "";
  std::string bounds = min == INT64_MIN   ? fmt::format("at most {}", max)
                       : max == INT64_MAX ? fmt::format("at least {}", min)
                                          : fmt::format("{} to {}", min, max);
  // Example: context-size given 500 yields "500 is out of range (0, or 1024 to 10000000)".
  if (zero_means_default) bounds = "0, or " + bounds;
  return fmt::format("{} is out of range ({})", v, bounds);
}

// Yields T{} both for a name that was never Set and for a value stored as a different alternative.
// So GetInt on a text option returns 0 rather than failing, and GetBool on a missing marker
// returns false.
template <class T>
T OptionValues::Get(std::string_view name) const {
  // values_ uses the transparent comparator std::less<>, so the string_view is looked up without
  // building a std::string.
  auto it = values_.find(name);
  if (it == values_.end()) return T{};
  if (const T* v = std::get_if<T>(&it->second)) return *v;
  return T{};
}

std::string OptionValues::GetString(std::string_view name) const { return Get<std::string>(name); }
int64_t OptionValues::GetInt(std::string_view name) const { return Get<int64_t>(name); }
Duration OptionValues::GetDuration(std::string_view name) const { return Get<Duration>(name); }
bool OptionValues::GetBool(std::string_view name) const { return Get<bool>(name); }

// The text is trimmed and split on commas, and each piece is trimmed. Only the first colon splits
// a piece, so a value may itself contain colons. Example: " a:1 , :x, b , a: 2 " skips ":x" (empty
// name) and "b" (no colon), then the second "a" replaces the first, giving {a: "2"}.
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
  // Input made only of skipped pieces ends up here as nullopt, the same result as empty input.
  if (headers.empty()) return std::nullopt;
  return headers;
}

// These marker names live in the same map as real options. The colon in the prefix keeps them
// apart, since no option name in Rows contains one.
std::string FromProjectFile(std::string_view name) { return "from-project-file:" + std::string(name); }

namespace {

// A URL a project's file chose never receives the key or the headers the
// user set elsewhere.
void WithholdKeys(const OptionValues& opts, config::LLM& llm) {
  // A marker that was never Set reads as false, so nothing is withheld for that option.
  auto from_project = [&](std::string_view name) { return opts.GetBool(FromProjectFile(name)); };
  // The model's key is withheld whenever the project's file chose llm-base-url.
  llm.WithholdKey = from_project("llm-base-url");
  // With a custom:url provider, the embedding URL is part of embedding-provider itself, so that
  // option's origin decides.
  const bool custom_url = llm.EmbeddingProvider.starts_with("custom:");
  // Without custom:, a project-chosen embedding-base-url withholds the embedding key. An empty
  // embedding-base-url means the model's URL is used, so the model key's decision carries over.
  // Example: the project file sets only llm-base-url, the provider is none and embedding-base-url
  // is empty, so both keys are withheld.
  llm.WithholdEmbeddingKey = (custom_url && from_project("embedding-provider")) ||
                             (!custom_url && from_project("embedding-base-url")) ||
                             (!custom_url && llm.EmbeddingBaseURL.empty() && llm.WithholdKey);
}

}  // namespace

// Reads each value by name, so a misspelled name silently yields an empty string, 0 or false.
// project-untrusted, continue, resume-given and resume are not rows of Rows; they read as zero
// values unless the caller Set them.
config::Config ReadSettings(const OptionValues& opts) {
  config::Config c;
  c.LLM.Provider = opts.GetString("provider");
  c.LLM.BaseURL = opts.GetString("llm-base-url");
  c.LLM.Model = opts.GetString("llm-model");
  c.LLM.APIKey = opts.GetString("llm-api-key");
  c.LLM.ContextSize = opts.GetInt("context-size");
  // Stays std::nullopt for empty text or text with no readable pair.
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
  // ProjectRoot is derived from WorkDir, so the working folder must be read first.
  c.ProjectDir = ProjectRoot(c.WorkDir);
  c.HomeDir = HomeDir();
  c.ProjectFilesIgnored = opts.GetBool("project-untrusted");
  // Must follow the embedding fields, because WithholdKeys reads EmbeddingProvider and
  // EmbeddingBaseURL from c.LLM and only sets the two withhold flags.
  WithholdKeys(opts, c.LLM);
  c.SessionStore = opts.GetString("session-store");
  c.Sandbox = opts.GetString("sandbox");
  c.SandboxNetwork = opts.GetString("sandbox-network");
  c.ContinueLatest = opts.GetBool("continue");
  // ResumeID is filled only when resume-given is true. A resume value without that mark leaves
  // ResumeID empty.
  if (opts.GetBool("resume-given")) c.ResumeID = opts.GetString("resume");
  return c;
}

}  // namespace navri::cmd
