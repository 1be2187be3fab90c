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
#include "service/http_server.h"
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

  auto wiring = bootstrap::Start(ctx, cfg_, logger_);
  if (!wiring) return Fail(wiring.error());
  const bootstrap::Components* comps = &wiring->Comps;
  mcp::Manager* manager = wiring->MCP.get();
  // Closed on every way out from here on.
  struct CloseMCP {
    mcp::Manager* m;
    ~CloseMCP() { m->Close(); }
  } close_mcp{manager};

  HttpServer server(MakeRoutes(*comps, wiring->Sessions), logger_, ServerOptions(cfg_.HTTP));
  logger_.Info("http server starting", {{"addr", addr}});
  if (auto r = server.Listen(addr); !r) return Fail(r.error().Wrap("http server"));
  port_ = server.Port();
  if (auto r = server.Start(); !r) return Fail(r.error().Wrap("http server"));
  // Servers connect while we already answer: a slow one delays nobody, and its tools join when it is ready.
  manager->ConnectAllInBackground(ctx, *comps->Registry);
  logger_.Info("navri ready", {{"llm", cfg_.LLM.BaseURL}, {"model", cfg_.LLM.Model}});
  std::jthread probe;
  try {
    probe = std::jthread([this, &ctx, client = comps->Model->Client()] {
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
HttpServer::Routes Service::MakeRoutes(const bootstrap::Components& comps,
                                       std::shared_ptr<store::Store> db) const {
  auto sessions = std::make_shared<session::Store>(comps.NewMemory, std::move(db), cfg_.LLM.Model, cfg_.ProjectDir);
  auto agent = comps.Agent;
  ForwardRunEvents(*agent, comps.Registry);
  std::shared_ptr<handler::Router> router = handler::New(
      [agent](const Context& c, memory::Memory& mem, std::string_view msg, const handler::RunEvents* events) {
        return RunWithEvents(*agent, c, mem, msg, events);
      },
      sessions, logger_, handler::Options{.APIToken = cfg_.HTTP.APIToken, .ModelName = cfg_.LLM.Model});
  return HttpServer::Routes{
      .serve = [router](const Context& c, const handler::Request& req) { return router->Serve(c, req); },
      .is_long = &handler::Router::IsLongRunning,
      .refuse = &handler::Router::Refuse,
  };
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
