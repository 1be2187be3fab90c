#pragma once

#include <atomic>
#include <functional>
#include <memory>

#include "base/context.h"
#include "base/error.h"
#include "bootstrap/bootstrap.h"
#include "config/config.h"
#include "log/log.h"
#include "service/http_server.h"

// The HTTP chat service of the serve command.
namespace navri::service {

class Service {
 public:
  Service(config::Config cfg, log::Logger logger) : cfg_(std::move(cfg)), logger_(std::move(logger)) {}

  // Serves until ctx ends, then shuts down gracefully within the shutdown timeout.
  Result<void> Run(const Context& ctx);

  // The port bound, once listening (0 before); for tests that listen on port 0.
  int Port() const { return port_.load(); }

 private:
  HttpServer::Routes MakeRoutes(const bootstrap::Components& comps, std::shared_ptr<store::Store> db) const;
  void WarnAboutModelServer(const Context& ctx, provider::Provider& client) const;

  config::Config cfg_;
  log::Logger logger_;
  std::atomic<int> port_{0};
};

std::unique_ptr<Service> New(config::Config cfg, log::Logger logger);

}  // namespace navri::service
