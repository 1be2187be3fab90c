#pragma once

#include <atomic>
#include <functional>
#include <memory>

#include "base/context.h"
#include "base/error.h"
#include "bootstrap/bootstrap.h"
#include "config/config.h"
#include "log/log.h"
#include "metrics/metrics.h"
#include "service/http_server.h"

// The HTTP chat service of the serve command.
namespace navri::service {

// The server while it runs, for the gauges /metrics shows; null before and after.
struct LiveServer {
  std::atomic<const HttpServer*> server{nullptr};
};

class Service {
 public:
  Service(config::Config cfg, log::Logger logger) : cfg_(std::move(cfg)), logger_(std::move(logger)) {}

  // Serves until ctx ends, then shuts down gracefully within the shutdown timeout.
  Result<void> Run(const Context& ctx);

  // The port bound, once listening (0 before); for tests that listen on port 0.
  int Port() const { return port_.load(); }

 private:
  // What the routes are made of.
  struct Parts {
    const bootstrap::Components& comps;
    std::shared_ptr<store::Store> db;  // null: conversations are kept in memory only
    std::shared_ptr<mcp::Manager> manager;
    std::shared_ptr<metrics::Metrics> metrics;
    std::shared_ptr<LiveServer> live;
  };
  HttpServer::Routes MakeRoutes(const Parts& p) const;
  void WarnAboutModelServer(const Context& ctx, provider::Provider& client) const;

  config::Config cfg_;
  log::Logger logger_;
  std::atomic<int> port_{0};
};

std::unique_ptr<Service> New(config::Config cfg, log::Logger logger);

}  // namespace navri::service
