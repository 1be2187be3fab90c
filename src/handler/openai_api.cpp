// The navri agent behind OpenAI's chat-completions protocol, so that any
// client of that protocol is a front end: the client sends its messages,
// navri runs the agent on the last user message in the session's own
// memory, and answers as a model would. Tool activity is shown as reasoning.
#include <chrono>

#include "base/random.h"
#include "base/text.h"
#include "handler/handler.h"
#include "handler/wire.h"
#include "navri/build_info.h"

namespace navri::handler {

namespace {

constexpr std::string_view kModelID = "navri";

Response OpenAIUnauthorized() {
  Response r = wire::OpenAIError(401, "invalid or missing API token", "invalid_request_error", "invalid_api_key");
  http::SetHeader(r.Headers, "WWW-Authenticate", "Bearer");
  return r;
}

Response BadRequest(std::string_view message, std::string_view param = {}) {
  return wire::OpenAIError(400, message, "invalid_request_error", {}, param);
}

int64_t UnixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// The text of a message's content: a string, or the text parts of an array.
std::string ContentText(const Json& content) {
  if (content.is_string()) return content.get<std::string>();
  std::string out;
  if (!content.is_array()) return out;
  for (const auto& part : content) {
    if (!part.is_object() || part.value("type", "") != "text") continue;
    auto t = part.find("text");
    if (t == part.end() || !t->is_string()) continue;
    if (!out.empty()) out += '\n';
    out += t->get<std::string>();
  }
  return out;
}

// The last user message of the request; the earlier ones are the client's copy
// of a conversation the session already holds.
Result<std::string> LastUserMessage(const Json& body) {
  auto messages = body.find("messages");
  if (messages == body.end() || !messages->is_array()) return Fail(Error("messages must be an array of messages"));
  for (auto it = messages->rbegin(); it != messages->rend(); ++it) {
    if (!it->is_object() || it->value("role", "") != "user") continue;
    auto content = it->find("content");
    std::string text = content == it->end() ? "" : ContentText(*content);
    if (text.empty()) break;
    return text;
  }
  return Fail(Error("messages must hold a user message with text"));
}

OrderedJson UsageJSON(const provider::Usage& u) {
  OrderedJson j = {
      {"prompt_tokens", u.PromptTokens}, {"completion_tokens", u.CompletionTokens}, {"total_tokens", u.TotalTokens}};
  // Where the model server told how much of the prompt came from its cache, as OpenAI writes it.
  if (u.CacheKnown) j["prompt_tokens_details"] = OrderedJson{{"cached_tokens", u.CachedTokens}};
  return j;
}

// "  ✓ 12ms", "  ✗ 1.5s: <the result's first line>", "  declined", "  blocked: <why>".
std::string ResultLine(const ToolResultEvent& t) {
  const std::string status = t.StatusText();
  std::string_view first = std::string_view(t.Content).substr(0, t.Content.find('\n'));
  if (status == "declined") return "  declined\n";
  if (status == "blocked") return "  blocked: " + text::CutBytes(first, 200) + "\n";
  // Whole milliseconds, except that a call quicker than one is not shown as "0s".
  std::string took = t.Elapsed < std::chrono::milliseconds(1)
                         ? text::FormatDuration(std::chrono::duration_cast<std::chrono::microseconds>(t.Elapsed))
                         : text::FormatDuration(std::chrono::duration_cast<std::chrono::milliseconds>(t.Elapsed));
  if (status == "ok") return "  ✓ " + took + "\n";
  return "  ✗ " + took + ": " + text::CutBytes(first, 200) + "\n";
}

// One completion being answered: its identity and what the run reported.
struct Completion {
  std::string id;
  int64_t created = UnixNow();
  bool include_usage = false;
  provider::Usage usage;
  std::string reasoning;  // for the blocking answer
  size_t content_bytes = 0;
  bool mid_line = false;  // the reasoning sent so far does not end a line
  mutable std::string delta_prefix_, delta_suffix_;

