/*
 * Checks the rule-based fact extractor and the token-bounded fact timeline. RuleExtractor::Extract
 * turns one Exchange (a user message plus turns of tool calls and their results) and an exchange
 * id into typed facts. The table tests flatten those facts to "type: content" lines and compare
 * whole lists, so both order and wording are pinned. The error helpers and the BaseName and
 * CutWords text helpers are checked on their own. The Timeline tests add facts, render them with a
 * header and times, count their tokens and check which facts survive when the total must fit a
 * token limit.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "memory/facts/fact.h"
#include "memory/facts/fact_internal.h"
#include "memory/facts/timeline.h"

namespace navri::memory::facts {
namespace {

using summarize::Exchange;
using summarize::ToolResult;
using summarize::Turn;

// Arguments stay raw JSON text, so a case can hand the extractor empty or malformed JSON and check
// that it yields no fact.
provider::ToolCall Call(std::string id, std::string name, std::string args) {
  return {.ID = std::move(id), .Name = std::move(name), .Arguments = std::move(args)};
}

// Type and content are joined with ": ", so one EXPECT_EQ checks the whole fact list, order
// included.
std::vector<std::string> Lines(const std::vector<Fact>& fs) {
  std::vector<std::string> out;
  for (const auto& f : fs) out.push_back(f.Type + ": " + f.Content);
  return out;
}

// Words are joined by two spaces, e.g. Words(3) is "w1  w2  w3". Expected texts use single spaces,
// so they also check that the extractor collapses whitespace.
std::string Words(int n) {
  std::string s;
  for (int i = 1; i <= n; ++i) s += fmt::format("{}w{}", i > 1 ? "  " : "", i);
  return s;
}

// Id 0 makes the user message a requirement and a later id makes it context. Forty words keep 30
// plus "...". A read counts its result's lines, or 0 with no result. A list with no path, or with
// path ".", names the project; otherwise it names the base name of the path. An edit or write of a
// file counts as a fix only after an error result that mentions that file's base name.
TEST(RuleExtractor, Rules) {
  struct Case {
    const char* name;
    Exchange ex;
    int64_t id;
    std::vector<std::string> want;
  } cases[] = {
      {"first request is a requirement", {.UserMessage = "build  it\n now"}, 0, {"requirement: build it now"}},
      {"later request is context", {.UserMessage = "more"}, 3, {"context: more"}},
      {"nothing at all", {}, 0, {}},
      {"40 words keep 30", {.UserMessage = Words(40)}, 1, {"context: " + CutWords(Words(30), 30) + "..."}},
      {"read counts the lines of its result",
       {.Turns = {Turn{.ToolCalls = {Call("r1", "read", R"({"path":"docs/readme.txt"})")},
                       .ToolResults = {ToolResult{.ToolCallID = "r1", .ToolName = "read", .Content = "a\nb\nc"}}}}},
       1,
       {"finding: прочитан readme.txt (3 строк)"}},
      {"read without a result",
       {.Turns = {Turn{.ToolCalls = {Call("r1", "read", R"({"path":"docs/readme.txt"})")}}}},
       1,
       {"finding: прочитан readme.txt (0 строк)"}},
      {"list and search name the project",
       {.Turns = {Turn{.ToolCalls = {Call("1", "search", R"({"path":".","pattern":"x"})"), Call("2", "list", "{}"),
                                     Call("3", "list", R"({"path":"src/app/"})")}}}},
       1,
       {"finding: search в проект", "finding: list в проект", "finding: list в app"}},
      {"exec keeps ten words of the command",
       {.Turns = {Turn{.ToolCalls = {Call("1", "exec", fmt::format(R"({{"command":"{}"}})", Words(15)))}}}},
       1,
       {"action: выполнено: w1 w2 w3 w4 w5 w6 w7 w8 w9 w10..."}},
      {"calls without the needed argument, bad JSON and unknown tools",
       {.Turns = {Turn{.ToolCalls = {Call("1", "edit", "{}"), Call("2", "exec", "not json"), Call("3", "read", ""),
                                     Call("4", "fetch", R"({"url":"u"})"), Call("5", "write", R"({"path":7})")}}}},
       1,
       {}},
      {"a fix is a change after an error about its file, in the same or a later turn",
       {.Turns = {Turn{.ToolCalls = {Call("1", "exec", R"({"command":"make"})"),
                                     Call("2", "edit", R"({"path":"src/a.c"})")},
                       .ToolResults = {ToolResult{.ToolCallID = "1", .ToolName = "exec",
                                                  .Content = R"({"exit_code":2,"stdout":"","stderr":"a.c:3: bad"})"},
                                       ToolResult{.ToolCallID = "2", .ToolName = "edit", .Content = "ok"}}},
                  Turn{.ToolCalls = {Call("3", "write", R"({"path":"b.c"})")}}}},
       2,
       {"action: не удалось: команда make", "error: exec: {\"exit_code\":2,\"stdout\":\"\",\"stderr\":\"a.c:3: bad\"}",
        "action: изменён a.c", "fix: исправлен a.c", "action: создан/записан b.c"}},
      {"no fix before the error",
       {.Turns = {Turn{.ToolCalls = {Call("1", "edit", R"({"path":"a.c"})")}},
                  Turn{.ToolResults = {ToolResult{.ToolCallID = "9", .Content = "a.c failed", .IsError = true}}}}},
       2,
       {"action: изменён a.c", "error: tool: a.c failed"}},
  };
  // One extractor serves every case, so these expectations hold only if Extract keeps no state
  // across calls that changes its output.
  RuleExtractor rx;
  for (const auto& c : cases) {
    auto got = rx.Extract(c.ex, c.id);
    EXPECT_EQ(Lines(got), c.want) << c.name;
    // Each fact must carry the id passed to Extract, whatever the exchange holds.
    for (const auto& f : got) EXPECT_EQ(f.ExchangeID, c.id);
  }
}

// What the agent stores when the user says no, when the tool refuses, when
// the call cannot be made; only a change that went through after an error
// about its file is a fix.
TEST(RuleExtractor, OutcomesAreTold) {
  // A result with exactly this content counts as the user refusing the call, not as a tool
  // failure.
  const std::string declined = R"({"error": "user declined this action"})";
  // Builds one turn whose results are matched to calls by ToolCallID, not by position.
  auto turn = [](std::vector<provider::ToolCall> calls, std::vector<ToolResult> results) {
    return Turn{.ToolCalls = std::move(calls), .ToolResults = std::move(results)};
  };
  struct Case {
    const char* name;
    std::vector<Turn> turns;
    std::vector<std::string> want;
  } cases[] = {
      {"declined write, edit and command",
       {turn({Call("1", "write", R"({"path":"a.txt"})"), Call("2", "edit", R"({"path":"b.txt"})"),
              Call("3", "exec", R"({"command":"rm x"})")},
             {{.ToolCallID = "1", .Content = declined}, {.ToolCallID = "2", .Content = declined},
              {.ToolCallID = "3", .Content = declined}})},
       {"action: отклонено пользователем: запись a.txt", "action: отклонено пользователем: изменение b.txt",
        "action: отклонено пользователем: команда rm x"}},
      {"refused and failed writes",
       {turn({Call("1", "write", R"({"path":"a.txt"})"), Call("2", "write", R"({"path":"c.txt"})")},
             {{.ToolCallID = "1", .ToolName = "write", .Content = "file already exists", .IsError = true},
              {.ToolCallID = "2", .ToolName = "write", .Content = "error executing tool: disk full"}})},
       {"action: не удалось: запись a.txt", "error: write: file already exists", "action: не удалось: запись c.txt",
        "error: write: error executing tool: disk full"}},
      {"an edit that goes through after its own failure is a fix; a declined one is not",
       {turn({Call("1", "edit", R"({"path":"src/a.c"})")},
             {{.ToolCallID = "1", .ToolName = "edit", .Content = "old_string not found in file", .IsError = true}}),
        turn({Call("2", "edit", R"({"path":"src/a.c"})"), Call("3", "edit", R"({"path":"b.c"})")},
             {{.ToolCallID = "2", .Content = "replaced"}, {.ToolCallID = "3", .Content = declined}}),
        turn({Call("4", "write", R"({"path":"src/a.c"})")}, {{.ToolCallID = "4", .Content = declined}})},
       {"action: не удалось: изменение a.c", "error: edit: old_string not found in file", "action: изменён a.c",
        "fix: исправлен a.c", "action: отклонено пользователем: изменение b.c",
        "action: отклонено пользователем: запись a.c"}},
  };
  // The exchange has no user message, so only facts drawn from tool calls appear.
  RuleExtractor rx;
  for (const auto& c : cases) {
    EXPECT_EQ(Lines(rx.Extract(Exchange{.Turns = c.turns}, 1)), c.want) << c.name;
  }
}

// The same pipeline runs with English texts. Call 4 has no result and still gives a finding. Call
// 6 edits a.c after call 2's error about "not unique", which does not mention a.c, and is still a
// fix. So an earlier failed edit of the same file is enough.
TEST(RuleExtractor, EnglishTexts) {
  RuleExtractor rx(TextsFor("en"));
  Exchange ex{.Turns = {Turn{
                  .ToolCalls = {Call("1", "read", R"({"path":"a.c"})"), Call("2", "edit", R"({"path":"a.c"})"),
                                Call("3", "exec", R"({"command":"make"})"), Call("4", "list", "{}"),
                                Call("5", "write", R"({"path":"b.c"})"), Call("6", "edit", R"({"path":"a.c"})")},
                  .ToolResults = {{.ToolCallID = "1", .Content = "x\ny"},
                                  {.ToolCallID = "2", .ToolName = "edit", .Content = "not unique", .IsError = true},
                                  {.ToolCallID = "3", .Content = R"({"exit_code":0,"stdout":"ok"})"},
                                  {.ToolCallID = "5", .Content = R"({"error": "user declined this action"})"}}}}};
  // Each failed call gives an action line followed by an error line, and facts follow the order of
  // the calls.
  EXPECT_EQ(Lines(rx.Extract(ex, 1)),
            (std::vector<std::string>{"finding: read a.c (2 lines)", "action: failed: edit of a.c",
                                      "error: edit: not unique", "action: ran: make",
                                      "finding: list in the project", "action: declined by the user: write of b.c",
                                      "action: changed a.c", "fix: fixed a.c"}));
}

// A set exchange timestamp is copied as is. A zero (default) timestamp is replaced by the current
// time, which is checked as no earlier than a clock read taken before the call.
TEST(RuleExtractor, TimestampFromExchangeOrNow) {
  RuleExtractor rx;
  Exchange ex{.UserMessage = "q"};
  ex.Timestamp = std::chrono::system_clock::time_point(std::chrono::seconds(1000));
  EXPECT_EQ(rx.Extract(ex, 0)[0].Timestamp, ex.Timestamp);
  ex.Timestamp = {};
  auto before = std::chrono::system_clock::now();
  EXPECT_GE(rx.Extract(ex, 0)[0].Timestamp, before);
}

// IsError forces a result to count as an error. Otherwise detection matches words such as "error",
// "fail", "panic" and "exit code" in any letter case. The summary is prefixed with the tool name
// and trimmed, and it keeps only some leading lines depending on how the content is laid out.
TEST(ErrorDetection, WhatCountsAndItsSummary) {
  struct Case {
    std::string content;
    bool is_error;
    bool want;
    std::string summary;
  } cases[] = {
      {"all good", false, false, ""},
      {"3 errors found", false, true, "exec: 3 errors found"},
      {"Process exited: Exit Code 2", false, true, "exec: Process exited: Exit Code 2"},
      {"goroutine PANIC", false, true, "exec: goroutine PANIC"},
      {"fine", true, true, "exec: fine"},
      {"  first\nsecond  \n", false, false, ""},
      {"  fail one\n second  ", false, true, "exec: fail one\n second"},
      {"  fail one\n second\n", false, true, "exec: fail one"},
      {" fail one \nsecond\nthird\nfourth", false, true, "exec: fail one"},
      {std::string(118, 'x') + "\n\nerror", false, true, "exec: " + std::string(118, 'x')},
  };
  for (const auto& c : cases) {
    ToolResult r{.ToolCallID = "1", .ToolName = "exec", .Content = c.content, .IsError = c.is_error};
    EXPECT_EQ(IsErrorResult(r), c.want) << c.content;
    if (c.want) {
      // The expected summary is itself passed through CutWords with 30, so its newlines collapse
      // to single spaces before comparing.
      EXPECT_EQ(ErrorSummary(r), CutWords(c.summary, 30)) << c.content;
    }
  }
}

// BaseName follows path base-name rules: empty gives ".", trailing slashes are dropped, and a bare
// "/" stays. CutWords splits on any whitespace, joins with one space and adds "..." only when
// words were dropped.
TEST(Helpers, BaseNameAndCutWords) {
  EXPECT_EQ(BaseName(""), ".");
  EXPECT_EQ(BaseName("a/b/c.go"), "c.go");
  EXPECT_EQ(BaseName("a/b//"), "b");
  EXPECT_EQ(BaseName("/"), "/");
  EXPECT_EQ(BaseName("x"), "x");
  EXPECT_EQ(CutWords("  a\tb\n c ", 3), "a b c");
  EXPECT_EQ(CutWords("a b c d", 3), "a b c...");
  EXPECT_EQ(CutWords("", 3), "");
}

class TimelineTest : public ::testing::Test {
 protected:
  tokenizer::Tokenizer tok_ = tokenizer::New("o200k_base").value();
  // Every fact gets the same fixed timestamp and exchange 0, so only type and content vary between
  // facts.
  static Fact F(FactType type, std::string content) {
    return Fact{.Type = std::string(type), .Content = std::move(content),
                .Timestamp = std::chrono::system_clock::time_point(std::chrono::hours(1)),
                .ExchangeID = 0};
  }
  // Tokens of a timeline holding exactly these facts.
  int64_t TokensOf(std::vector<Fact> fs) const {
    // A limit of 1 << 20 tokens means nothing is trimmed, so the total is the exact cost of these
    // facts. Other tests then use that total as a tight limit.
    Timeline t(tok_, 1 << 20);
    t.Add(fs);
    return t.TotalTokens();
  }
  static std::vector<std::string> Contents(const Timeline& t) {
    std::vector<std::string> out;
    for (const auto& f : t.Facts()) out.push_back(f.Content);
    return out;
  }
};

// With no facts, Render returns "" and the count is 0. There is no header for an empty timeline.
TEST_F(TimelineTest, RenderAndCount) {
  Timeline t(tok_, 1500);
  EXPECT_EQ(t.Render(), "");
  EXPECT_EQ(t.TotalTokens(), 0);
  // Builds a local-time point on 2024-01-02; tm_isdst -1 lets mktime choose daylight saving.
  // Render shows local HH:MM, so the expected text does not depend on the machine's time zone.
  auto at = [](int h, int m) {
    std::tm tm{};
    tm.tm_year = 124;
    tm.tm_mon = 0;
    tm.tm_mday = 2;
    tm.tm_hour = h;
    tm.tm_min = m;
    tm.tm_isdst = -1;
    return std::chrono::system_clock::from_time_t(std::mktime(&tm));
  };
  std::vector<Fact> fs = {{.Type = "requirement", .Content = "do it", .Timestamp = at(9, 5), .ExchangeID = 0},
                          {.Type = "action", .Content = "изменён a.go", .Timestamp = at(17, 30), .ExchangeID = 0}};
  t.Add(fs);
  std::string want = "[FACT TIMELINE]\n[09:05] requirement: do it\n[17:30] action: изменён a.go\n";
  EXPECT_EQ(t.Render(), want);
  // The token count covers the whole rendered text, header and newlines included.
  EXPECT_EQ(t.TotalTokens(), tok_.CountTokens(want));
  EXPECT_EQ(t.Len(), 2u);
}

// The limit fits exactly r0, d3 and f4. Adding five facts drops the context and action facts,
// keeping the requirement, decision and finding in their original order.
TEST_F(TimelineTest, TrimmingSparesStickyFacts) {
  Timeline t(tok_, TokensOf({F(kRequirement, "r0"), F(kDecision, "d3"), F(kFinding, "f4")}));
  std::vector<Fact> fs = {F(kRequirement, "r0"), F(kContext, "c1"), F(kAction, "a2"), F(kDecision, "d3"),
                          F(kFinding, "f4")};
  t.Add(fs);
  EXPECT_EQ(Contents(t), (std::vector<std::string>{"r0", "d3", "f4"}));

  // Every fact sticky: the oldest goes.
  Timeline s(tok_, TokensOf({F(kDecision, "d1"), F(kDecision, "d2"), F(kDecision, "d3")}));
  // When all facts are sticky, the oldest (r0) is the one dropped so that three decisions fit.
  std::vector<Fact> sticky = {F(kRequirement, "r0"), F(kDecision, "d1"), F(kDecision, "d2"), F(kDecision, "d3")};
  s.Add(sticky);
  EXPECT_EQ(Contents(s), (std::vector<std::string>{"d1", "d2", "d3"}));

  // A single fact larger than the limit stays.
  Timeline big(tok_, 5);
  std::vector<Fact> huge = {F(kContext, Words(30))};
  big.Add(huge);
  EXPECT_EQ(big.Len(), 1u);
  EXPECT_GT(big.TotalTokens(), 5);

  // Clear resets both the fact list and the token count.
  t.Clear();
  EXPECT_EQ(t.Len(), 0u);
  EXPECT_EQ(t.TotalTokens(), 0);
}

}  // namespace
}  // namespace navri::memory::facts
