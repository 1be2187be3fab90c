#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/context.h"
#include "base/error.h"

namespace navri::mcp {

// What a transport reports back to the session that owns it.
struct TransportHandlers {
  // One received message (a JSON text). The answer is the identifier of the
  // call it answered, if any, or an error when the text was not a message.
  std::function<Result<std::optional<int64_t>>(std::string_view message)> on_message;
  // The connection is gone for good; called at most once, never after Close returned.
  std::function<void(const Error&)> on_close;
};

// Carries JSON-RPC messages to one server and back.
class Transport {
 public:
  virtual ~Transport() = default;

  // Opens the connection (starts the program for stdio) and begins delivering
  // received messages to the handlers.
  virtual Result<void> Start(const Context& ctx, TransportHandlers handlers) = 0;

  // Sends one message. answer_id names the call whose answer is awaited, so a
  // transport that reads answers within Send can stop once it has arrived.
  virtual Result<void> Send(const Context& ctx, const std::string& message, std::optional<int64_t> answer_id) = 0;

  // True when Send returns only after the answers to the message were
  // delivered (HTTP); false when they come later from a reader task (stdio).
  virtual bool AnswersWithinSend() const = 0;

  // The protocol revision agreed in the handshake, for transports that announce it.
  virtual void SetProtocolVersion(const std::string& version) { (void)version; }

  // The handshake is complete: the transport may open what it keeps for the
  // server's own messages.
  virtual void Initialized() {}

  // The server failed its handshake: closing need not wait long for it.
  virtual void Abandon() {}

  // Ends the connection politely; waits for every task of the transport.
  virtual Result<void> Close() = 0;
};

}  // namespace navri::mcp
