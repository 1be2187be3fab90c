#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "handler/handler.h"
#include "log/log.h"

namespace navri::service {

// The HTTP/1.1 server of the service on Boost.Asio and Beast. Short requests
// are answered on the network threads; long ones (the agent runs) each get a
// task of their own, with a context that ends when the client hangs up.
class HttpServer {
 public:
  using Handler = std::function<handler::Response(const Context& ctx, const handler::Request& req)>;
  using IsLong = std::function<bool(const handler::Request& req)>;

  struct Options {
    size_t max_body = 1 << 20;  // a larger body gets 413 and is read no further
    int threads = 2;
  };

  HttpServer(Handler handler, IsLong is_long, log::Logger logger, Options opts);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Binds and listens ("host:port"; an empty host means every interface).
  Result<void> Listen(const std::string& addr);
  // The port actually bound (useful with port 0).
  int Port() const;
  // Starts accepting and serving on the network threads.
  void Start();
  // Stops accepting, closes idle connections and waits for requests in
  // progress until timeout; then cancels what still runs and fails with
  // the deadline error.
  Result<void> Shutdown(Duration timeout);

  struct State;  // shared with the connections

 private:
  std::shared_ptr<State> state_;
};

// True when addr names only the loopback interface.
bool IsLoopbackAddr(const std::string& addr);

}  // namespace navri::service
