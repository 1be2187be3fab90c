#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "provider/provider.h"

// The conversation memory as its callers see it: the agent loop, the
// terminal interface and the HTTP service use one conversation through this
// contract, whatever keeps the messages behind it.
namespace navri::memory {

// What a caller is about to send besides the messages. The memory measures
// the system text to fit the window; it never hands it back.
struct ContextRequest {
  std::string System;
  std::vector<provider::ToolDefinition> ToolDefs;
  // Text the caller sends after the returned messages (as a user message, or
  // joined to a last user message); measured like the system text.
  std::string Tail;
};

// The messages to send, in order, and the reply limit to ask for.
struct ContextResult {
  std::vector<provider::Message> Messages;
  int64_t MaxTokens = 0;
};

using DebugFunc = std::function<void(std::string_view line)>;

// The window cannot hold the fixed part of a request (instructions, tool
// definitions) with even a short exchange: no request can succeed until the
// window is raised, so none is sent or retried.
struct WindowTooSmallError : ErrorNode {
  WindowTooSmallError(int64_t window, int64_t fixed, int64_t needed, std::string server_message);
  int64_t Window;  // tokens
  int64_t Fixed;   // the instructions and tool definitions
  int64_t Needed;  // with a short exchange and the margin
  std::string ServerMessage;  // "" when no server refused anything yet
};
Error NewWindowTooSmallError(int64_t window, int64_t fixed, int64_t needed, std::string server_message = "");

// One conversation.
//
// What callers rely on:
//  - The agent appends the user's message when a run starts and every
//    assistant message and tool result as it arises. Before each model
//    request it calls BuildContext with that request's full system text and
//    tool definitions and sends exactly the returned messages with the
//    returned reply limit. When the server still refuses the request as too
//    long, it calls HandleOverflow with the same request and the server's
//    error and retries once with the result.
//  - BuildContext fails with a provider::ContextOverflowError when even the
//    smallest context leaves too little room for a reply.
//  - SetDebug is given the agent's debug callback for one run and cleared
//    (with an empty function) when the run ends.
//  - InputTokens may be read from any task while a run builds contexts on
//    another (the status bar shows it); implementations keep it atomic.
//    Every other operation is called by one task at a time.
//  - Summarize is called when the agent forces a final answer and by the
//    compress command; Messages and SetMessages serve the interface's
//    commands between runs.
class Memory {
 public:
  virtual ~Memory() = default;

  // Stores the message at the end of the conversation.
  virtual void Append(provider::Message message) = 0;
  // Fits the conversation into the window for the next request.
  virtual Result<ContextResult> BuildContext(const Context& ctx, const ContextRequest& req) = 0;
  // Rebuilds the request after the server rejected it as too long.
  virtual Result<ContextResult> HandleOverflow(const Context& ctx, const ContextRequest& req,
                                               const provider::ContextOverflowError& overflow) = 0;
  // The input size of the most recent context built; 0 before the first.
  virtual int64_t InputTokens() const = 0;
  // The effective view: condensed ranges shown as their summaries.
  virtual std::vector<provider::Message> Messages() const = 0;
  // Every stored message, condensed or not, in order.
  virtual std::vector<provider::Message> OriginalMessages() const = 0;
  // Sets the debug callback; an empty function clears it.
  virtual void SetDebug(DebugFunc fn) = 0;
  // Replaces the whole conversation; an empty list clears it.
  virtual void SetMessages(std::vector<provider::Message> messages) = 0;
  // Condenses old messages now.
  virtual Result<void> Summarize(const Context& ctx) = 0;
};

}  // namespace navri::memory
