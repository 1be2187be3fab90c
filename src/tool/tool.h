#pragma once

#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "provider/provider.h"

namespace navri::tool {

// What a tool hands back to the model.
struct Result {
  std::string Content;
  bool IsError = false;

  bool operator==(const Result&) const = default;
};

inline Result Ok(std::string content) { return Result{std::move(content), false}; }
inline Result ErrorResult(std::string content) { return Result{std::move(content), true}; }

// The contract of every tool, built-in or from an MCP server. Built-in tools
// report every failure in their Result and return no error from Execute.
class Tool {
 public:
  virtual ~Tool() = default;
  virtual std::string Description() const = 0;
  virtual navri::Result<Result> Execute(const Context& ctx, std::string_view arguments) = 0;
  // The call's label, as every front end shows it: "<name> <main argument>".
  virtual std::string FormatCall(std::string_view arguments) const = 0;
  virtual bool IsReadOnly() const = 0;
  virtual std::string Name() const = 0;
  virtual std::string Parameters() const = 0;
  // True when this call should ask the user before it runs; the approval
  // policy (tool/approval.h) decides what --approve lets run without asking.
  virtual bool NeedsConfirm(std::string_view /*arguments*/) const { return false; }
  // What the call would change, for the person who approves it: a diff, the
  // whole command, the URL. Empty when there is nothing more to show than the label.
  virtual std::string Preview(std::string_view /*arguments*/) const { return ""; }
};

using ToolPtr = std::shared_ptr<Tool>;

// Name to tool, behind a reader-writer lock: MCP tools come and go while a run reads it.
class Registry {
 public:
  navri::Result<void> Register(ToolPtr t);
  void Unregister(const std::string& name);
  ToolPtr Get(const std::string& name) const;  // nullptr when absent
  std::vector<ToolPtr> All() const;
  std::vector<provider::ToolDefinition> Definitions() const;

 private:
  mutable std::shared_mutex mu_;
  std::unordered_map<std::string, ToolPtr> tools_;
};

// The label of a call to t (null: a tool not registered, shown by its name).
std::string CallLabel(const Tool* t, std::string_view name, std::string_view arguments);

// A call the user has just confirmed runs as approved: the checks that would
// send the model back to ask the user again do not apply to it. Carried by
// the call's context so that nothing else sees it.
Context WithUserApproval(const Context& ctx);
bool UserApproved(const Context& ctx);

// The text under key when it is a non-empty JSON string.
std::optional<std::string> ExtractStringParam(const Json& arguments, std::string_view key);

// The display label: "<name> <main argument>", the argument cut to limit-3
// bytes plus "..." when longer than limit; the name alone when the arguments
// do not decode or the argument is missing or empty.
std::string FormatCallLabel(std::string_view name, std::string_view arguments, std::string_view key, size_t limit);

}  // namespace navri::tool
