/*
 * Presents one tool listed by a connected MCP server as an ordinary tool of the program.
 * NewBridgeTool checks the listed name, turns the input schema into compact JSON text, and builds
 * a BridgeTool that shares its Session with the server's other tools. Execute checks the model's
 * argument text and compacts it, sends it through the session under a per-call time limit, and
 * joins the text items of the answer. FormatCall and IsReadOnly work from the name and argument
 * text alone and never touch the session.
 */
#include "mcp/bridge_tool.h"

#include <array>

#include "base/text.h"

namespace navri::mcp {

namespace {

// Matched only at the start of the name, so "get_user" counts as read-only and "forget_user" does
// not.
constexpr std::array<std::string_view, 7> kReadOnlyPrefixes = {"get_",     "find_",     "list_", "search_",
                                                               "analyze_", "discover_", "fetch_"};
constexpr size_t kLabelLimit = 60;

}  // namespace

// C0 controls, DEL, and the C1 controls as UTF-8 writes them (C2 80 to C2 9F).
bool HasControlCharacter(std::string_view s) {
  // The scan works byte by byte. Tab and newline are below 0x20, so a name holding either is
  // rejected.
  for (size_t i = 0; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 || c == 0x7f) return true;
    // The i + 1 bound keeps a lone 0xC2 at the very end from reading past the string. "\xC2\xA0"
    // is let through because its second byte is above 0x9F.
    if (c == 0xc2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) <= 0x9f &&
        static_cast<unsigned char>(s[i + 1]) >= 0x80) {
      return true;
    }
  }
  return false;
}

namespace {

}  // namespace

// An array or string schema fails. An object schema is copied and completed rather than rebuilt,
// so members the server sent are kept.
Result<std::string> NormalizeSchema(const std::optional<Json>& input_schema) {
  if (!input_schema || input_schema->is_null()) {
    return DumpJSON(Json{{"type", "object"}, {"properties", Json::object()}});
  }
  if (!input_schema->is_object()) return Fail(Error("input schema is not a JSON object"));
  Json schema = *input_schema;
  // An existing "type" is kept as it is, even one other than "object".
  if (!schema.contains("type")) schema["type"] = "object";
  auto props = schema.find("properties");
  if (props == schema.end() || props->is_null()) {
    schema["properties"] = Json::object();
  } else if (props->is_object()) {
    for (auto& [name, value] : props->items()) {
      if (value.is_null()) value = Json{{"type", "string"}};
    }
  }
  return DumpJSON(schema);
}

BridgeTool::BridgeTool(std::string name, std::string description, std::string schema, std::shared_ptr<Session> session,
                       Duration call_timeout)
    : name_(std::move(name)),
      description_(std::move(description)),
      schema_(std::move(schema)),
      session_(std::move(session)),
      call_timeout_(call_timeout) {}

// ParseOrderedJSON keeps members in the order the model wrote them, so "first" means first in that
// text, not first alphabetically. Text that is not a JSON object gives the bare name.
std::string BridgeTool::FormatCall(std::string_view arguments) const {
  auto args = ParseOrderedJSON(arguments);
  if (!args || !args->is_object()) return name_;
  for (const auto& [key, value] : args->items()) {
    if (!value.is_string()) continue;
    const auto& s = value.get_ref<const std::string&>();
    if (s.empty()) continue;
    // A 60-byte string is shown whole. A 61-byte string goes through CutBytes with 57.
    return name_ + " " + (s.size() > kLabelLimit ? text::CutBytes(s, kLabelLimit - 3) : s);
  }
  return name_;
}

bool BridgeTool::IsReadOnly() const {
  for (auto prefix : kReadOnlyPrefixes) {
    if (std::string_view(name_).starts_with(prefix)) return true;
  }
  return false;
}

// An empty or all-space argument text, or the literal null, is sent as "{}".
navri::Result<tool::Result> BridgeTool::Execute(const Context& ctx, std::string_view arguments) {
  std::string args = "{}";
  std::string_view trimmed = text::TrimSpace(arguments);
  if (!trimmed.empty() && trimmed != "null") {
    // Invalid UTF-8 is repaired before parsing, so a stray byte from the model does not fail the
    // call.
    std::string clean = text::IsValidUTF8(trimmed) ? std::string(trimmed) : text::SanitizeUTF8(trimmed);
    auto parsed = ParseJSON(clean);
    if (!parsed) return Fail(parsed.error().Wrap("unmarshal arguments"));
    if (!parsed->is_object()) return Fail(Error("unmarshal arguments: arguments are not a JSON object"));
    // The parsed value is used only to check that the text is an object. The text that is sent is
    // compacted from clean.
    args = CompactJSON(clean);  // as the model wrote them, only without the white space
  }
  // The timeout is derived from ctx, so the caller's cancellation still ends the call sooner.
  // cancel runs as soon as CallTool returns, to release the timer.
  auto [call_ctx, cancel] = WithTimeout(ctx, call_timeout_);
  auto res = session_->CallTool(call_ctx, name_, args);
  cancel();
  if (!res) {
    Error err = res.error();
    // Our own limit, not the caller's: say so, so the run can go on knowing why.
    if (err.Is(ErrDeadlineExceeded()) && !ctx.Done()) {
      err = err.WrapAs("no answer within " + text::FormatDuration(call_timeout_));
    }
    return Fail(err.Wrap("call mcp tool " + text::Quote(name_)));
  }
  std::string content;
  bool first = true;
  // Items that are not objects, or whose type is not "text" (images, resources), are dropped.
  // first keeps the "\n" strictly between the kept items.
  for (const auto& item : res->Content) {
    if (!item.is_object() || GetString(item, "type") != "text") continue;
    if (!first) content += "\n";
    content += GetString(item, "text");
    first = false;
  }
  // A server-side error flag is still a successful Result, so the model reads the server's message
  // as tool output.
  return tool::Result{std::move(content), res->IsError};
}

// The checks run in order: name, control characters, then schema. The description is passed on
// unchecked.
Result<std::shared_ptr<BridgeTool>> NewBridgeTool(const ToolInfo& tool, std::shared_ptr<Session> session,
                                                  Duration call_timeout) {
  if (tool.Name.empty()) return Fail(Error("tool has no name"));
  // A name reaches the model, the logs and the terminal; control characters there are never honest.
  if (HasControlCharacter(tool.Name)) return Fail(Error("tool name " + text::Quote(tool.Name) + " holds control characters"));
  auto schema = NormalizeSchema(tool.InputSchema);
  if (!schema) return Fail(schema.error().Wrap("normalize schema for " + text::Quote(tool.Name)));
  return std::make_shared<BridgeTool>(tool.Name, tool.Description, std::move(*schema), std::move(session),
                                      call_timeout);
}

}  // namespace navri::mcp
