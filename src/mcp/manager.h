#pragma once

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "log/log.h"
#include "mcp/bridge_tool.h"
#include "mcp/client.h"
#include "mcp/config.h"
#include "mcp/elicit.h"
#include "mcp/http_transport.h"
#include "mcp/transport.h"
#include "tool/tool.h"

namespace navri::mcp {

// The identity we give servers in the handshake.
inline constexpr std::string_view kClientName = "navri";
inline constexpr std::string_view kClientVersion = "0.1.0";

// How long a server gets for the handshake and its tool list.
inline constexpr Duration kDefaultConnectTimeout = std::chrono::seconds(30);

struct ConnectOptions {
  Duration timeout = kDefaultConnectTimeout;          // the handshake and the tool list together
  Duration stop_grace = std::chrono::seconds(2);      // stdio: how long the program gets to end
  ElicitHandler elicit;                               // none: elicitations are declined
  std::shared_ptr<Authorizer> auth;                   // HTTP: sign-in; none: a 401 is an AuthRequiredError
};

// Starts the server's transport and performs the handshake within
// opts.timeout; with tools, also lists its tools within the same limit.
Result<std::shared_ptr<Session>> OpenSession(const Context& ctx, const std::string& name, const ServerConfig& sc,
                                             const ConnectOptions& opts, const log::Logger& logger,
                                             std::vector<ToolInfo>* tools = nullptr);

// Opens and closes server connections by name and keeps their tools in a
// registry. Servers may be connected from several tasks at once (the service
// connects them all in parallel while it already answers).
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
  // Connects every configured server, each on its own task, and returns at
  // once; failures are logged as "mcp connect failed". Close waits for them.
  void ConnectAllInBackground(const Context& ctx, tool::Registry& registry);
  // Waits until every connection ConnectAllInBackground started has ended
  // (connected, failed or timed out), or ctx ends, or the connect timeout
  // has passed since they started; true when they all ended.
  bool WaitConnected(const Context& ctx) const;
  // Names of the servers whose first connection is still under way.
  std::vector<std::string> PendingNames() const;
  // Closes every connection, for the end of the program; the registry is not touched.
  void Close();

  // How long a stdio server gets to end after its input closes, and again after SIGTERM.
  void SetStopGrace(Duration grace) { opts_.stop_grace = grace; }
  void SetConnectTimeout(Duration d) { opts_.timeout = d; }
  void SetCallTimeout(Duration d) { call_timeout_ = d; }
  // Who answers elicitations of every server, connected or not yet (none: declined).
  void SetElicitHandler(ElicitHandler elicit);
  // Where HTTP servers find their stored sign-in; none: a server that needs one fails to connect.
  void SetAuthFactory(std::function<std::shared_ptr<Authorizer>(const std::string& name, const ServerConfig&)> f) {
    auth_factory_ = std::move(f);
  }

 private:
  void EndPending(const std::string& name);
  std::vector<std::string> RegisterTools(const std::string& name, const std::vector<ToolInfo>& tools,
                                         const std::shared_ptr<Session>& session, tool::Registry& registry);

  Config config_;
  log::Logger logger_;
  mutable std::mutex mu_;  // sessions_, tools_, connecting_, pending_, background_start_
  std::map<std::string, std::shared_ptr<Session>> sessions_;
  std::map<std::string, std::vector<std::string>> tools_;
  std::set<std::string> connecting_;
  std::set<std::string> pending_;  // started by ConnectAllInBackground and not ended
  mutable std::condition_variable pending_cv_;
  Clock::time_point background_start_{};
  ConnectOptions opts_;  // elicit is guarded by mu_
  Duration call_timeout_ = kDefaultCallTimeout;
  std::function<std::shared_ptr<Authorizer>(const std::string&, const ServerConfig&)> auth_factory_;
  // Background connections: cancelled and joined by Close.
  std::pair<Context, CancelFunc> background_ = WithCancel(Context::Background());
  std::vector<std::jthread> connectors_;
};

std::unique_ptr<Manager> NewManager(Config config, log::Logger logger);

}  // namespace navri::mcp
