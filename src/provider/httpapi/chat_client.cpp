#include "provider/httpapi/chat_client.h"

#include "provider/httpapi/httpapi.h"
#include "provider/httpapi/limits.h"

namespace navri::provider::httpapi {

namespace {

constexpr std::string_view kChatPath = "/chat/completions";

// A stream the server did not end itself (no finish reason, no [DONE]) is
// whole when its framing says so, as some servers end that way; not when
// only a closed connection ended it, nor when it held nothing at all (a
// body in an encoding we cannot read).
Result<void> CheckWhole(const StreamReader& reader, const ChatResponse& resp, bool by_close) {
  if (reader.Complete()) return {};
  bool empty = resp.Content.empty() && resp.Reasoning.empty() && resp.ToolCalls.empty();
  if (!by_close && !empty) return {};
  return Fail(Error("the stream ended before the answer was complete (no finish reason, no [DONE])")
                  .Wrap("read sse stream"));
}

}  // namespace

Result<ChatResponse> ChatClient::Chat(const Context& ctx, const ChatParams& params) {
  auto body = protocol_->BuildRequest(s_.Model, params, false);
  if (!body) return Fail(body.error());
  auto got = PostJSON(ctx, s_, kChatPath, std::move(*body));
  if (!got) return Fail(got.error());
  if (got->Kind == BodyKind::kJSON) return protocol_->ReadBody(got->Text, params);
  // The whole event stream of a server that streams anyway.
  auto reader = protocol_->NewStream(params, {});
  AnswerMeter meter({});
  auto fed = meter.Check(reader->Feed(got->Text), reader->Size());
  if (!fed) return Fail(fed.error().Wrap("read sse stream"));
  auto resp = reader->Finish();
  if (!resp) return Fail(resp.error().Wrap("read sse stream"));
  if (auto cut = CheckWhole(*reader, *resp, false); !cut) return Fail(cut.error());
  return resp;
}

Result<ChatResponse> ChatClient::ChatStream(const Context& ctx, const ChatParams& params,
                                            const StreamCallback& callback) {
  auto body = protocol_->BuildRequest(s_.Model, params, true);
  if (!body) return Fail(body.error());
  AnswerMeter meter(callback);
  auto reader = protocol_->NewStream(params, meter.Callback());
  bool by_close = false;
  auto r = PostStream(
      ctx, s_, kChatPath, std::move(*body),
      [&](std::string_view data) { return meter.Check(reader->Feed(data), reader->Size()); }, &by_close);
  if (!r) return Fail(r.error());
  if (*r) return protocol_->ReadWholeAnswer(**r, params, callback);
  auto resp = reader->Finish();
  if (!resp) return Fail(resp.error().Wrap("read sse stream"));
  if (auto cut = CheckWhole(*reader, *resp, by_close); !cut) return Fail(cut.error());
  return resp;
}

Result<std::vector<ModelInfo>> ChatClient::ListModels(const Context& ctx) {
  return httpapi::ListModels(ctx, s_.BaseURL, s_.APIKey, s_.Extra(), s_.HTTP);
}

}  // namespace navri::provider::httpapi
