#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "mcp/client.h"
#include "tool/tool.h"

namespace navri::mcp {

// The input schema as offered to the model: an object schema, written as
// compact JSON with members in alphabetical order. No schema gives
// {"properties":{},"type":"object"}; a property given as null becomes a string.
Result<std::string> NormalizeSchema(const std::optional<Json>& input_schema);

// C0 and C1 control characters and DEL: never honest in a name shown to people or models.
bool HasControlCharacter(std::string_view s);

// How long one tool call may take before it ends with an error.
inline constexpr Duration kDefaultCallTimeout = std::chrono::minutes(10);

// One tool of a connected server, seen as an ordinary tool. It holds no
// mutable state, so several executions may share the session at once.
class BridgeTool : public tool::Tool {
 public:
  BridgeTool(std::string name, std::string description, std::string schema, std::shared_ptr<Session> session,
             Duration call_timeout = kDefaultCallTimeout);

  std::string Name() const override { return name_; }
  std::string Description() const override { return description_; }
  std::string Parameters() const override { return schema_; }
  // "<name> <first non-empty string argument>", the argument cut to 57 bytes and "..." past 60.
  std::string FormatCall(std::string_view arguments) const override;
  // Names starting with get_, find_, list_, search_, analyze_, discover_ or fetch_.
  bool IsReadOnly() const override;
  // The text items of the server's answer joined by "\n", with the server's
  // error flag. Errors only for arguments that are not a JSON object and for
  // calls that fail below the tool (connection lost, cancelled, no answer
  // within the call time limit).
  navri::Result<tool::Result> Execute(const Context& ctx, std::string_view arguments) override;

 private:
  std::string name_;
  std::string description_;
  std::string schema_;
  std::shared_ptr<Session> session_;
  Duration call_timeout_;
};

// Fails for a tool without a name, with control characters in its name, or
// with a schema that is not an object.
Result<std::shared_ptr<BridgeTool>> NewBridgeTool(const ToolInfo& tool, std::shared_ptr<Session> session,
                                                  Duration call_timeout = kDefaultCallTimeout);

}  // namespace navri::mcp
