#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "support/scripted_http_server.h"

namespace navri::testing {

// A loopback HTTP proxy for plain-http requests in absolute form
// ("GET http://any.host/path HTTP/1.1"). It records each target and forwards
// the request to one backend on 127.0.0.1, whatever host was named, so a
// test can ask for a host that exists nowhere and still reach its server.
class ForwardingProxy {
 public:
  explicit ForwardingProxy(int backend_port);

  // "http://127.0.0.1:<port>", for http_proxy.
  std::string url() const;
  // The absolute URLs asked for, in order.
  std::vector<std::string> targets();

 private:
  void Forward(const HttpRequest& req, int client_fd);

  int backend_port_;
  std::mutex mu_;
  std::vector<std::string> targets_;
  ScriptedHttpServer server_;  // last: its threads use the members above
};

}  // namespace navri::testing
