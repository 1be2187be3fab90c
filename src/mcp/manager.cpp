#include "mcp/manager.h"

#include "base/subprocess.h"
#include "base/text.h"
#include "mcp/bridge_tool.h"
#include "mcp/http_transport.h"
#include "mcp/stdio_transport.h"

namespace navri::mcp {

namespace {

std::unique_ptr<Transport> createStdioTransport(const ServerConfig& sc, Duration grace, log::Logger logger) {
  StdioOptions o;
  o.command = sc.Command;
  o.args = sc.Args;
  if (!sc.Env.empty()) {
    // Our own environment first: a later entry of the same name wins.
    std::vector<std::string> env = process::Environ();
    for (const auto& [k, v] : sc.Env) env.push_back(k + "=" + v);
    o.env = std::move(env);
  }
  o.stop_grace = grace;
  o.logger = std::move(logger);
  return std::make_unique<StdioTransport>(std::move(o));
}

}  // namespace

Manager::Manager(Config config, log::Logger logger) : config_(std::move(config)), logger_(std::move(logger)) {}

Manager::~Manager() { Close(); }

std::unique_ptr<Manager> NewManager(Config config, log::Logger logger) {
  return std::make_unique<Manager>(std::move(config), std::move(logger));
}

std::vector<std::string> Manager::ServerNames() const {
  std::vector<std::string> names;
  for (const auto& [name, sc] : config_.MCPServers) names.push_back(name);
  return names;  // std::map keeps byte order
}

std::vector<std::string> Manager::ConnectedNames() const {
  std::vector<std::string> names;
  for (const auto& [name, s] : sessions_) names.push_back(name);
  return names;
}

Result<std::unique_ptr<Transport>> Manager::createTransport(const std::string& name, const ServerConfig& sc) const {
  log::Logger logger = logger_.With({{"server", name}});
  if (sc.TransportType() == kTransportStdio) return createStdioTransport(sc, stop_grace_, std::move(logger));
  HttpOptions o;
  o.url = sc.URL;
  o.headers = sc.Headers;
  o.logger = std::move(logger);
  return std::unique_ptr<Transport>(std::make_unique<HttpTransport>(std::move(o)));
}

Result<int> Manager::ConnectServer(const Context& ctx, const std::string& name, tool::Registry& registry) {
  if (sessions_.contains(name)) return Fail(Errorf("server {} already connected", text::Quote(name)));
  auto it = config_.MCPServers.find(name);
  if (it == config_.MCPServers.end()) return Fail(Errorf("server {} not found in config", text::Quote(name)));
  const ServerConfig& sc = it->second;
  if (auto ok = sc.Validate(name); !ok) return Fail(ok.error());
  auto transport = createTransport(name, sc);
  if (!transport) return Fail(transport.error());

  auto session = Session::Connect(ctx, std::move(*transport),
                                  Implementation{std::string(kClientName), std::string(kClientVersion)},
                                  logger_.With({{"server", name}}));
  if (!session) return Fail(session.error().Wrap("connect"));
  auto listed = (*session)->ListTools(ctx);
  if (!listed) {
    (void)(*session)->Close();
    return Fail(listed.error().Wrap("list tools"));
  }

  std::vector<std::string> registered;
  for (const auto& info : *listed) {
    auto bridge = NewBridgeTool(info, *session);
    if (!bridge) {
      logger_.Warn("mcp bridge tool failed", {{"server", name}, {"tool", info.Name}, {"error", bridge.error()}});
      continue;
    }
    if (auto ok = registry.Register(*bridge); !ok) {
      logger_.Warn("mcp tool name conflict", {{"server", name}, {"tool", info.Name}, {"error", ok.error()}});
      continue;
    }
    registered.push_back(info.Name);
  }
  int count = static_cast<int>(registered.size());
  sessions_[name] = std::move(*session);
  tools_[name] = std::move(registered);
  logger_.Info("mcp server connected", {{"server", name}, {"transport", sc.TransportType()}, {"tools", count}});
  return count;
}

Result<void> Manager::DisconnectServer(const std::string& name, tool::Registry& registry) {
  auto it = sessions_.find(name);
  if (it == sessions_.end()) return Fail(Errorf("server {} not connected", text::Quote(name)));
  for (const auto& tool_name : tools_[name]) registry.Unregister(tool_name);
  tools_.erase(name);
  if (auto ok = it->second->Close(); !ok) {
    logger_.Warn("mcp close failed", {{"server", name}, {"error", ok.error()}});
  }
  sessions_.erase(it);
  logger_.Info("mcp server disconnected", {{"server", name}});
  return {};
}

void Manager::Close() {
  for (auto& [name, session] : sessions_) {
    if (auto ok = session->Close(); !ok) logger_.Warn("mcp close failed", {{"server", name}, {"error", ok.error()}});
  }
  sessions_.clear();
  tools_.clear();
}

}  // namespace navri::mcp
