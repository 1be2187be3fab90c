#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/http_client.h"
#include "base/json.h"
#include "log/log.h"
#include "memory/memory.h"
#include "session/session.h"

// The routes of the HTTP service, independent of the server that carries them.
namespace navri::handler {

struct Request {
  std::string Method;
  std::string Target;  // path and query
  http::Headers Headers;
  std::string Body;
};

struct Response {
  int Status = 200;
  http::Headers Headers;
  std::string Body;
};

// What the handler needs of the agent.
using ChatRunner = std::function<Result<std::string>(const Context& ctx, memory::Memory& mem, std::string_view message)>;

struct Options {
  // When set, POST /api/chat requires "Authorization: Bearer <APIToken>".
  std::string APIToken;
};

class Router {
 public:
  Router(ChatRunner runner, std::shared_ptr<session::Store> store, log::Logger logger, Options opts);

  // ctx ends when the client goes away; a chat run stops with it.
  Response Serve(const Context& ctx, const Request& req) const;
  // True for the requests that run the agent and may take long.
  static bool IsLongRunning(const Request& req);
  // The answer to a request the server will not serve (busy, shutting down,
  // too large): status with message in the JSON error shape.
  static Response Refuse(const Request& req, int status, std::string_view message);

 private:
  Response Chat(const Context& ctx, const Request& req) const;
  bool Authorized(const Request& req) const;

  ChatRunner runner_;
  std::shared_ptr<session::Store> store_;
  log::Logger logger_;
  Options opts_;
};

std::unique_ptr<Router> New(ChatRunner runner, std::shared_ptr<session::Store> store, log::Logger logger,
                            Options opts = {});

// A JSON answer: Content-Type application/json, the value and a line feed,
// with <, > and & inside strings escaped.
Response writeJSON(int status, const Json& value);

}  // namespace navri::handler