  // The reasoning text for a delta or a tool line, keeping tool lines on lines of their own.
  std::string Reasoning(std::string_view text, bool tool_line) {
    std::string out = tool_line && mid_line ? "\n" : "";
    out += text;
    if (!out.empty()) mid_line = out.back() != '\n';
    return out;
  }
  std::string ToolCallLine(const ToolCallEvent& c) { return Reasoning("● " + c.Label + "\n", true); }
  std::string ToolResultLine(const ToolResultEvent& t) { return Reasoning(ResultLine(t), true); }

  Completion() {
    auto hex = random::Hex(12);
    id = "chatcmpl-" + (hex ? *hex : text::ReplaceAll(random::NewUUID(), "-", ""));
  }

  void Add(const provider::Usage& u) { usage.Add(u); }

  // The event of a chunk whose delta has one text member, written directly:
  // one per token, so it is built around the quoted text without a JSON tree.
  std::string DeltaEvent(std::string_view key, std::string_view text) const {
    if (delta_prefix_.empty()) {
      delta_prefix_ = "data: {\"id\":" + JSONQuote(id) + ",\"object\":\"chat.completion.chunk\",\"created\":" +
                      std::to_string(created) + ",\"model\":\"" + std::string(kModelID) +
                      "\",\"choices\":[{\"index\":0,\"delta\":{";
      delta_suffix_ = std::string("},\"finish_reason\":null}]") + (include_usage ? ",\"usage\":null}" : "}") + "\n\n";
    }
    std::string out;
    out.reserve(delta_prefix_.size() + key.size() + text.size() + delta_suffix_.size() + 8);
    out += delta_prefix_;
    out += '"';
    out += key;
    out += "\":";
    out += JSONQuote(text);
    out += delta_suffix_;
    return out;
  }

