/*
 * Loads the MCP server settings from up to two JSON files with comments, one under the home
 * directory and one under the project. LoadFile treats a missing file as empty, caps its size, and
 * passes the text to ParseConfig. ParseConfig reads "mcpServers" entry by entry through ReadEntry
 * and the typed member readers, collecting warnings for likely typos. LoadConfig merges the two
 * results: project entries replace home entries by name, and Origins records the file each
 * surviving entry came from. ServerConfig's methods choose an entry's transport and check that the
 * entry has what that transport needs.
 */
#include "mcp/config.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>

#include <fmt/format.h>

#include "base/file.h"
#include "base/json.h"
#include "base/text.h"

namespace navri::mcp {

namespace {

// A configuration file is small; anything larger is not one.
constexpr size_t kMaxConfigBytes = 16 << 20;

std::string JoinPath(std::string_view dir) {
  // lexically_normal collapses "." and "..", so "proj/../proj" gives "proj/.navri/mcp.json"
  // without touching the file system.
  auto p = (std::filesystem::path(dir) / ".navri" / "mcp.json").lexically_normal();
  return p.string();
}

// A member that must be a string; null counts as absent, like a missing member.
Result<void> ReadString(const Json& entry, const char* key, std::string& out) {
  auto it = entry.find(key);
  if (it == entry.end() || it->is_null()) return {};
  // A number or array here fails the whole entry. Null and absence leave out unchanged.
  if (!it->is_string()) return Fail(Errorf("member {} must be a string", text::Quote(key)));
  out = it->get<std::string>();
  return {};
}

Result<void> ReadStringMap(const Json& entry, const char* key, std::map<std::string, std::string>& out) {
  auto it = entry.find(key);
  if (it == entry.end() || it->is_null()) return {};
  if (!it->is_object()) return Fail(Errorf("member {} must be an object of strings", text::Quote(key)));
  for (const auto& [k, v] : it->items()) {
    // One non-string value fails the whole member, even after earlier keys have been copied.
    if (!v.is_string()) return Fail(Errorf("member {} must be an object of strings", text::Quote(key)));
    out[k] = v.get<std::string>();
  }
  return {};
}

// Members other programs' files may carry are let through, but a typo of a
// known one is worth a warning: the server would start without it.
void WarnUnknown(const Json& object, const std::vector<std::string>& known, const std::string& where,
                 std::vector<std::string>& warnings) {
  for (const auto& [key, value] : object.items()) {
    if (std::find(known.begin(), known.end(), key) != known.end()) continue;
    // An empty guess means no known name is close enough, and then the member passes silently.
    std::string guess = text::Nearest(key, known);
    if (!guess.empty()) {
      warnings.push_back(fmt::format("{}: unknown member {} ignored (did you mean {}?)", where, text::Quote(key),
                                     text::Quote(guess)));
    }
  }
}

Result<ServerConfig> ReadEntry(const std::string& name, const Json& entry, std::vector<std::string>& warnings) {
  ServerConfig sc;
  auto wrap = [&](const Error& e) { return Fail(e.Wrap("server " + text::Quote(name))); };
  // A null entry gives an empty ServerConfig. Validate later rejects it as stdio without a
  // command.
  if (entry.is_null()) return sc;
  if (!entry.is_object()) return wrap(Error("entry must be an object"));
  WarnUnknown(entry, {"type", "command", "args", "env", "url", "headers"}, "server " + text::Quote(name), warnings);
  // Each key is paired with the field it fills, so all three strings share one read-and-wrap path.
  for (auto [key, field] : {std::pair{"type", &sc.Type}, {"command", &sc.Command}, {"url", &sc.URL}}) {
    if (auto ok = ReadString(entry, key, *field); !ok) return wrap(ok.error());
  }
  if (auto it = entry.find("args"); it != entry.end() && !it->is_null()) {
    bool ok = it->is_array();
    if (ok) {
      for (const auto& a : *it) {
        if (!a.is_string()) {
          ok = false;
          break;
        }
        sc.Args.push_back(a.get<std::string>());
      }
    }
    // All or nothing: a single non-string element, or a non-array value, fails the entry.
    if (!ok) return wrap(Error("member \"args\" must be an array of strings"));
  }
  if (auto ok = ReadStringMap(entry, "env", sc.Env); !ok) return wrap(ok.error());
  if (auto ok = ReadStringMap(entry, "headers", sc.Headers); !ok) return wrap(ok.error());
  return sc;
}

Result<Config> ParseConfig(std::string_view data) {
  auto doc = ParseCommentedJSON(data);
  if (!doc) return Fail(doc.error());
  if (!doc->is_object()) return Fail(Error("configuration must be a JSON object"));
  Config cfg;
  WarnUnknown(*doc, {"mcpServers"}, "top level", cfg.Warnings);
  auto servers = doc->find("mcpServers");
  // A missing or null "mcpServers" means no servers, not an error.
  if (servers == doc->end() || servers->is_null()) return cfg;
  if (!servers->is_object()) return Fail(Error("member \"mcpServers\" must be an object"));
  for (const auto& [name, entry] : servers->items()) {
    auto sc = ReadEntry(name, entry, cfg.Warnings);
    if (!sc) return Fail(sc.error());
    cfg.MCPServers[name] = std::move(*sc);
  }
  return cfg;
}

// A file that does not exist is an empty configuration.
Result<Config> LoadFile(const std::string& path) {
  struct stat st {};
  // Only ENOENT and ENOTDIR count as missing (ENOTDIR when ".navri" is a file). Other stat
  // failures, such as EACCES, fall through so that ReadFile reports them.
  if (::stat(path.c_str(), &st) != 0 && (errno == ENOENT || errno == ENOTDIR)) return Config{};
  // Reading one byte past the limit tells an oversized file apart from one of exactly 16 MiB. The
  // latter passes, while one more byte fails.
  auto data = file::ReadFile(path, kMaxConfigBytes + 1);
  if (!data) return Fail(data.error());
  if (data->size() > kMaxConfigBytes) return Fail(Errorf("read {}: file too large", path));
  auto cfg = ParseConfig(*data);
  if (!cfg) return Fail(cfg.error().Wrap("parse " + path));
  // Each warning is prefixed with its file, as the header promises.
  for (std::string& w : cfg->Warnings) w = path + ": " + w;
  return cfg;
}

}  // namespace

std::string ServerConfig::TransportType() const {
  // Any other Type value counts as stdio. "type": "sse" with no url gives "stdio", and any url
  // gives "streamable-http".
  if (Type == kTransportStreamableHTTP || !URL.empty()) return std::string(kTransportStreamableHTTP);
  return std::string(kTransportStdio);
}

Result<void> ServerConfig::Validate(std::string_view name) const {
  if (TransportType() == kTransportStdio) {
    if (Command.empty()) return Fail(Errorf("mcp server {}: stdio requires command", text::Quote(name)));
  } else if (URL.empty()) {
    return Fail(Errorf("mcp server {}: streamable-http requires url", text::Quote(name)));
  }
  return {};
}

Result<Config> LoadConfig(std::string_view home_dir, std::string_view project_dir) {
  // An error in the home file stops the project file from being read at all.
  auto global = home_dir.empty() ? Result<Config>(Config{}) : LoadFile(JoinPath(home_dir));
  if (!global) return Fail(global.error().Wrap("global mcp config"));
  auto project = project_dir.empty() ? Result<Config>(Config{}) : LoadFile(JoinPath(project_dir));
  if (!project) return Fail(project.error().Wrap("project mcp config"));
  Config merged = std::move(*global);
  merged.Warnings.insert(merged.Warnings.end(), project->Warnings.begin(), project->Warnings.end());
  // JoinPath is called only for entries that came from the home file. That file yields entries
  // only when home_dir is non-empty.
  for (const auto& [name, entry] : merged.MCPServers) merged.Origins[name] = JoinPath(home_dir);
  for (auto& [name, entry] : project->MCPServers) {
    // The whole entry is replaced, so no member of the home entry survives.
    merged.MCPServers[name] = std::move(entry);
    merged.Origins[name] = JoinPath(project_dir);
  }
  return merged;
}

}  // namespace navri::mcp
