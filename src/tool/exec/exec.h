#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/sandbox.h"
#include "tool/names.h"
#include "tool/tool.h"

namespace navri::tool::exec {

inline constexpr int kDefaultTimeoutSeconds = 30;
inline constexpr size_t kMaxOutput = 65536;

// "exec": one shell command through sh -c, with its exit code and outputs,
// inside the sandbox the policy describes.
class ExecTool : public Tool {
 public:
  explicit ExecTool(sandbox::Policy policy = {}) : policy_(std::move(policy)) {}

  std::string Description() const override;
  navri::Result<Result> Execute(const Context& ctx, std::string_view arguments) override;
  std::string FormatCall(std::string_view arguments) const override;
  bool IsReadOnly() const override { return false; }
  std::string Name() const override { return std::string(kExec); }
  std::string Parameters() const override;
  bool NeedsConfirm(std::string_view arguments) const override;
  std::string Preview(std::string_view arguments) const override;

 private:
  sandbox::Policy policy_;
};

std::shared_ptr<ExecTool> New(sandbox::Policy policy = {});

// The context for a call the user explicitly allowed to run outside the
// sandbox (after the sandbox refused it). Only a front end sets it, never
// the model.
Context OutsideSandbox(const Context& ctx);

// The description of the first dangerous pattern the command matches, or "".
std::string CheckDangerous(std::string_view command);

// True when the command may run without asking the user: it can neither run
// arbitrary code nor change files.
bool IsSafeCommand(std::string_view command);

}  // namespace navri::tool::exec
