#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "base/http_client.h"
#include "log/log.h"
#include "mcp/transport.h"

namespace navri::mcp {

// Reads a server-sent event stream: calls on_event for each event with data.
class SseReader {
 public:
  using EventFn = std::function<bool(std::string_view event, std::string_view data)>;
  explicit SseReader(size_t max_line) : lines_(max_line) {}
  // False when on_event asked to stop; an error for an overlong line.
  Result<bool> Feed(std::string_view chunk, const EventFn& on_event);
  // Delivers an event left without its closing blank line.
  Result<bool> Finish(const EventFn& on_event);

 private:
  bool Line(std::string_view line, const EventFn& on_event);
  bool Dispatch(const EventFn& on_event);
  http::LineSplitter lines_;
  std::string event_;
  std::string data_;
  bool has_data_ = false;
};

struct HttpOptions {
  std::string url;
  // Set on every request after our own headers, by canonical name, replacing what is there.
  std::map<std::string, std::string> headers;
  log::Logger logger;
};

// The Streamable HTTP transport: every message is a POST to one endpoint; the
// answer comes back in that POST's response, as one JSON body or as a
// server-sent event stream, read by the call that posted it. The session
// identifier the server hands out is sent back on every later request, and
// the session is deleted on close.
class HttpTransport : public Transport {
 public:
  explicit HttpTransport(HttpOptions opts);
  ~HttpTransport() override;

  Result<void> Start(const Context& ctx, TransportHandlers handlers) override;
  Result<void> Send(const Context& ctx, const std::string& message, std::optional<int64_t> answer_id) override;
  bool AnswersWithinSend() const override { return true; }
  void SetProtocolVersion(const std::string& version) override;
  Result<void> Close() override;

 private:
  http::Headers RequestHeaders() const;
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
};

}  // namespace navri::mcp
