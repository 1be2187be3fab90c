#pragma once

#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/json.h"
#include "provider/provider.h"
#include "tool/tool.h"

namespace navri::cmd {

// What a run reports and where: the answer (or the JSON of the whole run) on
// out, progress lines on err. Hooks of the agent call it from the run's task
// and from sub-agents, so every entry point takes the lock.
class RunReport {
 public:
  enum class Format { kText, kJSON, kJSONL };
  struct Sinks {
    int out = 1;
    int err = 2;
    bool progress = true;        // one line per tool call on err
    bool styled = false;         // the chat's colours on err (a terminal)
  };

  RunReport(Format format, Sinks sinks) : format_(format), sinks_(sinks), start_(Clock::now()) {}

  void Start(std::string_view session_id, std::string_view model, std::string_view task);
  void Delta(const provider::ChatDelta& d);
  // label is how the chat shows the call.
  void ToolCall(std::string_view name, std::string_view arguments, std::string_view label);
  void ToolResult(std::string_view name, const tool::Result& result, Duration elapsed);
  // A call that was not run because nobody could approve it; text is what the model was told.
  void ToolRefused(std::string_view name, std::string_view text);
  void Usage(const provider::Usage& u);
  // The last event of a run: its answer, or the error it ended with, and the exit status.
  void Answer(std::string_view text);
  void Failed(std::string_view message, int status, const std::vector<std::string>& hints = {});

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
  void Progress(const Call& call, std::string_view outcome);
  OrderedJson UsageJSON() const;
  OrderedJson Finish(int status);
  Call* Pending(std::string_view name);
  void Done(Call* call, OrderedJson record);

  std::mutex mu_;
  Format format_;
  Sinks sinks_;
  Clock::time_point start_;
  std::string session_id_;
  provider::Usage usage_;
  std::vector<Call> calls_;
  std::map<std::string, std::deque<size_t>, std::less<>> pending_;  // waiting calls by tool name
};

}  // namespace navri::cmd
