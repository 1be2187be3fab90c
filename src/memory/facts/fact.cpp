/*
 * Reduces one stored exchange to short timeline facts by fixed rules, without calling the model.
 * RuleExtractor::Extract walks each turn's tool calls in order and hands each call, with its
 * matching result, to a Facts accumulator. The accumulator writes action, finding, error and fix
 * facts through the chosen Texts formats. It also remembers every error it noted, with its path
 * and full text, so a later successful edit or write of a file that error was about also yields a
 * fix. Because of that memory, the facts depend on the order in which calls are fed in.
 */
#include "memory/facts/fact.h"
#include "memory/facts/fact_internal.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/json.h"
#include "base/text.h"
#include "tool/names.h"

namespace navri::memory::facts {

using summarize::Exchange;
using summarize::ToolResult;

// Example: CutWords("a b c", 2) gives "a b..."; with n = 0 any input with words gives just "...",
// and input with no words gives "".
std::string CutWords(std::string_view s, size_t n) {
  auto words = text::Fields(s);
  std::string out;
  size_t keep = std::min(words.size(), n);
  for (size_t i = 0; i < keep; ++i) {
    if (i > 0) out += ' ';
    out += words[i];
  }
  if (words.size() > n) out += "...";
  return out;
}

std::string BaseName(std::string_view path) {
  if (path.empty()) return ".";
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path == "/") return "/";
  size_t slash = path.rfind('/');
  // With no slash the whole path is the name; "/x" gives "x" and "a/b" gives "b".
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

bool IsErrorResult(const ToolResult& r) {
  if (r.IsError) return true;
  // Besides the stored flag, a case-insensitive substring match anywhere in the content counts:
  // "Failed" matches "fail", and so does any output that merely contains one of these words.
  std::string lower = text::ToLower(r.Content);
  for (std::string_view needle : {"error", "fail", "exit code", "panic"}) {
    if (lower.find(needle) != std::string::npos) return true;
  }
  return false;
}

std::string ErrorSummary(const ToolResult& r) {
  std::string_view cut = std::string_view(r.Content).substr(0, 120);
  std::string_view line = cut;
  // Only the first 120 bytes are looked at; when they hold three or more lines, only the first
  // line is kept, otherwise the whole cut, newlines included. Example: "x\ny\nz" yields "x", while
  // "x\ny" stays whole.
  if (std::count(cut.begin(), cut.end(), '\n') + 1 >= 3) line = cut.substr(0, cut.find('\n'));
  // Prefixed with the tool name, or "tool" when it has none, then cut to 30 words.
  return CutWords(fmt::format("{}: {}", r.ToolName.empty() ? "tool" : r.ToolName, text::TrimSpace(line)), 30);
}

namespace {

// A text member of the call's JSON arguments; "" when absent or unreadable.
std::string Arg(const provider::ToolCall& call, std::string_view key) {
  if (call.Arguments.empty()) return {};
  auto j = ParseJSON(call.Arguments);
  if (!j || !j->is_object()) return {};
  return GetString(*j, key);
}

int64_t LineCount(std::string_view s) {
  if (s.empty()) return 0;
  // A trailing newline counts as starting another line: "a\n" gives 2.
  return 1 + std::count(s.begin(), s.end(), '\n');
}

}  // namespace

Outcome OutcomeOf(const ToolResult* result) {
  if (result == nullptr) return Outcome::kDone;
  if (result->IsError) return Outcome::kFailed;
  std::string_view c = text::TrimSpace(result->Content);
  // The agent's own texts for a call it could not make.
  if (c.starts_with("error executing tool:") || c.starts_with("error: ")) return Outcome::kFailed;
  // Anything that does not open like a JSON object is an ordinary result and counts as done.
  if (!c.starts_with("{\"")) return Outcome::kDone;
  auto j = ParseJSON(c);
  if (!j || !j->is_object()) return Outcome::kDone;
  // An "error" member of any type means failure, unless it is a string mentioning "declined".
  if (auto e = j->find("error"); e != j->end()) {
    bool declined = e->is_string() && text::Contains(e->get_ref<const std::string&>(), "declined");
    return declined ? Outcome::kDeclined : Outcome::kFailed;
  }
  auto code = j->find("exit_code");
  // Only a non-zero integer exit_code fails: {"exit_code":1} is failed, while {"exit_code":"1"} or
  // 0 is done.
  bool failed = code != j->end() && code->is_number_integer() && code->get<int64_t>() != 0;
  return failed ? Outcome::kFailed : Outcome::kDone;
}

namespace {

// The first stored result carrying the call's ID; null when the turn stored none for it.
const ToolResult* ResultFor(const summarize::Turn& turn, const std::string& id) {
  for (const auto& r : turn.ToolResults) {
    if (r.ToolCallID == id) return &r;
  }
  return nullptr;
}

// The facts of one exchange, call by call, with the errors seen so far so
// that a change is called a fix only when an error was about its file.
class Facts {
 public:
  // t_ is held by reference, so the Texts must outlive this object; Extract passes the extractor's
  // own table.
  Facts(const Texts& t, std::chrono::system_clock::time_point ts, int64_t id) : t_(t), ts_(ts), id_(id) {}

  void Add(FactType type, std::string_view content) {
    // Every fact's content is cut to 30 words here, whatever the caller already cut.
    out_.push_back(Fact{.Type = std::string(type), .Content = CutWords(content, 30), .Timestamp = ts_,
                        .ExchangeID = id_});
  }
  template <class... Args>
  void Addf(FactType type, std::string_view format, Args&&... args) {
    // The format comes from Texts at run time, so its number of "{}" must match the arguments
    // passed, or fmt throws.
    Add(type, fmt::format(fmt::runtime(format), std::forward<Args>(args)...));
  }

