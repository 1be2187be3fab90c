#include "scripted_provider.h"

#include <utility>

namespace navri::testing {

ScriptedReply TextReply(std::string content, std::string reasoning) {
  ScriptedReply r;
  r.Response.Content = std::move(content);
  r.Response.Reasoning = std::move(reasoning);
  r.Response.StopReason = "stop";
  return r;
}

ScriptedReply ToolReply(const std::vector<CallSpec>& calls, std::string content) {
  ScriptedReply r;
  r.Response.Content = std::move(content);
  r.Response.StopReason = "tool_calls";
  int n = 0;
  for (const auto& c : calls) {
    r.Response.ToolCalls.push_back({"call_" + std::to_string(++n), c.Name, c.Arguments});
  }
  return r;
}

ScriptedReply ErrorReply(Error err) {
  ScriptedReply r;
  r.Err = std::move(err);
  return r;
}

void ScriptedProvider::Add(ScriptedReply reply) {
  std::lock_guard lock(mu_);
  replies_.push_back(std::move(reply));
}

void ScriptedProvider::SetFallback(ScriptedReply reply) {
  std::lock_guard lock(mu_);
  fallback_ = std::move(reply);
}

void ScriptedProvider::SetResponder(std::function<ScriptedReply(const provider::ChatParams&)> fn) {
  std::lock_guard lock(mu_);
  responder_ = std::move(fn);
}

void ScriptedProvider::SetOnCall(std::function<void(const provider::ChatParams&)> fn) {
  std::lock_guard lock(mu_);
  on_call_ = std::move(fn);
}

Result<provider::ChatResponse> ScriptedProvider::Chat(const Context& ctx, const provider::ChatParams& params) {
  return Answer(ctx, params, false, nullptr);
}

Result<provider::ChatResponse> ScriptedProvider::ChatStream(const Context& ctx, const provider::ChatParams& params,
                                                            const provider::StreamCallback& callback) {
  return Answer(ctx, params, true, &callback);
}

Result<provider::ChatResponse> ScriptedProvider::Answer(const Context& ctx, const provider::ChatParams& params,
                                                        bool streamed, const provider::StreamCallback* callback) {
  ScriptedReply reply;
  std::function<void(const provider::ChatParams&)> on_call;
  {
    std::lock_guard lock(mu_);
    calls_.push_back({streamed, params});
    on_call = on_call_;
    if (responder_) {
      reply = responder_(params);
    } else if (next_ < replies_.size()) {
      reply = replies_[next_++];
    } else if (fallback_) {
      reply = *fallback_;
    } else {
      reply = ErrorReply(Error("scripted provider: no reply left"));
    }
  }
  if (on_call) on_call(params);
  // Like a real client: a done context ends the call.
  if (reply.BlockUntilDone) ctx.Wait();
  if (ctx.Done()) return Fail(ctx.Err());
  if (reply.Err) return Fail(reply.Err);
  if (streamed && callback != nullptr && *callback) {
    if (!reply.Deltas.empty()) {
      for (const auto& d : reply.Deltas) (*callback)(d);
    } else {
      if (!reply.Response.Reasoning.empty()) (*callback)({reply.Response.Reasoning, true});
      if (!reply.Response.Content.empty()) (*callback)({reply.Response.Content, false});
    }
  }
  return reply.Response;
}

std::vector<ScriptedProvider::Call> ScriptedProvider::Calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

size_t ScriptedProvider::CallCount() const {
  std::lock_guard lock(mu_);
  return calls_.size();
}

std::vector<provider::ChatParams> ScriptedProvider::StreamRequests() const {
  std::lock_guard lock(mu_);
  std::vector<provider::ChatParams> out;
  for (const auto& c : calls_) {
    if (c.Streamed) out.push_back(c.Params);
  }
  return out;
}

}  // namespace navri::testing
