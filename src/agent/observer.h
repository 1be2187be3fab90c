#pragma once

#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "provider/provider.h"
#include "tool/approval.h"

namespace navri::agent {

// How a tool call ended.
enum class ToolStatus {
  kOk,
  kError,     // it ran and failed
  kDeclined,  // the user said no
  kBlocked,   // the approval policy refused it, or it was not run at all
};

// "ok", "error", "declined", "blocked".
std::string_view StatusName(ToolStatus status);

// One tool call of a run as the front ends show it; built once per call.
struct ToolCallView {
  std::string ID;
  std::string Name;
  std::string Arguments;  // the JSON text, as the model wrote it
  std::string Label;      // "write notes.txt"
  std::string Preview;    // what it would change: a diff, the command, the URL
};

struct ToolOutcome {
  ToolStatus Status = ToolStatus::kOk;
  Duration Elapsed{0};
  // The tool's result text (before it is capped for the model), or why the
  // call was declined or blocked.
  std::string Content;
};

// What one run reports to its front end, and the questions it asks it, in
// the order they happen. Called on the task that runs the agent (a
// sub-agent's approvals included); every member has a quiet default.
class RunObserver {
 public:
  virtual ~RunObserver() = default;

  virtual void Started(std::string_view /*input*/) {}
  // Answer text and reasoning as they stream.
  virtual void Delta(const provider::ChatDelta& /*delta*/) {}
  virtual void ToolProposed(const ToolCallView& /*call*/) {}
  // What runs without asking; read before each call.
  virtual tool::ApprovalPolicy Approval() const { return {}; }
  // The policy asks the user about call (reason: why it asks whatever was
  // approved, or ""). True runs it as approved.
  virtual bool ApprovalAsked(const ToolCallView& /*call*/, std::string_view /*reason*/) { return false; }
  virtual void ToolFinished(const ToolCallView& /*call*/, const ToolOutcome& /*outcome*/) {}
  // Once per model call.
  virtual void Usage(const provider::Usage& /*usage*/) {}
  // The run used its iterations; true allows as many more.
  virtual bool IterationLimit(int /*iterations*/) { return false; }
  virtual bool WantsDebug() const { return false; }
  virtual void Debug(std::string_view /*line*/) {}
  // The last reports of a run: its answer or its error, then Finished.
  virtual void Answer(std::string_view /*text*/) {}
  virtual void Failed(const Error& /*err*/) {}
  virtual void Finished() {}
};

// The observer of the run ctx belongs to (null outside a run): a sub-agent
// started by a tool of that run hands its approvals on to it.
RunObserver* ObserverOf(const Context& ctx);

// A sub-agent's observer: its approvals go to the parent's front end exactly
// as the parent's; nothing else does.
class ApprovalsOf final : public RunObserver {
 public:
  explicit ApprovalsOf(RunObserver* parent) : parent_(parent) {}
  tool::ApprovalPolicy Approval() const override { return parent_ ? parent_->Approval() : tool::ApprovalPolicy{}; }
  bool ApprovalAsked(const ToolCallView& call, std::string_view reason) override {
    return parent_ != nullptr && parent_->ApprovalAsked(call, reason);
  }

 private:
  RunObserver* parent_;
};

}  // namespace navri::agent
