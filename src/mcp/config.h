#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace navri::mcp {

inline constexpr std::string_view kTransportStdio = "stdio";
inline constexpr std::string_view kTransportStreamableHTTP = "streamable-http";

// One entry of "mcpServers". Every member is optional; unknown members are
// ignored (a near miss of a known one with a warning).
struct ServerConfig {
  std::string Type;
  std::string Command;
  std::vector<std::string> Args;
  std::map<std::string, std::string> Env;
  std::string URL;
  std::map<std::string, std::string> Headers;

  // "streamable-http" when Type says so or a URL is set, else "stdio": a URL wins over "type": "stdio".
  std::string TransportType() const;
  // The entry has what its transport needs; name is the server's name for the message.
  Result<void> Validate(std::string_view name) const;

  bool operator==(const ServerConfig&) const = default;
};

struct Config {
  std::map<std::string, ServerConfig> MCPServers;
  std::map<std::string, std::string> Origins;  // server name -> the file that defines it
  std::vector<std::string> Warnings;           // members ignored, one line each, naming the file
};

// Reads <home>/.navri/mcp.json, then <project>/.navri/mcp.json (none for an
// empty project_dir); an entry of the project file replaces the user-wide
// entry of the same name as a whole. A missing file counts as empty. JSON with
// comments; errors name the file that failed (and the line and column).
Result<Config> LoadConfig(std::string_view home_dir, std::string_view project_dir);

}  // namespace navri::mcp
