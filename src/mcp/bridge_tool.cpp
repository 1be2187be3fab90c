#include "mcp/bridge_tool.h"

#include <array>

#include "base/text.h"

namespace navri::mcp {

namespace {

constexpr std::array<std::string_view, 7> kReadOnlyPrefixes = {"get_",     "find_",     "list_", "search_",
                                                               "analyze_", "discover_", "fetch_"};
constexpr size_t kLabelLimit = 60;

}  // namespace

Result<std::string> normalizeSchema(const std::optional<Json>& input_schema) {
  if (!input_schema || input_schema->is_null()) {
    return DumpJSON(Json{{"type", "object"}, {"properties", Json::object()}});
  }
  if (!input_schema->is_object()) return Fail(Error("input schema is not a JSON object"));
  Json schema = *input_schema;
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

BridgeTool::BridgeTool(std::string name, std::string description, std::string schema, std::shared_ptr<Session> session)
    : name_(std::move(name)),
      description_(std::move(description)),
      schema_(std::move(schema)),
      session_(std::move(session)) {}

std::string BridgeTool::FormatCall(std::string_view arguments) const {
  auto args = ParseOrderedJSON(arguments);
  if (!args || !args->is_object()) return name_;
  for (const auto& [key, value] : args->items()) {
    if (!value.is_string()) continue;
    const auto& s = value.get_ref<const std::string&>();
    if (s.empty()) continue;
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

navri::Result<tool::Result> BridgeTool::Execute(const Context& ctx, std::string_view arguments) {
  std::string args = "{}";
  std::string_view trimmed = text::TrimSpace(arguments);
  if (!trimmed.empty() && trimmed != "null") {
    std::string clean = text::IsValidUTF8(trimmed) ? std::string(trimmed) : text::SanitizeUTF8(trimmed);
    auto parsed = ParseJSON(clean);
    if (!parsed) return Fail(parsed.error().Wrap("unmarshal arguments"));
    if (!parsed->is_object()) return Fail(Error("unmarshal arguments: arguments are not a JSON object"));
    args = CompactJSON(clean);  // as the model wrote them, only without the white space
  }
  auto res = session_->CallTool(ctx, name_, args);
  if (!res) return Fail(res.error().Wrap("call mcp tool " + text::Quote(name_)));
  std::string content;
  bool first = true;
  for (const auto& item : res->Content) {
    if (!item.is_object() || GetString(item, "type") != "text") continue;
    if (!first) content += "\n";
    content += GetString(item, "text");
    first = false;
  }
  return tool::Result{std::move(content), res->IsError};
}

Result<std::shared_ptr<BridgeTool>> NewBridgeTool(const ToolInfo& tool, std::shared_ptr<Session> session) {
  if (tool.Name.empty()) return Fail(Error("tool has no name"));
  auto schema = normalizeSchema(tool.InputSchema);
  if (!schema) return Fail(schema.error().Wrap("normalize schema for " + text::Quote(tool.Name)));
  return std::make_shared<BridgeTool>(tool.Name, tool.Description, std::move(*schema), std::move(session));
}

}  // namespace navri::mcp
