#include "provider/raw/client.h"

#include "base/json.h"
#include "provider/httpapi/httpapi.h"
#include "provider/httpapi/limits.h"
#include "provider/raw/protocol.h"
#include "provider/raw/stream_parser.h"

namespace navri::provider::raw {

namespace {

constexpr std::string_view kChatPath = "/chat/completions";

Error badShape(std::string_view what) { return Errorf("unmarshal response: {}", what); }

// A 200 body of a blocking call: only the first choice's content, its finish
// reason and the usage are read.
Result<ChatResponse> fromBody(std::string_view body) {
  auto parsed = ParseJSON(body);
  if (!parsed) return Fail(parsed.error().Wrap("unmarshal response"));
  const Json& j = *parsed;
  if (!j.is_object()) return Fail(badShape("the body is not a JSON object"));
  auto choices = j.find("choices");
  if (choices != j.end() && !choices->is_null() && !choices->is_array()) {
    return Fail(badShape("\"choices\" is not an array"));
  }
  if (choices == j.end() || choices->is_null() || choices->empty()) {
    return Fail(Error("empty choices in response"));
  }
  const Json& choice = (*choices)[0];
  if (!choice.is_object() && !choice.is_null()) return Fail(badShape("a choice is not an object"));
  std::string content, finish;
  if (choice.is_object()) {
    if (auto f = choice.find("finish_reason"); f != choice.end() && !f->is_null()) {
      if (!f->is_string()) return Fail(badShape("\"finish_reason\" is not a string"));
      finish = f->get<std::string>();
    }
    if (auto m = choice.find("message"); m != choice.end() && !m->is_null()) {
      if (!m->is_object()) return Fail(badShape("\"message\" is not an object"));
      if (auto c = m->find("content"); c != m->end() && !c->is_null()) {
        if (!c->is_string()) return Fail(badShape("\"content\" is not a string"));
        content = c->get<std::string>();
      }
    }
  }
  parsedReply reply = parseResponse(content);
  ChatResponse resp;
  resp.Content = std::move(reply.Content);
  resp.Reasoning = std::move(reply.Reasoning);
  resp.StopReason = stopReason(std::move(finish), reply.ToolCalls);
  resp.ToolCalls = std::move(reply.ToolCalls);
  if (auto u = j.find("usage"); u != j.end() && u->is_object()) {
    resp.Usage = httpapi::Usage::FromJSON(*u).ToProviderUsage();
  }
  return resp;
}

}  // namespace

std::unique_ptr<Client> New(std::string baseURL, const std::vector<httpapi::Option>& options) {
  return std::make_unique<Client>(httpapi::MakeSettings(std::move(baseURL), options));
}

Result<ChatResponse> Client::Chat(const Context& ctx, const ChatParams& params) {
  auto body = buildRequest(s_.Model, params, false);
  if (!body) return Fail(body.error());
  auto got = httpapi::PostJSON(ctx, s_, kChatPath, std::move(*body));
  if (!got) return Fail(got.error());
  return fromBody(*got);
}

Result<ChatResponse> Client::ChatStream(const Context& ctx, const ChatParams& params,
                                        const StreamCallback& callback) {
  auto body = buildRequest(s_.Model, params, true);
  if (!body) return Fail(body.error());
  httpapi::AnswerMeter meter(callback);
  sseParser parser(meter.Callback());
  auto r = httpapi::PostStream(ctx, s_, kChatPath, std::move(*body),
                               [&](std::string_view data) { return meter.Check(parser.Feed(data)); });
  if (!r) return Fail(r.error());
  auto resp = parser.Finish();
  if (!resp) return Fail(resp.error().Wrap("read sse stream"));
  return resp;
}

Result<std::vector<ModelInfo>> Client::ListModels(const Context& ctx) {
  return httpapi::ListModels(ctx, s_.BaseURL, s_.APIKey, s_.Extra(), s_.HTTP);
}

}  // namespace navri::provider::raw