  OrderedJson Chunk(OrderedJson delta, Json finish_reason = nullptr) const {
    OrderedJson choice = {{"index", 0}, {"delta", std::move(delta)}, {"finish_reason", std::move(finish_reason)}};
    OrderedJson c = {{"id", id},
                     {"object", "chat.completion.chunk"},
                     {"created", created},
                     {"model", kModelID},
                     {"choices", OrderedJson::array({std::move(choice)})}};
    if (include_usage) c["usage"] = nullptr;
    return c;
  }
  OrderedJson UsageChunk() const {
    return {{"id", id},          {"object", "chat.completion.chunk"}, {"created", created},
            {"model", kModelID}, {"choices", OrderedJson::array()},   {"usage", UsageJSON(usage)}};
  }
};

}  // namespace

Response Router::Completions(const Context& ctx, const Request& req) const {
  if (!Authorized(req)) return OpenAIUnauthorized();
  auto body = ParseJSON(req.Body);
  if (!body || !body->is_object()) return BadRequest("invalid request body: expected a JSON object");
  if (auto tools = body->find("tools"); tools != body->end() && !tools->is_null() && !tools->empty()) {
    return BadRequest("navri runs its own tools: a request may not carry tools", "tools");
  }
  auto message = LastUserMessage(*body);
  if (!message) return BadRequest(message.error().Message(), "messages");

  // The conversation: the session header, else the client's user name, else a new one.
  std::string requested = http::GetHeader(req.Headers, wire::kSessionHeader);
  if (auto user = body->find("user"); requested.empty() && user != body->end() && user->is_string()) {
    requested = user->get<std::string>();
  }
  auto got = store_->GetOrCreate(requested);
  if (!got) return wire::OpenAIError(500, "agent error: " + got.error().Message(), "server_error");
  auto& [id, session] = *got;
  logger_.Info("chat request", {{"request_id", req.RequestID}, {"session_id", id}, {"message", *message}});

  auto stream = body->find("stream");
  Response r = stream != body->end() && stream->is_boolean() && stream->get<bool>()
                   ? CompletionStream(ctx, *body, session, std::move(*message))
                   : CompletionBlocking(ctx, session, std::move(*message));
  http::SetHeader(r.Headers, wire::kSessionHeader, id);
  return r;
}

Response Router::CompletionBlocking(const Context& ctx, std::shared_ptr<session::Session> session,
                                    std::string message) const {
  Completion c;
  RunEvents events;
  events.OnDelta = [&](const provider::ChatDelta& d) {
    if (d.IsReasoning) c.reasoning += c.Reasoning(d.Content, false);
  };
  events.OnToolCall = [&](const ToolCallEvent& call) { c.reasoning += c.ToolCallLine(call); };
  events.OnToolResult = [&](const ToolResultEvent& t) { c.reasoning += c.ToolResultLine(t); };
  events.OnUsage = [&](const provider::Usage& u) { c.Add(u); };
  auto answer = Run(ctx, *session, message, &events);
  if (!answer) {
    return wire::OpenAIError(StatusOf(answer.error()), "agent error: " + answer.error().Message(), "server_error");
  }

  OrderedJson msg = {{"role", "assistant"}, {"content", *answer}};
  if (!c.reasoning.empty()) msg["reasoning_content"] = c.reasoning;
  OrderedJson choice = {{"index", 0}, {"message", std::move(msg)}, {"finish_reason", "stop"}};
  OrderedJson out = {{"id", c.id},
                     {"object", "chat.completion"},
                     {"created", c.created},
                     {"model", kModelID},
                     {"choices", OrderedJson::array({std::move(choice)})},
                     {"usage", UsageJSON(c.usage)}};
  Response r;
  r.Status = 200;
  http::SetHeader(r.Headers, "Content-Type", "application/json");
  r.Body = DumpJSON(out) + "\n";
  return r;
}

// chat.completion.chunk events: the role, then reasoning (the model's own and
// the tool activity) and text as they come, the stop, the usage when asked
// for, and "[DONE]".
Response Router::CompletionStream(const Context& ctx, const Json& body, std::shared_ptr<session::Session> session,
                                  std::string message) const {
  auto c = std::make_shared<Completion>();
  if (auto so = body.find("stream_options"); so != body.end() && so->is_object()) {
    c->include_usage = so->value("include_usage", false);
  }
  auto stream = [this, ctx, c, session, message](BodyWriter& out) {
    auto send = [&out](const OrderedJson& chunk) { out.Write(wire::Event("", chunk)); };
    send(c->Chunk({{"role", "assistant"}, {"content", ""}}));
    RunEvents events;
    events.OnDelta = [&](const provider::ChatDelta& d) {
      if (d.IsReasoning) return (void)out.Write(c->DeltaEvent("reasoning_content", c->Reasoning(d.Content, false)));
      c->content_bytes += d.Content.size();
      out.Write(c->DeltaEvent("content", d.Content));
    };
    events.OnToolCall = [&](const ToolCallEvent& call) {
      out.Write(c->DeltaEvent("reasoning_content", c->ToolCallLine(call)));
    };
    events.OnToolResult = [&](const ToolResultEvent& t) {
      out.Write(c->DeltaEvent("reasoning_content", c->ToolResultLine(t)));
    };
    events.OnUsage = [&](const provider::Usage& u) { c->Add(u); };
    auto answer = Run(ctx, *session, message, &events);
    if (!answer) {
      Json error = {{"message", "agent error: " + answer.error().Message()},
                    {"type", "server_error"},
                    {"param", nullptr},
                    {"code", nullptr}};
      out.Write("data: " + DumpJSON(Json{{"error", std::move(error)}}) + "\n\n");
    } else {
      // An answer that did not come as deltas still reaches the client.
      if (c->content_bytes == 0 && !answer->empty()) send(c->Chunk({{"content", *answer}}));
      send(c->Chunk(OrderedJson::object(), "stop"));
      if (c->include_usage) send(c->UsageChunk());
    }
    out.Write("data: [DONE]\n\n");
  };
  return wire::EventStream(std::move(stream), opts_.KeepAliveEvery);
}

// One model, navri; the model behind it in its metadata.
Response Router::Models(const Request& req) const {
  if (!Authorized(req)) return OpenAIUnauthorized();
  static const int64_t kCreated = UnixNow();
  OrderedJson model = {{"id", kModelID},
                       {"object", "model"},
                       {"created", kCreated},
                       {"owned_by", "navri"},
                       {"metadata", {{"model", opts_.ModelName}, {"version", build::kVersion}}}};
  Response r;
  r.Status = 200;
  http::SetHeader(r.Headers, "Content-Type", "application/json");
  r.Body = DumpJSON(OrderedJson{{"object", "list"}, {"data", OrderedJson::array({std::move(model)})}}) + "\n";
  return r;
}

}  // namespace navri::handler
