/*
 * Holds the tool registry, a name-keyed map guarded by a shared mutex: Register and Unregister
 * take it exclusively, while lookups and listings share it. Also provides the label helpers that
 * tools use in FormatCall, and a context flag that records user approval.
 */
#include "tool/tool.h"

#include <mutex>

#include "base/text.h"

namespace navri::tool {

navri::Result<void> Registry::Register(ToolPtr t) {
  // The name is read before the lock is taken, so the tool's Name runs outside the lock. A
  // duplicate name is refused and the first tool is kept.
  std::string name = t->Name();
  std::unique_lock lock(mu_);
  if (tools_.contains(name)) return Fail(Error("tool " + text::Quote(name) + " already registered"));
  tools_.emplace(std::move(name), std::move(t));
  return {};
}

void Registry::Unregister(const std::string& name) {
  std::unique_lock lock(mu_);
  tools_.erase(name);
}

ToolPtr Registry::Get(const std::string& name) const {
  std::shared_lock lock(mu_);
  auto it = tools_.find(name);
  // An unknown name gives nullptr rather than an error; CallLabel accepts such a null tool and
  // falls back to the name.
  return it == tools_.end() ? nullptr : it->second;
}

std::vector<ToolPtr> Registry::All() const {
  std::shared_lock lock(mu_);
  std::vector<ToolPtr> out;
  out.reserve(tools_.size());
  for (const auto& [name, t] : tools_) out.push_back(t);
  return out;
}

std::vector<provider::ToolDefinition> Registry::Definitions() const {
  std::shared_lock lock(mu_);
  std::vector<provider::ToolDefinition> out;
  out.reserve(tools_.size());
  // Each definition is built from the tool's own Name, Description and Parameters while the shared
  // lock is held.
  for (const auto& [name, t] : tools_) out.push_back({t->Name(), t->Description(), t->Parameters()});
  return out;
}

std::string CallLabel(const Tool* t, std::string_view name, std::string_view arguments) {
  return t != nullptr ? t->FormatCall(arguments) : std::string(name);
}

namespace {
constexpr std::string_view kApprovedKey = "navri.tool.approved";
}  // namespace

Context WithUserApproval(const Context& ctx) { return WithValue(ctx, std::string(kApprovedKey), true); }

// A context without the flag counts as not approved.
bool UserApproved(const Context& ctx) { return ctx.ValueAs<bool>(std::string(kApprovedKey)).value_or(false); }

std::optional<std::string> ExtractStringParam(const Json& arguments, std::string_view key) {
  if (!arguments.is_object()) return std::nullopt;
  auto it = arguments.find(key);
  if (it == arguments.end() || !it->is_string()) return std::nullopt;
  std::string v = it->get<std::string>();
  // An empty string counts as absent, so labels built from it fall back to the bare name.
  if (v.empty()) return std::nullopt;
  return v;
}

std::string FormatCallLabel(std::string_view name, std::string_view arguments, std::string_view key, size_t limit) {
  auto args = ParseJSON(arguments);
  if (!args) return std::string(name);
  auto v = ExtractStringParam(*args, key);
  if (!v) return std::string(name);
  // A value over the limit is cut to limit - 3 bytes, 57 for a limit of 60, or to 0 when the limit
  // is under 3.
  if (v->size() > limit) *v = text::CutBytes(*v, limit >= 3 ? limit - 3 : 0);
  return std::string(name) + " " + *v;
}

}  // namespace navri::tool
