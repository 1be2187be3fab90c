/*
 * Runs an MCP client session over a Transport. Connect starts the transport with callbacks into
 * OnMessage and OnClose, performs the initialize handshake, and only then hands the session out.
 * Each request takes a fresh id and places a one-slot Answer channel in pending_. RoundTrip sends
 * the request and waits, while OnMessage removes the matching channel and delivers the result or
 * error. Messages owed to the server (ping replies, cancellations, elicitation answers) go through
 * Post into outbox_, which one background thread drains until life_ ends. OnClose and Close both
 * mark the session closed under mu_ and fail every pending call; Close also stops the threads and
 * the transport, once.
 */
#include "mcp/client.h"

#include "base/text.h"
#include "mcp/jsonrpc.h"

namespace navri::mcp {

namespace {

using namespace std::chrono_literals;

// How long one message we owe the server may take to go out.
constexpr Duration kOutboxSendTimeout = 30s;
// Pages of tools/list read at most; a server that pages on past this is cut off.
constexpr int kMaxToolPages = 100;

}  // namespace

// Exact string match only. A newer or unknown revision is refused.
bool SupportedProtocolVersion(std::string_view version) {
  return version == "2025-11-25" || version == "2025-06-18" || version == "2025-03-26" || version == "2024-11-05";
}

// life_ is set before the outbox thread starts, because RunOutbox waits on it from its first line.
Session::Session(std::unique_ptr<Transport> transport, log::Logger logger)
    : transport_(std::move(transport)), logger_(std::move(logger)) {
  std::tie(life_, end_life_) = WithCancel(Context::Background());
  outbox_task_ = std::thread([this] { RunOutbox(); });
}

// Close joins the outbox and elicitation threads before the members they use are destroyed. Its
// error is dropped here.
Session::~Session() { (void)Close(); }

Result<std::shared_ptr<Session>> Session::Connect(const Context& ctx, std::unique_ptr<Transport> transport,
                                                  const Implementation& client, log::Logger logger,
                                                  ElicitHandler elicit) {
  // The constructor is private, which is why the object is built with new rather than make_shared.
  std::shared_ptr<Session> s(new Session(std::move(transport), std::move(logger)));
  s->elicit_ = std::move(elicit);
  // The session owns the transport, so the handlers capture a raw pointer; a shared_ptr here would
  // make the two keep each other alive.
  Session* self = s.get();
  TransportHandlers handlers{
      [self](std::string_view text) { return self->OnMessage(text); },
      [self](const Error& err) { self->OnClose(err); },
  };
  // Close also joins the outbox thread that the constructor already started.
  if (auto started = s->transport_->Start(ctx, std::move(handlers)); !started) {
    (void)s->Close();
    return Fail(started.error());
  }
  Json params = {
      {"protocolVersion", kLatestProtocolVersion},
      // Elicitation is always declared: a server that asks gets an answer, if only a decline.
      {"capabilities", {{"elicitation", {{"form", Json::object()}}}}},
      {"clientInfo", {{"name", client.Name}, {"version", client.Version}}},
  };
  // As the first request, initialize takes id 1.
  auto init = s->Call(ctx, "initialize", params);
  if (!init) {
    s->transport_->Abandon();
    (void)s->Close();
    return Fail(init.error());
  }
  std::string version = GetString(*init, "protocolVersion");
  if (!init->is_object() || version.empty()) {
    (void)s->Close();
    return Fail(Error("malformed initialize result"));
  }
  // The server may answer with an older revision than the one asked for. Any revision outside the
  // supported list ends the session.
  if (!SupportedProtocolVersion(version)) {
    (void)s->Close();
    return Fail(Error("server offers unsupported protocol version " + text::Quote(version)));
  }
  s->protocol_version_ = version;
  if (auto info = init->find("serverInfo"); info != init->end()) s->server_info_ = *info;
  // The transport learns the revision before the initialized notification goes out.
  s->transport_->SetProtocolVersion(version);
  if (auto sent = s->Notify(ctx, "notifications/initialized", nullptr); !sent) {
    (void)s->Close();
    return Fail(sent.error());
  }
  s->transport_->Initialized();
  return s;
}

Result<std::vector<ToolInfo>> Session::ListTools(const Context& ctx) {
  std::vector<ToolInfo> out;
  std::string cursor;
  for (int page = 0;; ++page) {
    // Pages 0 to 99 are read. At 100 the loop stops with a warning and returns the tools collected
    // so far, not an error.
    if (page == kMaxToolPages) {
      logger_.Warn("mcp tool list cut", {{"pages", kMaxToolPages}});
      break;
    }
    // The first request carries null params. Later requests carry the server's cursor.
    Json params = cursor.empty() ? Json() : Json{{"cursor", cursor}};
    auto r = Call(ctx, "tools/list", params);
    if (!r) return Fail(r.error());
    auto tools = r->is_object() ? r->find("tools") : r->end();
    if (!r->is_object() || tools == r->end() || !tools->is_array()) {
      return Fail(Error("malformed tools/list result: no tools array"));
    }
    for (auto& t : *tools) {
      if (!t.is_object()) {
        logger_.Warn("mcp tool entry ignored", {{"error", "not an object"}});
        continue;
      }
      // An entry without a name is kept here with an empty name.
      ToolInfo info{GetString(t, "name"), GetString(t, "description"), std::nullopt};
      if (auto s = t.find("inputSchema"); s != t.end() && !s->is_null()) info.InputSchema = std::move(*s);
      out.push_back(std::move(info));
    }
    std::string next = GetString(*r, "nextCursor");
    // A server that hands back the cursor it was given would page forever.
    if (next.empty() || next == cursor) break;
    cursor = std::move(next);
  }
  return out;
}

Result<CallToolResult> Session::CallTool(const Context& ctx, std::string_view name, std::string_view arguments_json) {
  int64_t id = next_id_++;
  // The params are built as text so that the arguments go out byte for byte as given, not
  // re-serialised.
  std::string params = "{\"arguments\":" + std::string(arguments_json) + ",\"name\":" + JSONQuote(name) + "}";
  auto r = RoundTrip(ctx, id, "tools/call", jsonrpc::EncodeRawRequest(id, "tools/call", params));
  if (!r) return Fail(r.error());
  if (!r->is_object()) return Fail(Error("malformed tools/call result: not an object"));
  CallToolResult out;
  // Missing or null content gives an empty Content rather than an error.
  if (auto c = r->find("content"); c != r->end() && !c->is_null()) {
    if (!c->is_array()) return Fail(Error("malformed tools/call result: content is not an array"));
    out.Content.assign(c->begin(), c->end());
  }
  out.IsError = GetBool(*r, "isError");
  return out;
}

Result<void> Session::Ping(const Context& ctx) {
  auto r = Call(ctx, "ping", nullptr);
  if (!r) return Fail(r.error());
  return {};
}

Result<Json> Session::Call(const Context& ctx, std::string_view method, const Json& params) {
  // next_id_ is atomic, so concurrent calls always get distinct ids.
  int64_t id = next_id_++;
  return RoundTrip(ctx, id, method, jsonrpc::EncodeRequest(id, method, params));
}

Result<void> Session::Notify(const Context& ctx, std::string_view method, const Json& params) {
  // A send that fails once the session has closed is reported as the close reason, not as the
  // transport's own error.
  if (Closed()) return Fail(ClosedError());
  auto sent = transport_->Send(ctx, jsonrpc::EncodeNotification(method, params), std::nullopt);
  if (!sent && Closed()) return Fail(ClosedError());
  return sent;
}

// The channel is registered before Send. An answer that arrives while Send is still running then
// finds it. With one slot, the TrySend calls in OnMessage and OnClose never block.
Result<Json> Session::RoundTrip(const Context& ctx, int64_t id, std::string_view method, const std::string& message) {
  auto answer = std::make_shared<Answer>(1);
  {
    std::lock_guard lock(mu_);
    if (closed_) return Fail(closed_error_);
    pending_[id] = answer;
  }
  // Every failure path removes the entry, so pending_ does not keep calls that were given up.
  auto forget = [&] {
    std::lock_guard lock(mu_);
    pending_.erase(id);
  };
  // The server may go on working on a call we gave up; tell it (never for the handshake).
  auto cancelled = [&]() -> Result<Json> {
    if (method != "initialize") {
      // Posted rather than sent: ctx is already done, and the outbox sends under life_ instead.
      Post(
          jsonrpc::EncodeNotification("notifications/cancelled", {{"requestId", id}, {"reason", ctx.Err().Message()}}));
    }
    return Fail(ctx.Err());
  };

  if (auto sent = transport_->Send(ctx, message, id); !sent) {
    // Even a failed send may already have delivered the answer, so that answer wins over the
    // error.
    if (auto got = answer->TryReceive()) return std::move(*got);
    forget();
    if (Closed()) return Fail(ClosedError());
    if (ctx.Done()) return cancelled();
    return Fail(sent.error());
  }
  std::optional<Result<Json>> got;
  // For such a transport the answer has already passed through OnMessage by the time Send returns,
  // so an empty channel means the server never answered.
  if (transport_->AnswersWithinSend()) {
    got = answer->TryReceive();
    if (!got) {
      forget();
      if (Closed()) return Fail(ClosedError());
      return Fail(Error("server ended its response without an answer"));
    }
  } else {
    // An empty result here means the wait ended without an answer: either ctx ended, or the
    // session was closed.
    got = answer->Receive(ctx);
    if (!got) {
      forget();
      if (ctx.Done()) return cancelled();
      return Fail(ClosedError());
    }
  }
  return std::move(*got);
}

// Returns the id of a call this text answered (the last one, for a batch), or nullopt when it
// answered none.
Result<std::optional<int64_t>> Session::OnMessage(std::string_view text) {
  auto messages = jsonrpc::Parse(text);
  if (!messages) {
    // Such a message may have been the answer someone waits for: nothing more from this server can be trusted.
    if (messages.error().Is(jsonrpc::ErrTooDeep())) OnClose(messages.error().Wrap("protocol error"));
    // Any other parse failure fails only this text, and the session stays open.
    return Fail(messages.error());
  }
  std::optional<int64_t> answered;
  std::optional<Error> fault;
  for (auto& j : *messages) {
    auto m = jsonrpc::Decode(std::move(j));
    if (!m) {
      // Only the first decode error is kept, and the remaining messages are still handled. The
      // error is reported only if nothing in the text answered a call.
      if (!fault) fault = m.error().Wrap("malformed message");
      continue;
    }
    switch (m->kind) {
      case jsonrpc::Kind::kRequest:
        OnServerRequest(std::move(m->id), m->method, std::move(m->params));
        break;
      case jsonrpc::Kind::kNotification:
        logger_.Debug("mcp notification", {{"method", m->method}});
        break;
      case jsonrpc::Kind::kResponse: {
        // Answers with ids that are not ours, or for calls already forgotten after a timeout, are
        // logged and dropped.
        auto id = jsonrpc::OurId(m->id);
        std::shared_ptr<Answer> waiting;
        if (id) {
          std::lock_guard lock(mu_);
          if (auto it = pending_.find(*id); it != pending_.end()) {
            waiting = std::move(it->second);
            pending_.erase(it);
          }
        }
        if (!waiting) {
          logger_.Debug("mcp answer for no waiting call", {{"id", DumpJSON(m->id)}});
          break;
        }
        if (m->error) {
          // A JSON-RPC error answer becomes the waiting call's error.
          waiting->TrySend(std::unexpected(*m->error));
        } else {
          waiting->TrySend(std::move(m->result));
        }
        answered = id;
        break;
      }
    }
  }
  if (!answered && fault) return Fail(*fault);
  return answered;
}

// Every reply goes through Post, so the thread reading messages never waits on a send.
void Session::OnServerRequest(Json id, const std::string& method, Json params) {
  if (method == "ping") {
    Post(jsonrpc::EncodeResult(id, Json::object()));
    return;
  }
  if (method == "elicitation/create") {
    Elicit(std::move(id), std::move(params));
    return;
  }
  logger_.Debug("mcp server request refused", {{"method", method}});
  Post(jsonrpc::EncodeError(id, jsonrpc::kMethodNotFound, "method not found: " + method));
}

void Session::SetElicitHandler(ElicitHandler elicit) {
  std::lock_guard lock(elicit_mu_);
  elicit_ = std::move(elicit);
}

void Session::Elicit(Json id, Json params) {
  std::lock_guard lock(elicit_mu_);
  // The check runs under elicit_mu_. Close ends life_ before it takes that lock to collect
  // threads, so no thread can start after the collection.
  if (life_.Done()) return;
  // The handler is copied, so a later SetElicitHandler does not affect an elicitation already
  // under way.
  ElicitHandler handler = elicit_ ? elicit_ : HandlerFor(ElicitMode::kDecline);
  // Off the reading task: the answer may wait for a person while other messages keep coming.
  elicitations_.emplace_back([this, handler, id = std::move(id), params = std::move(params)] {
    if (!params.is_object()) {
      Post(jsonrpc::EncodeError(id, jsonrpc::kInvalidParams, "elicitation params must be an object"));
      return;
    }
    // The handler gets life_, so Close can end a wait for a person. Once life_ is done, no answer
    // is posted.
    Json answer = handler(life_, params);
    logger_.Debug("mcp elicitation answered", {{"action", GetString(answer, "action")}});
    if (!life_.Done()) Post(jsonrpc::EncodeResult(id, answer));
  });
}

// Only the first close records its reason. Each later call still drains pending_ and fails those
// calls with that first reason.
void Session::OnClose(const Error& err) {
  std::map<int64_t, std::shared_ptr<Answer>> waiting;
  Error reason;
  {
    std::lock_guard lock(mu_);
    if (!closed_) {
      closed_ = true;
      closed_error_ = err.Wrap("connection lost");
      logger_.Debug("mcp connection lost", {{"error", err}});
    }
    reason = closed_error_;
    waiting.swap(pending_);
  }
  // The channels are filled outside mu_, with the map taken out under the lock.
  for (auto& [id, answer] : waiting) answer->TrySend(std::unexpected(reason));
}

void Session::Post(std::string message) {
  // The outbox holds 64 messages. When it is full, a message is dropped rather than blocking the
  // caller.
  if (!outbox_.TrySend(std::move(message))) logger_.Debug("mcp message dropped", {{"error", "outbox full or closed"}});
}

void Session::RunOutbox() {
  // Receive returns empty once life_ ends. Each send gets 30 seconds, derived from life_ so that
  // Close cuts it short.
  while (auto message = outbox_.Receive(life_)) {
    auto [ctx, cancel] = WithTimeout(life_, kOutboxSendTimeout);
    if (auto sent = transport_->Send(ctx, *message, std::nullopt); !sent) {
      logger_.Debug("mcp send failed", {{"error", sent.error()}});
    }
    cancel();
  }
}

bool Session::Closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

Error Session::ClosedError() const {
  std::lock_guard lock(mu_);
  // Before any close, this falls back to a generic "connection closed".
  return closed_error_ ? closed_error_ : Error("connection closed");
}

// Order matters: fail the waiting calls, end life_, join the elicitation threads, close and join
// the outbox, and only then close the transport those threads send through. Every call returns the
// first call's result.
Result<void> Session::Close() {
  std::call_once(close_once_, [this] {
    std::map<int64_t, std::shared_ptr<Answer>> waiting;
    Error reason;
    {
      std::lock_guard lock(mu_);
      if (!closed_) {
        closed_ = true;
        closed_error_ = Error("connection closed");
      }
      reason = closed_error_;
      waiting.swap(pending_);
    }
    for (auto& [id, answer] : waiting) answer->TrySend(std::unexpected(reason));
    end_life_();
    std::vector<std::jthread> elicitations;
    {
      std::lock_guard lock(elicit_mu_);
      elicitations.swap(elicitations_);
    }
    elicitations.clear();  // joins: each ends with life_
    outbox_.Close();
    if (outbox_task_.joinable()) outbox_task_.join();
    close_result_ = transport_->Close();
  });
  return close_result_;
}

}  // namespace navri::mcp
