#pragma once

#include <deque>
#include <map>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "agent/observer.h"
#include "base/context.h"
#include "base/json.h"
#include "provider/provider.h"
#include "tool/tool.h"

namespace navri::cmd {

// What a run reports and where: the answer (or the JSON of the whole run) on
// out, progress lines on err. It observes the agent's run; nobody can be
// asked, so a call the policy would ask about is refused. Every entry point
// takes the lock: failures are reported from the main task.
class RunReport final : public agent::RunObserver {
 public:
  enum class Format { kText, kJSON, kJSONL };
  struct Sinks {
    int out = 1;
    int err = 2;
    bool progress = true;        // one line per tool call on err
    bool styled = false;         // the chat's colours on err (a terminal)
    bool out_terminal = false;   // out is a terminal: the answer's control characters are escaped
  };

  RunReport(Format format, Sinks sinks, tool::ApprovalPolicy policy = {})
      : format_(format), sinks_(sinks), policy_(std::move(policy)), start_(Clock::now()) {
    policy_.asking = tool::Asking::kNobody;
  }

  void Start(std::string_view session_id, std::string_view model, std::string_view task);
  // The last event of a run: its answer, or the error it ended with, and the exit status.
  void Answer(std::string_view text) override;
  using agent::RunObserver::Failed;
  void Failed(std::string_view message, int status, const std::vector<std::string>& hints = {});
  // Asked before the answer goes out: a conversation that could not be saved
  // ends the run with an error, so the JSON forms carry that error alone.
  void WatchSaves(std::function<bool()> lost) { lost_ = std::move(lost); }

  // The agent's run.
  void Delta(const provider::ChatDelta& d) override;
  void ToolProposed(const agent::ToolCallView& call) override;
  tool::ApprovalPolicy Approval() const override { return policy_; }
  void ToolFinished(const agent::ToolCallView& call, const agent::ToolOutcome& outcome) override;
  void Usage(const provider::Usage& u) override;

  // Tool results are cut to this many bytes in the JSON output.
  static constexpr size_t kResultLimit = 4096;

 private:
  struct Call {
    std::string name;
    OrderedJson arguments;
    std::string label;
    OrderedJson record;  // filled when the result comes
  };
  void Emit(const OrderedJson& event);
  void Progress(const Call& call, const agent::ToolOutcome& outcome);
  OrderedJson UsageJSON() const;
  OrderedJson Finish(int status);

  mutable std::mutex mu_;
  Format format_;
  Sinks sinks_;
  tool::ApprovalPolicy policy_;
  Clock::time_point start_;
  std::function<bool()> lost_;
  std::string session_id_;
  provider::Usage usage_;
  std::vector<Call> calls_;  // a call's outcome comes before the next call is proposed
};

}  // namespace navri::cmd
