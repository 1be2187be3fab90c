#pragma once

#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "provider/provider.h"

namespace navri::testing {

// One scripted model answer.
struct ScriptedReply {
  provider::ChatResponse Response;
  // Returned instead of Response when set.
  Error Err;
  // Pieces streamed before the answer; when empty, ChatStream streams the
  // reasoning and the content as one piece each (empty ones are skipped).
  std::vector<provider::ChatDelta> Deltas;
  // Wait until the call's context is done, then fail with its error.
  bool BlockUntilDone = false;
};

// A plain text answer.
ScriptedReply TextReply(std::string content, std::string reasoning = "");
// An answer that calls one tool per entry, with identifiers "call_1", "call_2", ...
struct CallSpec {
  std::string Name;
  std::string Arguments;
};
ScriptedReply ToolReply(const std::vector<CallSpec>& calls, std::string content = "");
ScriptedReply ErrorReply(Error err);

// A Provider that answers Chat and ChatStream from one table, in order, and
// records every request. Once the table is used up, the fallback answers
// (when set), else the call fails with "scripted provider: no reply left".
// Safe to use from several tasks at once.
class ScriptedProvider : public provider::Provider {
 public:
  struct Call {
    bool Streamed = false;
    provider::ChatParams Params;
  };

  ScriptedProvider() = default;
  explicit ScriptedProvider(std::vector<ScriptedReply> replies) : replies_(std::move(replies)) {}

  void Add(ScriptedReply reply);
  void SetFallback(ScriptedReply reply);
  // Called with each request instead of the table when set (for replies that
  // depend on what was asked).
  void SetResponder(std::function<ScriptedReply(const provider::ChatParams&)> fn);
  // Called on the calling task when a call starts, before it answers.
  void SetOnCall(std::function<void(const provider::ChatParams&)> fn);

  Result<provider::ChatResponse> Chat(const Context& ctx, const provider::ChatParams& params) override;
  Result<provider::ChatResponse> ChatStream(const Context& ctx, const provider::ChatParams& params,
                                            const provider::StreamCallback& callback) override;

  std::vector<Call> Calls() const;
  size_t CallCount() const;
  // The requests of ChatStream only (the agent's loop), in order.
  std::vector<provider::ChatParams> StreamRequests() const;

 private:
  Result<provider::ChatResponse> Answer(const Context& ctx, const provider::ChatParams& params, bool streamed,
                                        const provider::StreamCallback* callback);

  mutable std::mutex mu_;
  std::vector<ScriptedReply> replies_;
  size_t next_ = 0;
  std::optional<ScriptedReply> fallback_;
  std::function<ScriptedReply(const provider::ChatParams&)> responder_;
  std::function<void(const provider::ChatParams&)> on_call_;
  std::vector<Call> calls_;
};

}  // namespace navri::testing
