/*
 * Connects configured MCP servers by name and exposes each server's tools through a tool registry.
 * ConnectServer reserves the name in connecting_ under mu_, builds a stdio or HTTP transport, and
 * runs the handshake and tool listing through OpenSession outside the lock. It then registers
 * bridge tools, and only after that publishes the session in sessions_ and its tool names in
 * tools_. ConnectAllInBackground runs ConnectServer for every configured name on its own jthread,
 * tracking them in pending_ so WaitConnected can sleep on pending_cv_ until they end. Close
 * cancels those threads through background_, joins them and closes the sessions left;
 * DisconnectServer closes one session and also unregisters its tools.
 */
#include "mcp/manager.h"

#include <system_error>

#include "base/subprocess.h"
#include "base/text.h"
#include "mcp/bridge_tool.h"
#include "mcp/http_transport.h"
#include "mcp/oauth.h"
#include "mcp/stdio_transport.h"

namespace navri::mcp {

namespace {

std::unique_ptr<Transport> CreateStdioTransport(const ServerConfig& sc, Duration grace, log::Logger logger) {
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

std::unique_ptr<Transport> CreateTransport(const ServerConfig& sc, const ConnectOptions& opts, log::Logger logger) {
  // Any transport type other than stdio gets the HTTP transport, and only that one receives
  // opts.auth.
  if (sc.TransportType() == kTransportStdio) return CreateStdioTransport(sc, opts.stop_grace, std::move(logger));
  HttpOptions o;
  o.url = sc.URL;
  o.headers = sc.Headers;
  o.logger = std::move(logger);
  o.auth = opts.auth;
  return std::make_unique<HttpTransport>(std::move(o));
}

}  // namespace

Result<std::shared_ptr<Session>> OpenSession(const Context& ctx, const std::string& name, const ServerConfig& sc,
                                             const ConnectOptions& opts, const log::Logger& logger,
                                             std::vector<ToolInfo>* tools) {
  log::Logger server_log = logger.With({{"server", name}});
  // One limit over the handshake and the tool list: a server that accepts and never answers delays nobody for long.
  auto [limited, cancel] = WithTimeout(ctx, opts.timeout);
  // Rewrites only a deadline error caused by our own limit. When the caller's ctx has ended too,
  // the error is returned as it came, so a cancellation is not reported as a slow server;
  // otherwise the message names the formatted timeout.
  auto timed_out = [&](const Error& err) {
    if (!err.Is(ErrDeadlineExceeded()) || ctx.Done()) return err;
    return err.WrapAs("no answer within " + text::FormatDuration(opts.timeout));
  };
  // The handshake and ListTools both run under limited, so a slow handshake leaves less time for
  // the tool list.
  auto session = Session::Connect(limited, CreateTransport(sc, opts, server_log),
                                  Implementation{std::string(kClientName), std::string(kClientVersion)}, server_log,
                                  opts.elicit);
  if (!session) return Fail(timed_out(session.error()).Wrap("connect"));
  if (tools != nullptr) {
    auto listed = (*session)->ListTools(limited);
    // A session whose tool list fails is closed here with its close result ignored, so the caller
    // does not receive a half-set-up connection.
    if (!listed) {
      (void)(*session)->Close();
      return Fail(timed_out(listed.error()).Wrap("list tools"));
    }
    *tools = std::move(*listed);
  }
  // With tools null the session is returned after the handshake alone.
  return std::move(*session);
}

Manager::Manager(Config config, log::Logger logger) : config_(std::move(config)), logger_(std::move(logger)) {
  // Stored sign-ins are used as they are and refreshed; a new sign-in is `navri mcp login`'s.
  auth_factory_ = [this](const std::string&, const ServerConfig& sc) {
    // The factory captures this and reads logger_, and builds a fresh authorizer from the default
    // token file on each call.
    return oauth::NewAuthorizer(sc.URL, oauth::Options{.token_file = oauth::DefaultTokenFile(), .logger = logger_});
  };
}

// Close joins the background connections before any member is destroyed.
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
  std::lock_guard lock(mu_);
  std::vector<std::string> names;
  for (const auto& [name, s] : sessions_) names.push_back(name);
  return names;
}

std::vector<std::string> Manager::RegisterTools(const std::string& name, const std::vector<ToolInfo>& tools,
                                                const std::shared_ptr<Session>& session, tool::Registry& registry) {
  std::vector<std::string> registered;
  for (const auto& info : tools) {
    // Each bridge tool shares the server's session and the call timeout in force when the server
    // connected.
    auto bridge = NewBridgeTool(info, session, call_timeout_);
    if (!bridge) {
      logger_.Warn("mcp bridge tool failed",
                   {{"server", name}, {"tool", info.Name}, {"error", bridge.error()}});
      continue;
    }
    // A name already taken skips this tool only; the rest still register. Only registered names
    // are returned, so DisconnectServer later removes just these.
    if (auto ok = registry.Register(*bridge); !ok) {
      logger_.Warn("mcp tool name conflict", {{"server", name}, {"tool", info.Name}, {"error", ok.error()}});
      continue;
    }
    registered.push_back(info.Name);
  }
  return registered;
}

Result<int> Manager::ConnectServer(const Context& ctx, const std::string& name, tool::Registry& registry) {
  auto it = config_.MCPServers.find(name);
  {
    std::lock_guard lock(mu_);
    // A second connect of the same name fails whether the first has finished or is still under
    // way; connecting_ covers the gap before sessions_ is filled.
    if (sessions_.contains(name) || connecting_.contains(name)) {
      return Fail(Errorf("server {} already connected", text::Quote(name)));
    }
    if (it == config_.MCPServers.end()) return Fail(Errorf("server {} not found in config", text::Quote(name)));
    if (auto ok = it->second.Validate(name); !ok) return Fail(ok.error());
    // From here every exit must erase name from connecting_, as the failure path and the success
    // block below do.
    connecting_.insert(name);
  }
  const ServerConfig& sc = it->second;
  ConnectOptions opts;
  {
    std::lock_guard lock(mu_);
    // Copied under mu_ because SetElicitHandler may change opts_.elicit concurrently; the connect
    // then runs on the copy without the lock.
    opts = opts_;
  }
  // Only non-stdio servers get an authorizer, a new one for each connect attempt.
  if (auth_factory_ && sc.TransportType() != kTransportStdio) opts.auth = auth_factory_(name, sc);
  std::vector<ToolInfo> tools;
  auto session = OpenSession(ctx, name, sc, opts, logger_, &tools);
  if (!session) {
    {
      std::lock_guard lock(mu_);
      connecting_.erase(name);
    }
    // A server that needs sign-in gets the login command for this server name appended to its
    // message.
    if (session.error().As<AuthRequiredError>() != nullptr) {
      return Fail(session.error().WrapAs(session.error().Message() + "; sign in with: navri mcp login " + name));
    }
    return Fail(session.error());
  }
  // Tools register before the session is published, so ConnectedNames lists a server only once its
  // tools are in the registry.
  std::vector<std::string> registered = RegisterTools(name, tools, *session, registry);
  int count = static_cast<int>(registered.size());
  {
    std::lock_guard lock(mu_);
    connecting_.erase(name);
    (*session)->SetElicitHandler(opts_.elicit);  // it may have changed while we connected
    sessions_[name] = std::move(*session);
    tools_[name] = std::move(registered);
  }
  // The count is the tools registered, which can be fewer than the server listed.
  logger_.Info("mcp server connected", {{"server", name}, {"transport", sc.TransportType()}, {"tools", count}});
  return count;
}

void Manager::SetElicitHandler(ElicitHandler elicit) {
  std::lock_guard lock(mu_);
  opts_.elicit = elicit;
  // A session still connecting picks up the new handler when ConnectServer publishes it, since
  // that step reapplies opts_.elicit under the same lock.
  for (auto& [name, session] : sessions_) session->SetElicitHandler(elicit);
}

void Manager::ConnectAllInBackground(const Context& ctx, tool::Registry& registry) {
  std::vector<std::string> names = ServerNames();
  {
    std::lock_guard lock(mu_);
    background_start_ = Clock::now();
    // All names enter pending_ before any thread starts, so WaitConnected cannot see an empty set
    // while connections are still to begin.
    pending_.insert(names.begin(), names.end());
  }
  for (const auto& name : names) {
    // The lambda copies ctx and the background context but holds registry by reference: the
    // registry must outlive these threads, which Close joins.
    auto connect = [this, name, &registry, ctx, background = background_.first] {
      // Built from both the caller's ctx and background_, so the cancel in Close reaches this
      // connection.
      LinkedContext linked_ctx(ctx, background);
      const Context& linked = linked_ctx.ctx();
      if (auto r = ConnectServer(linked, name, registry); !r) {
        // A shutdown during start-up ends every pending connection; that is no fault of the server.
        if (linked.Done() && !linked.Err().Is(ErrDeadlineExceeded())) {
          // Only a cancellation is logged at debug level; an expired deadline is reported as a
          // failure even though the context is done.
          logger_.Debug("mcp connect cancelled", {{"server", name}});
        } else {
          logger_.Warn("mcp connect failed", {{"server", name}, {"error", r.error()}});
        }
      }
      // Runs after success and failure alike, so pending_ always drains.
      EndPending(name);
    };
    try {
      // The jthread starts here; failing to create the thread throws std::system_error.
      connectors_.emplace_back(connect);
    } catch (const std::system_error& e) {
      // Under a task limit this server is left out rather than waited for.
      logger_.Warn("mcp connect failed", {{"server", name}, {"error", text::LowerFirst(e.what())}});
      EndPending(name);
    }
  }
}

void Manager::EndPending(const std::string& name) {
  {
    std::lock_guard lock(mu_);
    pending_.erase(name);
  }
  // Notified after the lock is released; waiters recheck pending_ under mu_.
  pending_cv_.notify_all();
}

bool Manager::WaitConnected(const Context& ctx) const {
  {
    std::lock_guard lock(mu_);
    // Fast path: nothing was started, or everything has ended.
    if (pending_.empty()) return true;
  }
  // Registered before the lock is taken: it runs at once when ctx is already done.
  Context::Registration wake = ctx.OnDone([this] {
    // Notifying under mu_ keeps the wake from landing between the waiter's predicate check and its
    // sleep.
    std::lock_guard l(mu_);
    pending_cv_.notify_all();
  });
  std::unique_lock lock(mu_);
  // Rechecked after registering, since a connection may have ended meanwhile.
  if (pending_.empty()) return true;
  // Each handshake is bounded by the timeout already; the bound here keeps a
  // waiting chat from outliving it should one overrun.
  const Clock::time_point until = background_start_ + opts_.timeout + std::chrono::milliseconds(500);
  // The bound counts from background_start_, not from this call. With a 30s timeout, a wait begun
  // 10s after the start sleeps at most about 20.5s.
  pending_cv_.wait_until(lock, until, [&] { return pending_.empty() || ctx.Done(); });
  // False when the bound passed, or ctx ended, with names still pending.
  return pending_.empty();
}

std::vector<std::string> Manager::PendingNames() const {
  std::lock_guard lock(mu_);
  return {pending_.begin(), pending_.end()};
}

Result<void> Manager::DisconnectServer(const std::string& name, tool::Registry& registry) {
  std::shared_ptr<Session> session;
  std::vector<std::string> names;
  {
    std::lock_guard lock(mu_);
    auto it = sessions_.find(name);
    if (it == sessions_.end()) return Fail(Errorf("server {} not connected", text::Quote(name)));
    // The session and tool names are taken out under the lock; unregistering and closing then run
    // without it, so a slow close does not block other callers.
    session = std::move(it->second);
    sessions_.erase(it);
    names = std::move(tools_[name]);
    tools_.erase(name);
  }
  for (const auto& tool_name : names) registry.Unregister(tool_name);
  // A failed close is only logged, and the server counts as disconnected either way.
  if (auto ok = session->Close(); !ok) {
    logger_.Warn("mcp close failed", {{"server", name}, {"error", ok.error()}});
  }
  logger_.Info("mcp server disconnected", {{"server", name}});
  return {};
}

void Manager::Close() {
  // Cancelling first lets each connector's ConnectServer end early.
  background_.second();
  connectors_.clear();  // joins: every pending connection has ended by now
  std::map<std::string, std::shared_ptr<Session>> sessions;
  {
    std::lock_guard lock(mu_);
    // Swapped out so the sessions close without mu_ held, and a second Close finds nothing left to
    // close.
    sessions.swap(sessions_);
    tools_.clear();
  }
  for (auto& [name, session] : sessions) {
    if (auto ok = session->Close(); !ok) logger_.Warn("mcp close failed", {{"server", name}, {"error", ok.error()}});
  }
}

}  // namespace navri::mcp
