#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "log/log.h"
#include "mcp/client.h"
#include "mcp/config.h"
#include "mcp/transport.h"
#include "tool/tool.h"

namespace navri::mcp {

// The identity we give servers in the handshake.
inline constexpr std::string_view kClientName = "navri";
inline constexpr std::string_view kClientVersion = "0.1.0";

// Opens and closes server connections by name and keeps their tools in a
// registry. It has no lock: its callers use it from one task at a time.
class Manager {
 public:
  Manager(Config config, log::Logger logger);
  ~Manager();  // closes what is still open
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // Configured and connected server names, in ascending byte order.
  std::vector<std::string> ServerNames() const;
  std::vector<std::string> ConnectedNames() const;

  // Connects one server and registers its tools under their own names;
  // returns how many were registered (names already taken are skipped).
  Result<int> ConnectServer(const Context& ctx, const std::string& name, tool::Registry& registry);
  // Removes the server's tools and closes its connection.
  Result<void> DisconnectServer(const std::string& name, tool::Registry& registry);
  // Closes every connection, for the end of the program; the registry is not touched.
  void Close();

  // How long a stdio server gets to end after its input closes, and again after SIGTERM.
  void SetStopGrace(Duration grace) { stop_grace_ = grace; }

 private:
  Result<std::unique_ptr<Transport>> createTransport(const std::string& name, const ServerConfig& sc) const;

  Config config_;
  log::Logger logger_;
  std::map<std::string, std::shared_ptr<Session>> sessions_;
  std::map<std::string, std::vector<std::string>> tools_;
  Duration stop_grace_ = std::chrono::seconds(2);
};

std::unique_ptr<Manager> NewManager(Config config, log::Logger logger);

}  // namespace navri::mcp
