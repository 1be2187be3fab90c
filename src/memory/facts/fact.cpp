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
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

bool IsErrorResult(const ToolResult& r) {
  if (r.IsError) return true;
  std::string lower = text::ToLower(r.Content);
  for (std::string_view needle : {"error", "fail", "exit code", "panic"}) {
    if (lower.find(needle) != std::string::npos) return true;
  }
  return false;
}

std::string ErrorSummary(const ToolResult& r) {
  std::string_view cut = std::string_view(r.Content).substr(0, 120);
  std::string_view line = cut;
  if (std::count(cut.begin(), cut.end(), '\n') + 1 >= 3) line = cut.substr(0, cut.find('\n'));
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
  return 1 + std::count(s.begin(), s.end(), '\n');
}

}  // namespace

std::vector<Fact> RuleExtractor::Extract(const Exchange& ex, int64_t exchange_id) const {
  auto ts = ex.Timestamp.time_since_epoch().count() != 0 ? ex.Timestamp : std::chrono::system_clock::now();
  std::vector<Fact> out;
  auto add = [&](FactType type, std::string_view content) {
    out.push_back(Fact{.Type = std::string(type), .Content = CutWords(content, 30), .Timestamp = ts,
                       .ExchangeID = exchange_id});
  };

  if (!ex.UserMessage.empty()) add(exchange_id == 0 ? kRequirement : kContext, ex.UserMessage);

  bool seen_error = false;
  for (const auto& turn : ex.Turns) {
    for (const auto& call : turn.ToolCalls) {
      const std::string& name = call.Name;
      if (name == tool::kEdit || name == tool::kRead || name == tool::kWrite) {
        std::string path = Arg(call, "path");
        if (path.empty()) continue;
        if (name == tool::kEdit) {
          add(kAction, fmt::format("изменён {}", BaseName(path)));
        } else if (name == tool::kWrite) {
          add(kAction, fmt::format("создан/записан {}", BaseName(path)));
        } else {
          int64_t lines = 0;
          for (const auto& r : turn.ToolResults) {
            if (r.ToolCallID == call.ID) {
              lines = LineCount(r.Content);
              break;
            }
          }
          add(kFinding, fmt::format("прочитан {} ({} строк)", BaseName(path), lines));
        }
      } else if (name == tool::kExec) {
        std::string cmd = Arg(call, "command");
        if (!cmd.empty()) add(kAction, fmt::format("выполнено: {}", CutWords(cmd, 10)));
      } else if (name == tool::kList || name == tool::kSearch) {
        std::string base = BaseName(Arg(call, "path"));
        add(kFinding, fmt::format("{} в {}", name, base == "." ? "проект" : base));
      }
    }
    for (const auto& r : turn.ToolResults) {
      if (!IsErrorResult(r)) continue;
      add(kError, ErrorSummary(r));
      seen_error = true;
    }
    if (!seen_error) continue;
    for (const auto& call : turn.ToolCalls) {
      if (!tool::TraitsOf(call.Name).changes_files) continue;
      std::string path = Arg(call, "path");
      if (!path.empty()) add(kFix, fmt::format("исправлен {}", BaseName(path)));
    }
  }
  return out;
}

}  // namespace navri::memory::facts
