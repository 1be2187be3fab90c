#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/channel.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "log/log.h"
#include "mcp/elicit.h"
#include "mcp/transport.h"

namespace navri::mcp {

// The protocol revision we ask for, and every revision we can speak when the
// server offers an older one.
inline constexpr std::string_view kLatestProtocolVersion = "2025-11-25";
bool SupportedProtocolVersion(std::string_view version);

struct Implementation {
  std::string Name;
  std::string Version;
};

// A tool as the server lists it.
struct ToolInfo {
  std::string Name;
  std::string Description;
  std::optional<Json> InputSchema;  // nullopt when the server gave none
};

struct CallToolResult {
  std::vector<Json> Content;  // content items as sent: {"type": "text", "text": ...}, images, resources...
  bool IsError = false;
};

// One MCP client session over a transport: the handshake, then requests
// matched to their answers by identifier. Several calls may be in flight at
// once; every wait honours its Context, and a lost connection fails every
// waiting call at once.
class Session {
 public:
  // Starts the transport and performs the initialisation handshake. The
  // server's elicitation requests go to elicit (none: declined).
  static Result<std::shared_ptr<Session>> Connect(const Context& ctx, std::unique_ptr<Transport> transport,
                                                  const Implementation& client, log::Logger logger,
                                                  ElicitHandler elicit = nullptr);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // The server's tools, following its continuation cursor over at most 100 pages.
  Result<std::vector<ToolInfo>> ListTools(const Context& ctx);
  // arguments_json is a JSON object's text, sent on as written.
  Result<CallToolResult> CallTool(const Context& ctx, std::string_view name, std::string_view arguments_json);
  Result<void> Ping(const Context& ctx);

  // Who answers the server's elicitation requests from now on (none: declined).
  void SetElicitHandler(ElicitHandler elicit);

  // A request and its result; a JSON-RPC error answer is an RpcError.
  Result<Json> Call(const Context& ctx, std::string_view method, const Json& params);
  Result<void> Notify(const Context& ctx, std::string_view method, const Json& params);

  // Ends the connection; calls still waiting fail. Safe to call more than once.
  Result<void> Close();
  bool Closed() const;

  const std::string& ProtocolVersion() const { return protocol_version_; }
  const Json& ServerInfo() const { return server_info_; }

 private:
  Session(std::unique_ptr<Transport> transport, log::Logger logger);
  using Answer = Channel<Result<Json>>;

  Result<Json> RoundTrip(const Context& ctx, int64_t id, std::string_view method, const std::string& message);
  Result<std::optional<int64_t>> OnMessage(std::string_view text);
  void OnServerRequest(Json id, const std::string& method, Json params);
  void Elicit(Json id, Json params);
  void OnClose(const Error& err);
  void Post(std::string message);  // sent later by the outbox task
  void RunOutbox();
  Error ClosedError() const;

  std::unique_ptr<Transport> transport_;
  log::Logger logger_;
  std::atomic<int64_t> next_id_{1};

  mutable std::mutex mu_;  // pending_, closed_, closed_error_
  std::map<int64_t, std::shared_ptr<Answer>> pending_;
  bool closed_ = false;
  Error closed_error_;

  // Messages we owe the server (answers to its pings, cancellations), sent in order off the reading task.
  Channel<std::string> outbox_{64};
  Context life_ = Context::Background();
  CancelFunc end_life_;
  std::thread outbox_task_;
  std::once_flag close_once_;
  Result<void> close_result_;

  std::string protocol_version_;
  Json server_info_;

  std::mutex elicit_mu_;  // elicit_, elicitations_
  ElicitHandler elicit_;
  // Elicitations wait for a person: each runs on a task of its own, joined by Close.
  std::vector<std::jthread> elicitations_;
};

}  // namespace navri::mcp
