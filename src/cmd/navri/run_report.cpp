#include "cmd/navri/run_report.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>

#include <fmt/format.h>

#include "base/escape.h"
#include "base/text.h"
#include "base/url.h"
#include "navri/build_info.h"
#include "term/controls.h"

namespace navri::cmd {

namespace {

void WriteFd(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::write(fd, s.data(), s.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // a closed reader: nothing more to say to it
    s.remove_prefix(static_cast<size_t>(n));
  }
}

int64_t Millis(Duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); }

// The arguments as JSON when they are, else as the text the model wrote.
OrderedJson ArgumentsJSON(std::string_view arguments) {
  auto parsed = ParseOrderedJSON(arguments);
  if (parsed) return *parsed;
  return OrderedJson(std::string(arguments));
}

std::string Seconds(Duration d) { return fmt::format("{:.1f}s", std::chrono::duration<double>(d).count()); }

// The first line of a result, cut to a progress line's width.
std::string FirstLine(std::string_view s) {
  s = text::TrimSpace(s);
  return text::CutRunes(s.substr(0, s.find('\n')), 120);
}

}  // namespace

void RunReport::Emit(const OrderedJson& event) {
  if (format_ == Format::kJSONL) WriteFd(sinks_.out, DumpJSON(event) + "\n");
}

void RunReport::Start(std::string_view session_id, std::string_view model, std::string_view task) {
  std::lock_guard lock(mu_);
  session_id_ = session_id;
  Emit({{"type", "start"}, {"session_id", session_id}, {"model", model}, {"task", task}, {"version", build::kVersion}});
}

void RunReport::Delta(const provider::ChatDelta& d) {
  if (d.Content.empty()) return;
  std::lock_guard lock(mu_);
  Emit({{"type", d.IsReasoning ? "reasoning" : "text"}, {"text", d.Content}});
}

void RunReport::ToolProposed(const agent::ToolCallView& call) {
  std::lock_guard lock(mu_);
  calls_.push_back(Call{.name = call.Name, .arguments = ArgumentsJSON(call.Arguments), .label = call.Label,
                        .record = {}});
  Emit({{"type", "tool_call"},
        {"name", call.Name},
        {"arguments", calls_.back().arguments},
        {"label", call.Label},
        {"preview", call.Preview}});
}

void RunReport::ToolFinished(const agent::ToolCallView& call, const agent::ToolOutcome& outcome) {
  std::lock_guard lock(mu_);
  if (calls_.empty() || calls_.back().name != call.Name || !calls_.back().record.is_null()) return;
  Call& c = calls_.back();
  const bool cut = outcome.Content.size() > kResultLimit;
  c.record = {{"status", agent::StatusName(outcome.Status)},
              {"duration_ms", Millis(outcome.Elapsed)},
              {"result", cut ? text::CutBytes(outcome.Content, kResultLimit - 3) : outcome.Content},  // with "..."
              {"truncated", cut}};
  OrderedJson event = {{"type", "tool_result"}, {"name", c.name}};
  for (const auto& [k, v] : c.record.items()) event[k] = v;
  Emit(event);
  Progress(c, outcome);
}

// One line per call: its label and how it ended.
void RunReport::Progress(const Call& call, const agent::ToolOutcome& outcome) {
  if (!sinks_.progress) return;
  std::string label = term::StripControls(call.label.empty() ? call.name : call.label);
  std::string how;
  switch (outcome.Status) {
    case agent::ToolStatus::kOk: how = "✓ " + Seconds(outcome.Elapsed); break;
    case agent::ToolStatus::kError: how = "✗ " + FirstLine(outcome.Content); break;
    case agent::ToolStatus::kDeclined: how = "declined"; break;
    case agent::ToolStatus::kBlocked: how = "blocked: " + FirstLine(outcome.Content); break;  // the reason
  }
  how = term::StripControls(how);
  if (sinks_.styled) {
    // As the chat shows a tool call: a green dot, the label bright, the rest dim.
    WriteFd(sinks_.err, fmt::format("  \x1b[32m●\x1b[0m \x1b[1m{}\x1b[0m \x1b[2m({})\x1b[0m\n", label, how));
  } else {
    WriteFd(sinks_.err, fmt::format("tool: {} ({})\n", label, how));
  }
}

void RunReport::Usage(const provider::Usage& u) {
  std::lock_guard lock(mu_);
  usage_.Add(u);
}

// The run's figures; cached_tokens only where the server reported it.
OrderedJson RunReport::UsageJSON() const {
  OrderedJson u = {{"prompt_tokens", usage_.PromptTokens},
                   {"completion_tokens", usage_.CompletionTokens},
                   {"total_tokens", usage_.TotalTokens}};
  if (usage_.CacheKnown) u["cached_tokens"] = usage_.CachedTokens;
  return u;
}

// The closing record: the whole run for json, the end event for jsonl.
OrderedJson RunReport::Finish(int status) {
  OrderedJson tools = OrderedJson::array();
  for (const Call& c : calls_) {
    OrderedJson entry = {{"name", c.name}, {"arguments", c.arguments}};
    for (const auto& [k, v] : c.record.items()) entry[k] = v;
    tools.push_back(std::move(entry));
  }
  OrderedJson end = {{"status", status}, {"session_id", session_id_}, {"tool_calls", std::move(tools)},
                     {"usage", UsageJSON()}, {"elapsed_ms", Millis(Clock::now() - start_)},
                     {"version", build::kVersion}};
  return end;
}

void RunReport::Answer(std::string_view text) {
  const bool lost = lost_ && lost_();
  std::lock_guard lock(mu_);
  if (format_ == Format::kText) {
    std::string out = sinks_.out_terminal ? text::EscapeControls(text, text::Keep::kLinesAndTabs) : std::string(text);
    if (out.empty() || out.back() != '\n') out += '\n';
    WriteFd(sinks_.out, out);
    return;
  }
  if (lost) return;
  OrderedJson end = Finish(0);
  if (format_ == Format::kJSON) {
    OrderedJson whole = {{"answer", text}};
    for (const auto& [k, v] : end.items()) whole[k] = v;
    WriteFd(sinks_.out, DumpJSON(whole) + "\n");
    return;
  }
  Emit({{"type", "answer"}, {"text", text}});
  Emit({{"type", "end"}, {"status", 0}, {"usage", end["usage"]}, {"elapsed_ms", end["elapsed_ms"]}});
}

void RunReport::Failed(std::string_view raw_message, int status, const std::vector<std::string>& hints) {
  const std::string message = url::MaskSecrets(raw_message);
  std::lock_guard lock(mu_);
  std::string text = fmt::format("navri: {}\n", text::EscapeControls(message));
  for (const std::string& h : hints) text += "  " + h + "\n";
  WriteFd(sinks_.err, text);
  if (format_ == Format::kText) return;
  OrderedJson end = Finish(status);
  if (format_ == Format::kJSON) {
    OrderedJson whole = {{"answer", nullptr}, {"error", message}};
    for (const auto& [k, v] : end.items()) whole[k] = v;
    WriteFd(sinks_.out, DumpJSON(whole) + "\n");
    return;
  }
  Emit({{"type", "error"}, {"message", message}});
  Emit({{"type", "end"}, {"status", status}, {"usage", end["usage"]}, {"elapsed_ms", end["elapsed_ms"]}});
}

}  // namespace navri::cmd
