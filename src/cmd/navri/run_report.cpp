#include "cmd/navri/run_report.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>

#include <fmt/format.h>

#include "base/text.h"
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

}  // namespace

void RunReport::Emit(const OrderedJson& event) {
  if (format_ == Format::kJSONL) WriteFd(sinks_.out, DumpJSON(event) + "\n");
}

void RunReport::Start(std::string_view session_id, std::string_view model, std::string_view task) {
  std::lock_guard lock(mu_);
  session_id_ = session_id;
  Emit({{"type", "start"}, {"session_id", session_id}, {"model", model}, {"task", task}});
}

void RunReport::Delta(const provider::ChatDelta& d) {
  if (d.Content.empty()) return;
  std::lock_guard lock(mu_);
  Emit({{"type", d.IsReasoning ? "reasoning" : "text"}, {"text", d.Content}});
}

void RunReport::ToolCall(std::string_view name, std::string_view arguments, std::string_view label) {
  std::lock_guard lock(mu_);
  calls_.push_back(Call{.name = std::string(name), .arguments = ArgumentsJSON(arguments),
                        .label = std::string(label), .record = {}});
  pending_[std::string(name)].push_back(calls_.size() - 1);
  Emit({{"type", "tool_call"}, {"name", name}, {"arguments", calls_.back().arguments}, {"label", label}});
}

// The oldest call of that tool still waiting for its outcome.
RunReport::Call* RunReport::Pending(std::string_view name) {
  auto it = pending_.find(name);
  if (it == pending_.end() || it->second.empty()) return nullptr;
  Call* call = &calls_[it->second.front()];
  it->second.pop_front();
  return call;
}

void RunReport::Done(Call* call, OrderedJson record) {
  OrderedJson event = {{"type", "tool_result"}, {"name", call->name}};
  for (const auto& [k, v] : record.items()) event[k] = v;
  Emit(event);
  call->record = std::move(record);
}

void RunReport::ToolResult(std::string_view name, const tool::Result& result, Duration elapsed) {
  std::lock_guard lock(mu_);
  Call* call = Pending(name);
  if (call == nullptr) return;
  const bool cut = result.Content.size() > kResultLimit;
  Done(call, {{"status", result.IsError ? "error" : "ok"},
              {"duration_ms", Millis(elapsed)},
              {"result", cut ? text::CutBytes(result.Content, kResultLimit - 3) : result.Content},  // with "..."
              {"truncated", cut}});
  Progress(*call, Seconds(elapsed) + (result.IsError ? ", failed" : ""));
}

void RunReport::ToolRefused(std::string_view name, std::string_view text) {
  std::lock_guard lock(mu_);
  Call* call = Pending(name);
  if (call == nullptr) return;
  Done(call, {{"status", "refused"}, {"duration_ms", 0}, {"result", text}, {"truncated", false}});
  Progress(*call, "refused: needs approval (--approve)");
}

void RunReport::Progress(const Call& call, std::string_view outcome) {
  if (!sinks_.progress) return;
  std::string label = term::StripControls(call.label.empty() ? call.name : call.label);
  if (sinks_.styled) {
    // As the chat shows a tool call: a green dot, the label bright, the rest dim.
    WriteFd(sinks_.err, fmt::format("  \x1b[32m●\x1b[0m \x1b[1m{}\x1b[0m \x1b[2m({})\x1b[0m\n", label, outcome));
  } else {
    WriteFd(sinks_.err, fmt::format("tool: {} ({})\n", label, outcome));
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
                     {"usage", UsageJSON()}, {"elapsed_ms", Millis(Clock::now() - start_)}};
  return end;
}

void RunReport::Answer(std::string_view text) {
  std::lock_guard lock(mu_);
  if (format_ == Format::kText) {
    std::string out(text);
    if (out.empty() || out.back() != '\n') out += '\n';
    WriteFd(sinks_.out, out);
    return;
  }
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

void RunReport::Failed(std::string_view message, int status, const std::vector<std::string>& hints) {
  std::lock_guard lock(mu_);
  std::string text = fmt::format("navri: {}\n", message);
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
