/*
 * Reads what an endpoint without native tool calling sends back, and plugs that reading into the
 * shared chat client. A 200 body is first decoded into the first choice's content, its finish
 * reason and the usage. That content is then parsed in one of two ways: whole, for a blocking
 * call, or through the stream parser when a streamed call got a plain JSON document. Both paths
 * end in the same assembly of the response. TextProtocol routes requests, bodies and streams to
 * these functions, and New builds a client around it.
 */
#include "provider/raw/client.h"

#include "base/json.h"
#include "base/text.h"
#include "provider/httpapi/httpapi.h"
#include "provider/raw/protocol.h"
#include "provider/raw/stream_parser.h"

namespace navri::provider::raw {

namespace {

Error BadShape(std::string_view what) { return Errorf("unmarshal response: {}", what); }

// What the text protocol reads of a 200 body: the first choice's content,
// its finish reason and the usage.
struct BodyReply {
  std::string Content, Finish;
  provider::Usage Usage;
};

// Each wrongly typed field is a shape error, while absent or null fields are left empty. A server
// error payload is reported before choices are looked at.
Result<BodyReply> DecodeBody(std::string_view body) {
  auto parsed = ParseJSON(body);
  if (!parsed) return Fail(parsed.error().Wrap("unmarshal response"));
  const Json& j = *parsed;
  if (!j.is_object()) return Fail(BadShape("the body is not a JSON object"));
  if (auto err = httpapi::PayloadError(j)) return Fail(*err);
  auto choices = j.find("choices");
  if (choices != j.end() && !choices->is_null() && !choices->is_array()) {
    return Fail(BadShape("\"choices\" is not an array"));
  }
  // A missing, null or empty choices array is its own error, distinct from a wrongly typed one. A
  // null first choice passes and yields an empty reply that carries only the usage.
  if (choices == j.end() || choices->is_null() || choices->empty()) {
    return Fail(Error("empty choices in response"));
  }
  const Json& choice = (*choices)[0];
  if (!choice.is_object() && !choice.is_null()) return Fail(BadShape("a choice is not an object"));
  BodyReply r;
  if (choice.is_object()) {
    if (auto f = choice.find("finish_reason"); f != choice.end() && !f->is_null()) {
      if (!f->is_string()) return Fail(BadShape("\"finish_reason\" is not a string"));
      r.Finish = f->get<std::string>();
    }
    if (auto m = choice.find("message"); m != choice.end() && !m->is_null()) {
      if (!m->is_object()) return Fail(BadShape("\"message\" is not an object"));
      if (auto c = m->find("content"); c != m->end() && !c->is_null()) {
        if (!c->is_string()) return Fail(BadShape("\"content\" is not a string"));
        r.Content = c->get<std::string>();
      }
    }
  }
  if (auto usage = httpapi::Usage::In(j)) r.Usage = usage->ToProviderUsage();
  return r;
}

ChatResponse Assemble(parsedReply reply, std::string finish, const Usage& usage) {
  ChatResponse resp;
  resp.Content = std::move(reply.Content);
  resp.Reasoning = std::move(reply.Reasoning);
  // The stop reason is computed before ToolCalls is moved out on the next line, because StopReason
  // reads the calls. In the other order it would see an empty vector.
  resp.StopReason = StopReason(std::move(finish), reply.ToolCalls);
  resp.ToolCalls = std::move(reply.ToolCalls);
  resp.Usage = usage;
  return resp;
}

// A 200 body of a blocking call.
Result<ChatResponse> FromBody(std::string_view body, const std::vector<ToolDefinition>& tools) {
  auto r = DecodeBody(body);
  if (!r) return Fail(r.error());
  return Assemble(ParseResponse(r->Content, tools), std::move(r->Finish), r->Usage);
}

// A JSON document sent to a streamed call: its content read as a stream,
// each character to the callback.
Result<ChatResponse> WholeAnswer(std::string_view body, const std::vector<ToolDefinition>& tools,
                                     const StreamCallback& callback) {
  auto r = DecodeBody(body);
  if (!r) return Fail(r.error());
  streamParser parser(callback, tools);
  // The parser reads the whole content as one piece and sends it to callback as a stream would.
  // Finalize returns the thinking, calls and text it sorted, and trimming happens here rather than
  // in the parser.
  parser.Feed(r->Content);
  parsedReply reply = parser.Finalize();
  reply.Content = std::string(text::TrimSpace(reply.Content));
  reply.Reasoning = std::string(text::TrimSpace(reply.Reasoning));
  return Assemble(std::move(reply), std::move(r->Finish), r->Usage);
}

// The text protocol on the shared client.
class TextProtocol : public httpapi::Protocol {
 public:
  Result<std::string> BuildRequest(const std::string& default_model, const ChatParams& params,
                                   bool stream) const override {
    return raw::BuildRequest(default_model, params, stream);
  }
  Result<ChatResponse> ReadBody(std::string_view body, const ChatParams& params) const override {
    return FromBody(body, params.Tools);
  }
  Result<ChatResponse> ReadWholeAnswer(std::string_view body, const ChatParams& params,
                                       const StreamCallback& callback) const override {
    return WholeAnswer(body, params.Tools, callback);
  }
  std::unique_ptr<httpapi::StreamReader> NewStream(const ChatParams& params, StreamCallback callback) const override {
    // Each streamed call gets a fresh parser that holds the request's offered tools.
    return std::make_unique<sseParser>(std::move(callback), params.Tools);
  }
};

}  // namespace

std::unique_ptr<Client> New(std::string base_url, const std::vector<httpapi::Option>& options) {
  return std::make_unique<Client>(httpapi::MakeSettings(std::move(base_url), options));
}

Client::Client(httpapi::Settings settings) : ChatClient(std::move(settings), std::make_shared<TextProtocol>()) {}

}  // namespace navri::provider::raw
