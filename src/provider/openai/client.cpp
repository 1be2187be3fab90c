/*
 * Speaks the OpenAI-style chat completions format for the shared httpapi::ChatClient.
 * StructuredProtocol is the hook the client calls. BuildRequest turns ChatParams into a request
 * body through ToAPIMessages and ApiTool. FromAPIResponse reads a blocking answer, WholeAnswer
 * serves a JSON body that came where a stream was asked for, and NewStream hands streamed bodies
 * to sseParser. Both read paths end in SplitContent and FillCallIDs, so thinking written into
 * content is moved to Reasoning and every tool call carries an id.
 */
#include "provider/openai/client.h"
#include "provider/openai/client_internal.h"

#include "base/text.h"
#include "provider/httpapi/httpapi.h"
#include "provider/openai/stream.h"

namespace navri::provider::openai {

namespace {

// Stored arguments as the JSON string the API expects; "{}" for anything
// that is not a JSON value.
std::string ApiArguments(std::string_view stored) {
  // Example: "  {\"a\":1} " is sent as {"a":1}, while "", "null" or broken text is sent as "{}",
  // so the arguments string sent is valid JSON.
  std::string_view a = text::TrimSpace(stored);
  if (a.empty() || a == "null" || !IsValidJSON(a)) return "{}";
  return std::string(a);
}

Result<OrderedJson> ApiTool(const ToolDefinition& t) {
  OrderedJson params;
  // Parameters that are only white space count as no schema.
  if (text::TrimSpace(t.Parameters).empty()) {
    // A tool without a schema takes no arguments.
    params = OrderedJson{{"type", "object"}, {"properties", OrderedJson::object()}};
  } else {
    auto p = ParseOrderedJSON(t.Parameters);
    // The error names the tool, and BuildRequest adds "marshal request", so the caller sees which
    // schema is not JSON.
    if (!p) return Fail(p.error().Wrap(fmt::format("tool {} parameters", text::Quote(t.Name))));
    params = std::move(*p);
  }
  OrderedJson fn;
  fn["name"] = t.Name;
  fn["description"] = t.Description;
  fn["parameters"] = std::move(params);
  return OrderedJson{{"type", "function"}, {"function", std::move(fn)}};
}

// Reads an optional string member; false when it has another type. Some
// servers send arguments as an object, which is kept as its JSON text.
bool ReadText(const Json& j, const char* key, std::string& out, bool allow_object = false) {
  auto it = j.find(key);
  // Absent and null leave out unchanged and count as success; only a member of another type fails
  // the read.
  if (it == j.end() || it->is_null()) return true;
  if (it->is_string()) {
    out = it->get<std::string>();
    return true;
  }
  if (allow_object && it->is_object()) {
    out = DumpJSON(*it);
    return true;
  }
  return false;
}

Error BadShape(std::string_view what) { return Errorf("unmarshal response: {}", what); }

}  // namespace

std::unique_ptr<Client> New(std::string base_url, const std::vector<httpapi::Option>& options) {
  return std::make_unique<Client>(httpapi::MakeSettings(std::move(base_url), options));
}

OrderedJson ToAPIMessages(const std::string& system, const std::vector<Message>& messages) {
  OrderedJson out = OrderedJson::array();
  // The system text goes first as its own message and is left out when empty.
  if (!system.empty()) out.push_back(OrderedJson{{"role", "system"}, {"content", system}});
  for (const auto& m : messages) {
    OrderedJson a;
    a["role"] = m.Role;
    a["content"] = m.Content;
    // Reasoning is sent back under reasoning_content, one of the two names FromAPIResponse reads,
    // so the model gets its earlier thinking.
    if (!m.Reasoning.empty()) a["reasoning_content"] = m.Reasoning;
    if (!m.ToolCalls.empty()) {
      OrderedJson calls = OrderedJson::array();
      for (const auto& c : m.ToolCalls) {
        OrderedJson fn;
        fn["name"] = c.Name;
        fn["arguments"] = ApiArguments(c.Arguments);
        OrderedJson call;
        call["id"] = c.ID;
        call["type"] = "function";
        call["function"] = std::move(fn);
        calls.push_back(std::move(call));
      }
      a["tool_calls"] = std::move(calls);
    }
    if (!m.ToolCallID.empty()) a["tool_call_id"] = m.ToolCallID;
    out.push_back(std::move(a));
  }
  return out;
}

Result<std::string> BuildRequest(const std::string& default_model, const ChatParams& p, bool stream) {
  OrderedJson req;
  // A model named in the params overrides the client's default.
  req["model"] = p.Model.empty() ? default_model : p.Model;
  req["messages"] = ToAPIMessages(p.System, p.Messages);
  if (!p.Tools.empty()) {
    OrderedJson tools = OrderedJson::array();
    for (const auto& t : p.Tools) {
      auto tool = ApiTool(t);
      if (!tool) return Fail(tool.error().Wrap("marshal request"));
      tools.push_back(std::move(*tool));
    }
    req["tools"] = std::move(tools);
  }
  // Each optional setting is written only when set, so the server's own default applies otherwise;
  // a MaxTokens of 0 or less sends no max_tokens.
  if (p.MaxTokens > 0) req["max_tokens"] = p.MaxTokens;
  if (p.Temperature) req["temperature"] = *p.Temperature;
  if (p.TopP) req["top_p"] = *p.TopP;
  if (p.FrequencyPenalty) req["frequency_penalty"] = *p.FrequencyPenalty;
  if (p.PresencePenalty) req["presence_penalty"] = *p.PresencePenalty;
  if (p.ReasoningEffort) req["reasoning_effort"] = *p.ReasoningEffort;
  if (stream) {
    req["stream"] = true;
    req["stream_options"] = httpapi::StreamOptions();
  }
  return DumpJSON(req);
}

Result<ChatResponse> FromAPIResponse(std::string_view body) {
  auto parsed = ParseJSON(body);
  if (!parsed) return Fail(parsed.error().Wrap("unmarshal response"));
  const Json& j = *parsed;
  if (!j.is_object()) return Fail(BadShape("the body is not a JSON object"));
  // A 200 body may still hold an error object. It is checked before choices so that the server's
  // message is returned rather than a shape error.
  if (auto err = httpapi::PayloadError(j)) return Fail(*err);
  auto choices = j.find("choices");
  if (choices != j.end() && !choices->is_null() && !choices->is_array()) {
    return Fail(BadShape("\"choices\" is not an array"));
  }
  // Absent, null and an empty array all mean the server gave no answer.
  if (choices == j.end() || choices->is_null() || choices->empty()) {
    return Fail(Error("empty choices in response"));
  }
  // Only the first choice is read; a null one gives an empty response, without usage.
  const Json& choice = (*choices)[0];
  ChatResponse resp;
  if (choice.is_null()) return resp;
  if (!choice.is_object()) return Fail(BadShape("a choice is not an object"));

  std::string reasoning, reasoning_content;
  if (!ReadText(choice, "finish_reason", resp.StopReason)) return Fail(BadShape("\"finish_reason\" is not a string"));
  if (auto m = choice.find("message"); m != choice.end() && !m->is_null()) {
    if (!m->is_object()) return Fail(BadShape("\"message\" is not an object"));
    std::string role;
    if (!ReadText(*m, "role", role) || !ReadText(*m, "content", resp.Content) ||
        !ReadText(*m, "reasoning", reasoning) || !ReadText(*m, "reasoning_content", reasoning_content)) {
      return Fail(BadShape("a message member is not a string"));
    }
    if (auto tcs = m->find("tool_calls"); tcs != m->end() && !tcs->is_null()) {
      if (!tcs->is_array()) return Fail(BadShape("\"tool_calls\" is not an array"));
      for (const auto& tc : *tcs) {
        ToolCall call;
        if (tc.is_null()) {
          // A null entry keeps its place as an empty call, which FillCallIDs later gives an id.
          resp.ToolCalls.push_back(call);
          continue;
        }
        if (!tc.is_object() || !ReadText(tc, "id", call.ID)) return Fail(BadShape("a tool call is malformed"));
        if (auto f = tc.find("function"); f != tc.end() && !f->is_null()) {
          if (!f->is_object() || !ReadText(*f, "name", call.Name) ||
              !ReadText(*f, "arguments", call.Arguments, true)) {
            return Fail(BadShape("a tool call function is malformed"));
          }
        }
        resp.ToolCalls.push_back(std::move(call));
      }
    }
  }
  // When both are present, reasoning wins over reasoning_content.
  resp.Reasoning = !reasoning.empty() ? reasoning : reasoning_content;
  // This runs after the reasoning members are merged, so think blocks are taken from content only
  // when the server sent no reasoning of its own.
  SplitContent(resp.Content, resp.Reasoning);
  FillCallIDs(resp.ToolCalls);
  if (auto usage = httpapi::Usage::In(j)) resp.Usage = usage->ToProviderUsage();
  return resp;
}

namespace {

// A JSON document sent instead of events: the answer comes to the callback
// in one piece, tool calls written into it kept back as in a stream.
Result<ChatResponse> WholeAnswer(std::string_view body, const std::vector<ToolDefinition>& tools,
                                     const StreamCallback& callback) {
  auto resp = FromAPIResponse(body);
  // A body that does not parse is returned as its error, and without a callback nothing needs to
  // be shown.
  if (!resp || !callback) return resp;
  // The reasoning comes first as one thought delta, then the visible text, in the order a stream
  // sends them.
  if (!resp->Reasoning.empty()) callback(ChatDelta{resp->Reasoning, true});
  std::string shown;
  CallHold hold(tools);
  // Tool-call forms written into the text are kept out of shown, as in a stream; Finish judges
  // what is still held knowing the text is complete.
  hold.Process(resp->Content, shown);
  hold.Finish(shown);
  if (!shown.empty()) callback(ChatDelta{shown, false});
  return resp;
}

// The structured protocol on the shared client.
class StructuredProtocol : public httpapi::Protocol {
 public:
  Result<std::string> BuildRequest(const std::string& default_model, const ChatParams& params,
                                   bool stream) const override {
    return openai::BuildRequest(default_model, params, stream);
  }
  Result<ChatResponse> ReadBody(std::string_view body, const ChatParams&) const override {
    // The params are not needed to read a blocking answer.
    return FromAPIResponse(body);
  }
  Result<ChatResponse> ReadWholeAnswer(std::string_view body, const ChatParams& params,
                                       const StreamCallback& callback) const override {
    return WholeAnswer(body, params.Tools, callback);
  }
  std::unique_ptr<httpapi::StreamReader> NewStream(const ChatParams& params, StreamCallback callback) const override {
    // Each stream gets its own parser, which keeps the tools so that calls written as text can be
    // held back.
    return std::make_unique<sseParser>(std::move(callback), params.Tools);
  }
};

}  // namespace

// The protocol class has no members, so one instance is made per client and shared.
Client::Client(httpapi::Settings settings) : ChatClient(std::move(settings), std::make_shared<StructuredProtocol>()) {}

}  // namespace navri::provider::openai