  void Call(const provider::ToolCall& call, const ToolResult* result);
  void NoteError(const ToolResult& r, std::string_view path) {
    Add(kError, ErrorSummary(r));
    // The full result text is kept, not the summary, so ErrorAbout can later find a file name
    // anywhere in it.
    errors_.push_back({std::string(path), r.Content});
  }
  // Moves the facts out; call once, after all calls were added.
  std::vector<Fact> Take() { return std::move(out_); }

 private:
  void Change(std::string_view object_format, std::string_view done_format, const std::string& object,
              Outcome outcome);
  bool ErrorAbout(const std::string& path) const;

  struct Seen {
    std::string path;
    std::string text;
  };
  const Texts& t_;
  std::chrono::system_clock::time_point ts_;
  int64_t id_;
  std::vector<Fact> out_;
  std::vector<Seen> errors_;
};

bool Facts::ErrorAbout(const std::string& path) const {
  const std::string base = BaseName(path);
  return std::any_of(errors_.begin(), errors_.end(), [&](const Seen& e) {
    // Matches by equal base names, so "src/a.cpp" and "lib/a.cpp" count as the same file, or by
    // the base name appearing anywhere in the error text.
    return (!e.path.empty() && BaseName(e.path) == base) || text::Contains(e.text, base);
  });
}

// A write, an edit or a command: what happened to it, and a fix when it
// changed a file an earlier error was about.
void Facts::Change(std::string_view object_format, std::string_view done_format, const std::string& object,
                   Outcome outcome) {
  switch (outcome) {
    case Outcome::kDeclined:
      // A declined or failed change is first phrased by object_format, then wrapped: in English, a
      // declined edit of a.cpp reads "declined by the user: edit of a.cpp".
      Addf(kAction, t_.Declined, fmt::format(fmt::runtime(object_format), object));
      return;
    case Outcome::kFailed:
      Addf(kAction, t_.Failed, fmt::format(fmt::runtime(object_format), object));
      return;
    case Outcome::kDone:
      Addf(kAction, done_format, object);
      return;
  }
}

void Facts::Call(const provider::ToolCall& call, const ToolResult* result) {
  const std::string& name = call.Name;
  const Outcome outcome = OutcomeOf(result);
  if (name == tool::kEdit || name == tool::kWrite) {
    std::string path = Arg(call, "path");
    if (path.empty()) return;
    const bool edit = name == tool::kEdit;
    // The fact names only the base name, while ErrorAbout below gets the full path.
    Change(edit ? t_.EditOf : t_.WriteOf, edit ? t_.Changed : t_.Written, BaseName(path), outcome);
    // Checked before this call's own error is noted at the end, so a call never counts as fixing
    // itself.
    if (outcome == Outcome::kDone && ErrorAbout(path)) Addf(kFix, t_.Fixed, BaseName(path));
  } else if (name == tool::kRead) {
    std::string path = Arg(call, "path");
    if (path.empty()) return;
    // With no stored result the line count is 0.
    Addf(kFinding, t_.Read, BaseName(path), result ? LineCount(result->Content) : 0);
  } else if (name == tool::kExec) {
    std::string cmd = Arg(call, "command");
    // The command is cut to 10 words so the fact stays short; a call without a command adds no
    // fact.
    if (!cmd.empty()) Change(t_.CommandOf, t_.Ran, CutWords(cmd, 10), outcome);
  } else if (name == tool::kList || name == tool::kSearch) {
    std::string base = BaseName(Arg(call, "path"));
    // An empty path gives "." from BaseName, which is shown as the Project text.
    Addf(kFinding, t_.LookedIn, name, base == "." ? t_.Project : base);
  }
  // Tools not matched above add no fact of their own but still reach this error check; declined
  // calls and calls without a result never count as errors.
  if (result == nullptr || outcome == Outcome::kDeclined) return;
  // Arg gives "" when the call has no path member, and such an error is later matched by its text
  // only.
  if (outcome == Outcome::kFailed || IsErrorResult(*result)) NoteError(*result, Arg(call, "path"));
}

}  // namespace

std::vector<Fact> RuleExtractor::Extract(const Exchange& ex, int64_t exchange_id) const {
  // A zero (epoch) timestamp means none was stored, so the time of extraction is used.
  auto ts = ex.Timestamp.time_since_epoch().count() != 0 ? ex.Timestamp : std::chrono::system_clock::now();
  Facts facts(*texts_, ts, exchange_id);
  // Only exchange 0 gives a requirement, which is sticky in the timeline; every later request
  // becomes context.
  if (!ex.UserMessage.empty()) facts.Add(exchange_id == 0 ? kRequirement : kContext, ex.UserMessage);
  for (const auto& turn : ex.Turns) {
    for (const auto& call : turn.ToolCalls) facts.Call(call, ResultFor(turn, call.ID));
    // Results that answer no call of the turn.
    for (const auto& r : turn.ToolResults) {
      // These are checked after all calls of the turn, so their errors can only turn edits of
      // later turns into fixes, and with no path they match by text.
      bool answered = std::any_of(turn.ToolCalls.begin(), turn.ToolCalls.end(),
                                  [&](const provider::ToolCall& c) { return c.ID == r.ToolCallID; });
      if (!answered && IsErrorResult(r)) facts.NoteError(r, "");
    }
  }
  return facts.Take();
}

}  // namespace navri::memory::facts
