#include "service/service.h"

#include <system_error>
#include <thread>

#include "base/http_client.h"
#include "base/text.h"
#include "bootstrap/bootstrap.h"
#include "bootstrap/model_memory.h"
#include "handler/handler.h"
#include "locale/locale.h"
#include "mcp/manager.h"
#include "navri/build_info.h"
#include "service/http_server.h"
#include "service/metered.h"
#include "service/own_address.h"
#include "service/run_events.h"
#include "session/session.h"

namespace navri::service {

namespace {

constexpr Duration kModelServerProbeTimeout = std::chrono::seconds(5);

HttpServer::Options ServerOptions(const config::HTTP& c) {
  HttpServer::Options o;
  if (c.IdleTimeout > Duration::zero()) o.idle_timeout = c.IdleTimeout;
  if (c.MaxConnections > 0) o.max_connections = static_cast<size_t>(c.MaxConnections);
  if (c.MaxRuns > 0) o.max_runs = static_cast<size_t>(c.MaxRuns);
  return o;
}

constexpr Duration kStoreProbeTimeout = std::chrono::seconds(1);

// What /ready reports as missing: servers whose first connection is under
// way, and a session store that does not answer.
std::vector<std::string> Missing(const Context& ctx, const mcp::Manager& manager, store::Store* db) {
  std::vector<std::string> out;
  if (auto pending = manager.PendingNames(); !pending.empty()) {
    out.push_back("mcp servers connecting: " + text::Join(pending, ", "));
  }
  if (db != nullptr) {
    auto [probe, cancel] = WithTimeout(ctx, kStoreProbeTimeout);
    if (auto r = db->List(probe, {.Limit = 1}); !r) out.push_back("session store: " + r.error().Message());
    cancel();
  }
  return out;
}

metrics::Gauges Gauges(const mcp::Manager& manager, const LiveServer& live) {
  metrics::Gauges g;
  if (const HttpServer* server = live.server.load()) {
    HttpServer::Stats st = server->Load();
    g.runs_active = st.running;
    g.runs_queued = st.queued;
    g.runs_refused = st.refused;
  }
  g.mcp_connected = manager.ConnectedNames().size();
  return g;
}

// Every answer counted by route and status, timed until its last byte was
// handed over (a streamed one when its stream ends).
HttpServer::Routes CountedRoutes(std::shared_ptr<handler::Router> router, std::shared_ptr<metrics::Metrics> counted) {
  auto serve = [router, counted](const Context& c, const handler::Request& req) {
    const auto start = Clock::now();
    handler::Response r = router->Serve(c, req);
    const metrics::Route route = handler::RouteOf(req.Target);
    if (!r.Stream) {
      counted->HTTPRequest(route, r.Status, Clock::now() - start);
      return r;
    }
    r.Stream = [inner = std::move(r.Stream), counted, route, status = r.Status, start](handler::BodyWriter& out) {
      inner(out);
      counted->HTTPRequest(route, status, Clock::now() - start);
    };
    return r;
  };
  auto refuse = [counted](const handler::Request& req, int status, std::string_view message) {
    counted->HTTPRequest(handler::RouteOf(req.Target), status, std::nullopt);
    return handler::Router::Refuse(req, status, message);
  };
  return HttpServer::Routes{.serve = std::move(serve), .is_long = &handler::Router::IsLongRunning, .refuse = refuse};
}

}  // namespace

Result<void> Service::Run(const Context& ctx) {
  const std::string& addr = cfg_.HTTP.Addr;
  if (auto ok = CheckListenAddr(addr); !ok) return Fail(ok.error());
  if (IsOwnAddress(addr, cfg_.LLM.BaseURL)) {
    return Fail(Errorf("--llm-base-url {} is the service's own address {}: it would answer each chat by calling "
                       "itself; give the model server's address (another port)",
                       text::Quote(cfg_.LLM.BaseURL), text::Quote(addr)));
  }
  // Chat runs shell and file tools without asking anyone: open to the network
  // without a token, that is remote code execution for whoever reaches the port.
  if (cfg_.HTTP.APIToken.empty() && !IsLoopbackAddr(addr)) {
    return Fail(Error("refusing to listen on " + text::Quote(addr) +
                      " without --api-token (NAVRI_API_TOKEN): the chat API runs shell and file tools without "
                      "confirmation; set a token or listen on a loopback address such as 127.0.0.1:8080"));
  }

  auto counted = std::make_shared<metrics::Metrics>();
  auto wiring = bootstrap::Start(ctx, cfg_, logger_, [counted](std::shared_ptr<provider::Provider> client) {
    return MeterProvider(std::move(client), counted);
  });
  if (!wiring) return Fail(wiring.error());
  // Shared with the routes: a run left behind at shutdown may still ask it.
  std::shared_ptr<mcp::Manager> manager(std::move(wiring->MCP));
  // Closed on every way out from here on.
  struct CloseMCP {
    mcp::Manager* m;
    ~CloseMCP() { m->Close(); }
  } close_mcp{manager.get()};

  auto live = std::make_shared<LiveServer>();
  Parts parts{.comps = wiring->Comps,
              .db = MeterStore(wiring->Sessions, counted),
              .manager = manager,
              .metrics = counted,
              .live = live};
  HttpServer server(MakeRoutes(parts), logger_, ServerOptions(cfg_.HTTP));
  live->server = &server;
  struct Unlive {
    LiveServer* l;
    ~Unlive() { l->server = nullptr; }
  } unlive{live.get()};
  logger_.Info("http server starting", {{"addr", addr}});
  if (auto r = server.Listen(addr); !r) return Fail(r.error().Wrap("http server"));
  port_ = server.Port();
  // Servers connect while we already answer /health; a chat waits for them
  // (see MakeRoutes), so they count as connecting before the first request.
  manager->ConnectAllInBackground(ctx, *wiring->Comps.Registry);
  if (auto r = server.Start(); !r) return Fail(r.error().Wrap("http server"));
  logger_.Info("navri ready", {{"llm", cfg_.LLM.BaseURL}, {"model", cfg_.LLM.Model}, {"version", build::VersionText()}});
  std::jthread probe;
  try {
    probe = std::jthread([this, &ctx, client = wiring->Comps.Model->Client()] {
      if (client) WarnAboutModelServer(ctx, *client);
    });
  } catch (const std::system_error&) {
    // Under a task limit the service runs on without the check.
  }

  ctx.Wait();
  logger_.Info("shutting down");
  if (auto r = server.Shutdown(cfg_.ShutdownTimeout); !r) return Fail(r.error().Wrap("http server shutdown"));
  logger_.Info("shutdown complete");
  return {};
}

// The routes over the components: one session store, and the agent
// reporting each run to the request that started it. The router is held by
// the run tasks as well: a run left behind at shutdown must not outlive what
// it uses.
HttpServer::Routes Service::MakeRoutes(const Parts& p) const {
  auto sessions = std::make_shared<session::Store>(p.comps.NewMemory, p.db, cfg_.LLM.Model, cfg_.ProjectDir);
  auto agent = p.comps.Agent;
  // API clients cannot be asked: calls run as with --approve all, except the
  // writes that always ask (outside the project, .git/, .navri/), refused.
  const tool::ApprovalPolicy policy{
      .approve = tool::Approve::kAll, .asking = tool::Asking::kNobody, .project_dir = cfg_.ProjectDir};
  // A chat that comes while the servers still connect waits for them (each
  // within the MCP timeout), so the first chat has the tools of the hundredth.
  auto runner = [agent, policy, manager = p.manager, counted = p.metrics](const Context& c, memory::Memory& mem,
                                                                  std::string_view msg,
                                                                  const handler::RunEvents* events) {
    manager->WaitConnected(c);
    handler::RunEvents metered = events != nullptr ? *events : handler::RunEvents{};
    metered.OnToolResult = [counted, inner = std::move(metered.OnToolResult)](const handler::ToolResultEvent& t) {
      counted->ToolCall(t.Name, t.IsError);
      if (inner) inner(t);
    };
    return RunWithEvents(*agent, c, mem, msg, &metered, policy);
  };
  handler::Options opts{
      .APIToken = cfg_.HTTP.APIToken,
      .ModelName = cfg_.LLM.Model,
      .Missing = [manager = p.manager, db = p.db](const Context& c) { return Missing(c, *manager, db.get()); },
      .Metrics = p.metrics,
      .Gauges = [manager = p.manager, live = p.live] { return Gauges(*manager, *live); },
  };
  std::shared_ptr<handler::Router> router = handler::New(std::move(runner), sessions, logger_, std::move(opts));
  return CountedRoutes(router, p.metrics);
}

// A new user's first mistakes are a model server that is not running, or
// runs on another port, and a model it does not have: say so at start, not
// at the first failed chat.
void Service::WarnAboutModelServer(const Context& ctx, provider::Provider& client) const {
  bootstrap::ModelCheck check = bootstrap::CheckModel(ctx, client, cfg_.LLM.Model, kModelServerProbeTimeout);
  if (ctx.Done()) return;
  if (check.err && (check.err.Is(http::ErrUnreachable()) || check.err.Is(ErrDeadlineExceeded()))) {
    const locale::Messages& m = locale::Current();
    logger_.Warn("no model server answers",
                 {{"llm", cfg_.LLM.BaseURL},
                  {"error", check.err},
                  {"hint", std::string(m.NoServerHow) + "; " + std::string(m.NoServerPorts)}});
    return;
  }
  if (check.listed && !check.found) {
    logger_.Warn(bootstrap::MissingModelText(cfg_.LLM.Model, check),
                 {{"llm", cfg_.LLM.BaseURL}, {"hint", "choose one with --llm-model NAME (or LLM_MODEL)"}});
  }
}

std::unique_ptr<Service> New(config::Config cfg, log::Logger logger) {
  return std::make_unique<Service>(std::move(cfg), std::move(logger));
}

}  // namespace navri::service
