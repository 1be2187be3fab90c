/*
 * Builds the previews shown before a file change: a unified diff of old and new text, or a summary
 * of a new file. Script trims the shared head and tail and runs a longest-common-subsequence table
 * over the rest. UnifiedDiff groups the resulting ops into hunks, and WriteHunk numbers each one.
 */
#include "tool/diff.h"

#include <algorithm>
#include <cstdint>
#include <span>
#include <vector>

#include <fmt/format.h>

#include "base/text.h"

namespace navri::tool {

namespace {

constexpr size_t kContext = 3;
// Past this many cells the middle is shown as replaced whole: the table
// would cost more than the preview is worth.
constexpr size_t kMaxCells = size_t{4} << 20;
constexpr size_t kSummaryLines = 10;

// Splits on \n with no empty last line for a final newline: "a\nb\n" and "a\nb" both give {"a",
// "b"}, and "" gives none.
std::vector<std::string_view> Lines(std::string_view s) {
  std::vector<std::string_view> out;
  while (!s.empty()) {
    size_t nl = s.find('\n');
    if (nl == std::string_view::npos) {
      out.push_back(s);
      break;
    }
    out.push_back(s.substr(0, nl));
    s.remove_prefix(nl + 1);
  }
  return out;
}

// One line of the script: ' ' kept, '-' removed, '+' added.
struct Op {
  char kind;
  std::string_view line;
};

// The edit script of the part between the common head and tail, by the
// longest common subsequence.
void MiddleScript(std::span<const std::string_view> a, std::span<const std::string_view> b, std::vector<Op>& out) {
  const size_t n = a.size();
  const size_t m = b.size();
  // The table holds (n+1)*(m+1) uint32_t cells: 2047 lines on each side make exactly kMaxCells and
  // are compared, while 2048 lines are not.
  if (n == 0 || m == 0 || (n + 1) * (m + 1) > kMaxCells) {
    for (auto l : a) out.push_back({'-', l});
    for (auto l : b) out.push_back({'+', l});
    return;
  }
  std::vector<uint32_t> lcs((n + 1) * (m + 1), 0);
  auto at = [&](size_t i, size_t j) -> uint32_t& { return lcs[i * (m + 1) + j]; };
  // at(i, j) is the length of the longest common subsequence of a[i..] and b[j..], filled from the
  // ends backwards so each cell's neighbours are ready.
  for (size_t i = n; i-- > 0;) {
    for (size_t j = m; j-- > 0;) at(i, j) = a[i] == b[j] ? at(i + 1, j + 1) + 1 : std::max(at(i + 1, j), at(i, j + 1));
  }
  size_t i = 0;
  size_t j = 0;
  while (i < n && j < m) {
    if (a[i] == b[j]) {
      out.push_back({' ', a[i++]});
      ++j;
    } else if (at(i + 1, j) >= at(i, j + 1)) {
      out.push_back({'-', a[i++]});
    } else {
      out.push_back({'+', b[j++]});
    }
  }
  while (i < n) out.push_back({'-', a[i++]});
  while (j < m) out.push_back({'+', b[j++]});
}

std::vector<Op> Script(const std::vector<std::string_view>& a, const std::vector<std::string_view>& b) {
  size_t head = 0;
  while (head < a.size() && head < b.size() && a[head] == b[head]) ++head;
  size_t tail = 0;
  while (tail < a.size() - head && tail < b.size() - head && a[a.size() - 1 - tail] == b[b.size() - 1 - tail]) ++tail;
  std::vector<Op> ops;
  for (size_t i = 0; i < head; ++i) ops.push_back({' ', a[i]});
  MiddleScript(std::span(a).subspan(head, a.size() - head - tail), std::span(b).subspan(head, b.size() - head - tail),
               ops);
  for (size_t i = a.size() - tail; i < a.size(); ++i) ops.push_back({' ', a[i]});
  return ops;
}

// "@@ -l,n +l,n @@" and the lines of ops[from, to).
void WriteHunk(const std::vector<Op>& ops, size_t from, size_t to, std::string& out) {
  size_t old_line = 1;
  size_t new_line = 1;
  // Line numbers come from counting the ops before the hunk: every op but '+' is an old line, and
  // every op but '-' is a new one.
  for (size_t k = 0; k < from; ++k) {
    if (ops[k].kind != '+') ++old_line;
    if (ops[k].kind != '-') ++new_line;
  }
  size_t old_n = 0;
  size_t new_n = 0;
  for (size_t k = from; k < to; ++k) {
    if (ops[k].kind != '+') ++old_n;
    if (ops[k].kind != '-') ++new_n;
  }
  // An empty side is numbered by the line before it, as diff does.
  fmt::format_to(std::back_inserter(out), "@@ -{},{} +{},{} @@\n", old_n == 0 ? old_line - 1 : old_line, old_n,
                 new_n == 0 ? new_line - 1 : new_line, new_n);
  for (size_t k = from; k < to; ++k) {
    out += ops[k].kind;
    out.append(ops[k].line);
    out += '\n';
  }
}

}  // namespace

std::string UnifiedDiff(std::string_view before, std::string_view after, std::string_view path) {
  if (before == after) return "";
  const std::vector<Op> ops = Script(Lines(before), Lines(after));
  std::string out = fmt::format("--- a/{}\n+++ b/{}\n", path, path);
  // Changes closer than two contexts apart share a hunk.
  size_t k = 0;
  while (k < ops.size()) {
    while (k < ops.size() && ops[k].kind == ' ') ++k;
    if (k == ops.size()) break;
    size_t from = k >= kContext ? k - kContext : 0;
    size_t end = k;
    // quiet counts context lines since the last change, and the scan stops at the seventh in a
    // row. Changes with six or fewer unchanged lines between them therefore share one hunk, where
    // their three trailing and three leading context lines meet.
    for (size_t quiet = 0; end < ops.size() && quiet <= 2 * kContext; ++end) quiet = ops[end].kind == ' ' ? quiet + 1 : 0;
    // end is past the run of context that closed the hunk; keep kContext of it.
    size_t last_change = end;
    while (last_change > from && ops[last_change - 1].kind == ' ') --last_change;
    size_t to = std::min(ops.size(), last_change + kContext);
    WriteHunk(ops, from, to, out);
    // Hunks never overlap: the next change lies at least seven lines past the last one, so its
    // hunk starts after to.
    k = to;
  }
  // Lines drops a final newline, so a change of only that yields no hunk and is reported by this
  // note alone.
  if (!before.empty() && !after.empty() && (before.back() == '\n') != (after.back() == '\n')) {
    out += after.back() == '\n' ? "(a line feed is added at the end)\n" : "(no line feed at the end any more)\n";
  }
  return out;
}

bool LooksBinary(std::string_view text) {
  return text.find('\0') != std::string_view::npos || !text::IsValidUTF8(text);
}

std::string NewFileSummary(std::string_view content, std::string_view path) {
  if (LooksBinary(content)) return fmt::format("new file {}: binary content, {} bytes", path, content.size());
  std::vector<std::string_view> lines = Lines(content);
  std::string out = fmt::format("new file {}: {} bytes, {} lines\n", path, content.size(), lines.size());
  for (size_t i = 0; i < lines.size() && i < kSummaryLines; ++i) {
    out += '+';
    out.append(lines[i]);
    out += '\n';
  }
  // For example, a file of 25 lines shows its first 10 and then "… 15 more lines".
  if (lines.size() > kSummaryLines) out += fmt::format("… {} more lines\n", lines.size() - kSummaryLines);
  return out;
}

}  // namespace navri::tool
