#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "base/channel.h"
#include "base/http_client.h"
#include "log/log.h"
#include "mcp/transport.h"

namespace navri::mcp {

// Reads a server-sent event stream: calls on_event for each event with data.
// The last event id and the server's reconnection delay are kept for resuming.
class SseReader {
 public:
  using EventFn = std::function<bool(std::string_view event, std::string_view data)>;
  explicit SseReader(size_t max_line) : max_line_(max_line), lines_(max_line) {}
  // False when on_event asked to stop; an error for an overlong line.
  Result<bool> Feed(std::string_view chunk, const EventFn& on_event);
  // Delivers an event left without its closing blank line.
  Result<bool> Finish(const EventFn& on_event);

  // A new connection: a half-read line or event of the old one is dropped; the last id and delay stay.
  void Restart();

  const std::string& LastEventId() const { return last_id_; }
  // The delay the server asked for before reconnecting, if it sent one.
  std::optional<Duration> Retry() const { return retry_; }

 private:
  bool Line(std::string_view line, const EventFn& on_event);
  bool Dispatch(const EventFn& on_event);
  size_t max_line_;
  http::LineSplitter lines_;
  std::string event_;
  std::string data_;
  bool has_data_ = false;
  std::string last_id_;
  std::optional<Duration> retry_;
};

// Supplies the Authorization header of an HTTP server and recovers from its
// 401 and 403 answers (sign-in, refresh, more scopes).
class Authorizer {
 public:
  virtual ~Authorizer() = default;
  // The value of the Authorization header for the next request, or "" for none.
  virtual std::string Header() = 0;
  // Called with a 401 or 403 answer and its WWW-Authenticate header: true when
  // the request should be sent again with a new header, false when the answer stands.
  virtual Result<bool> Challenge(const Context& ctx, int status, const std::string& www_authenticate) = 0;
};

// A server that wants a sign-in we could not give; found through any wrapping.
struct AuthRequiredError : ErrorNode {};

struct HttpOptions {
  std::string url;
  // Set on every request after our own headers, by canonical name, replacing what is there.
  std::map<std::string, std::string> headers;
  log::Logger logger;
  std::shared_ptr<Authorizer> auth;  // none: a 401 fails with AuthRequiredError
};

// The Streamable HTTP transport: every message is a POST to one endpoint; the
// answer comes back in that POST's response, as one JSON body or as a
// server-sent event stream, read by the call that posted it. A stream that
// breaks off after an event id is resumed with GET and Last-Event-ID. After
// the handshake a GET stream, when the server offers one, carries the
// server's own requests. The session identifier the server hands out is sent
// back on every later request, and the session is deleted on close.
class HttpTransport : public Transport {
 public:
  explicit HttpTransport(HttpOptions opts);
  ~HttpTransport() override;

  Result<void> Start(const Context& ctx, TransportHandlers handlers) override;
  Result<void> Send(const Context& ctx, const std::string& message, std::optional<int64_t> answer_id) override;
  bool AnswersWithinSend() const override { return true; }
  void SetProtocolVersion(const std::string& version) override;
  void Initialized() override;
  Result<void> Close() override;

  // How often a broken stream is resumed, and the delay when the server names none.
  static constexpr int kMaxResumes = 5;
  static constexpr Duration kDefaultRetry = std::chrono::seconds(1);
  // How long the handshake waits for the GET stream to open.
  static constexpr Duration kListenOpenWait = std::chrono::seconds(2);

 private:
  struct Reading;
  http::Headers RequestHeaders() const;
  Result<void> Exchange(const Context& ctx, http::Request req, Reading& r);
  Result<void> Authorized(const Context& ctx, const http::Request& req, Reading& r);
  Result<void> Finish(Reading& r, bool had_session);
  Result<void> Resume(const Context& ctx, Reading& r);
  void Listen();
  bool Deliver(Reading& r, std::string_view data);
  void Lost(const Error& err);

  HttpOptions opts_;
  http::Client client_;
  TransportHandlers handlers_;
  mutable std::mutex mu_;
  std::string session_id_;
  std::string protocol_version_;
  Context life_ = Context::Background();
  CancelFunc end_life_;
  std::once_flag lost_once_;
  std::atomic<bool> closed_{false};
  std::thread listener_;
  Channel<bool> listening_{1};  // the GET stream has its answer (or gave up)
};

}  // namespace navri::mcp
