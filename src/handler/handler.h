#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/http_client.h"
#include "base/json.h"
#include "log/log.h"
#include "memory/memory.h"
#include "metrics/metrics.h"
#include "provider/provider.h"
#include "session/session.h"

// The routes of the HTTP service, independent of the server that carries them.
namespace navri::handler {

struct Request {
  std::string Method;
  std::string Target;  // path and query
  http::Headers Headers;
  std::string Body;
  // The client's X-Request-ID when valid, else a fresh one; the server sends it back.
  std::string RequestID;
};

// Receives a streamed body as it is produced; safe to call from the request's task.
class BodyWriter {
 public:
  virtual ~BodyWriter() = default;
  // False once the client is gone (the request's context ends as well).
  virtual bool Write(std::string_view data) = 0;
};

struct Response {
  int Status = 200;
  http::Headers Headers;
  std::string Body;
  // Set for a streamed answer: called on the request's task once the head is
  // sent; what it writes goes out as it comes. Body is not used then.
  std::function<void(BodyWriter& out)> Stream;
  // While streaming, written whenever nothing else went out for KeepAliveEvery.
  std::string KeepAlive;
  Duration KeepAliveEvery{0};
};

// One tool call of a run, as the model asked for it.
struct ToolCallEvent {
  std::string Name;
  std::string Arguments;  // raw JSON text
  std::string Label;      // "read main.go"
  std::string Preview;    // what it would change: a diff, the command, the URL
};

struct ToolResultEvent {
  std::string Name;
  bool IsError = false;
  Duration Elapsed{0};
  std::string Content;  // the result, or why it was declined or blocked
  // "ok", "error", "declined" or "blocked"; empty: from IsError.
  std::string Status;

  std::string StatusText() const { return !Status.empty() ? Status : IsError ? "error" : "ok"; }
};

// What a run reports while it goes, for streamed answers; called on the
// run's task. Any member may be empty.
struct RunEvents {
  std::function<void(const provider::ChatDelta& delta)> OnDelta;
  std::function<void(const ToolCallEvent& call)> OnToolCall;
  std::function<void(const ToolResultEvent& result)> OnToolResult;
  std::function<void(const provider::Usage& usage)> OnUsage;  // once per model call
};

// What the handler needs of the agent. events may be null.
using ChatRunner = std::function<Result<std::string>(const Context& ctx, memory::Memory& mem, std::string_view message,
                                                     const RunEvents* events)>;

struct Options {
  // When set, the chat routes and /v1 require "Authorization: Bearer <APIToken>".
  std::string APIToken;
  // The configured model, shown in the metadata of the one model /v1/models lists.
  std::string ModelName;
  // A comment line written to an event stream after this long without events.
  Duration KeepAliveEvery = std::chrono::seconds(15);
  // What keeps the service from being ready (servers still connecting, a
  // store that cannot be reached); empty when ready. None: always ready.
  std::function<std::vector<std::string>(const Context& ctx)> Missing;
  // GET /metrics shows these (behind the token when one is set); none: 404.
  std::shared_ptr<metrics::Metrics> Metrics;
  std::function<metrics::Gauges()> Gauges;
};

// The route a request is counted under.
metrics::Route RouteOf(std::string_view target);

class Router {
 public:
  Router(ChatRunner runner, std::shared_ptr<session::Store> store, log::Logger logger, Options opts);

  // ctx ends when the client goes away; a chat run stops with it.
  Response Serve(const Context& ctx, const Request& req) const;
  // True for the requests that run the agent and may take long.
  static bool IsLongRunning(const Request& req);
  // The answer to a request the server will not serve (busy, shutting down,
  // too large): status with message in the error shape of the route asked for.
  static Response Refuse(const Request& req, int status, std::string_view message);

 private:
  Response Chat(const Context& ctx, const Request& req) const;
  Response ChatEvents(const Context& ctx, std::string id, std::shared_ptr<session::Session> session,
                      std::string message) const;
  Response Completions(const Context& ctx, const Request& req) const;
  Response CompletionStream(const Context& ctx, const Json& body, std::shared_ptr<session::Session> session,
                            std::string message) const;
  Response CompletionBlocking(const Context& ctx, std::shared_ptr<session::Session> session,
                              std::string message) const;
  Response Models(const Request& req) const;
  Response Ready(const Context& ctx, const Request& req) const;
  Response Metrics(const Request& req) const;
  // /api/sessions: the saved conversations, one of them, or its deletion.
  Response Sessions(const Context& ctx, const Request& req, std::string_view path) const;
  bool Authorized(const Request& req) const;
  // The run on the session's memory, once no other run holds it; errors cut for logs and clients.
  Result<std::string> Run(const Context& ctx, session::Session& session, const std::string& message,
                          const RunEvents* events) const;

  ChatRunner runner_;
  std::shared_ptr<session::Store> store_;
  log::Logger logger_;
  Options opts_;
};

// 503 for a session store that cannot be reached, 500 for the rest.
int StatusOf(const Error& err);

std::unique_ptr<Router> New(ChatRunner runner, std::shared_ptr<session::Store> store, log::Logger logger,
                            Options opts = {});

// A JSON answer: Content-Type application/json, the value and a line feed,
// with <, > and & inside strings escaped.
Response WriteJSON(int status, const Json& value);

}  // namespace navri::handler
