#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "handler/handler.h"
#include "log/log.h"

namespace navri::service {

// The HTTP/1.1 server of the service on Boost.Asio and Beast. Short requests
// are answered on the network threads; long ones (the agent runs) each get a
// task of their own, with a context that ends when the client hangs up.
//
// Every resource a client can make it spend is bounded: open connections
// (more wait in the listen backlog), time idle between requests, runs at once
// (more wait in a bounded queue, then 503), and the wait for cancelled runs
// at shutdown.
class HttpServer {
 public:
  struct Routes {
    std::function<handler::Response(const Context& ctx, const handler::Request& req)> serve;
    // True for the requests that get a task of their own.
    std::function<bool(const handler::Request& req)> is_long;
    // The answer when a request is refused (busy, shutting down, too large),
    // in the error shape of the route it asked for.
    std::function<handler::Response(const handler::Request& req, int status, std::string_view message)> refuse;
  };

  struct Options {
    size_t max_body = 1 << 20;         // a larger body gets 413 and is read no further
    size_t max_header = 64 * 1024;     // larger request heads get 431
    int threads = 2;
    Duration idle_timeout = std::chrono::minutes(2);  // waiting for the next request
    size_t max_connections = 1000;     // beyond it new connections wait in the backlog
    size_t max_runs = 32;              // long requests running at once
    size_t max_queued = 64;            // long requests waiting for a run slot; beyond it 503
    Duration cancel_grace = std::chrono::seconds(3);  // for cancelled runs after the shutdown deadline
  };

  HttpServer(Routes routes, log::Logger logger, Options opts);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Binds and listens ("host:port"; an empty host means every interface).
  Result<void> Listen(const std::string& addr);
  // The port actually bound (useful with port 0).
  int Port() const;
  // Starts accepting and serving on the network threads.
  Result<void> Start();
  // Stops accepting, answers queued requests with 503, closes idle
  // connections and waits for requests in progress until timeout; then
  // cancels what still runs, waits cancel_grace more for it, and fails with
  // the deadline error. Runs that outlive that wait are left behind.
  Result<void> Shutdown(Duration timeout);

  struct Stats {
    uint64_t running = 0;  // long requests running now
    uint64_t queued = 0;   // waiting for a run slot
    uint64_t refused = 0;  // refused a run slot so far (busy, shutting down, no task)
  };
  Stats Load() const;

  struct State;  // shared with the connections and the run tasks

 private:
  std::shared_ptr<State> state_;
};

// True when addr names only the loopback interface.
bool IsLoopbackAddr(const std::string& addr);

}  // namespace navri::service
