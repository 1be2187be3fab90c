// Streamed answers: block cutting, tool lines, reasoning, the end of a run,
// and reports of interrupted runs.

#include <future>
#include <random>

#include "render/renderer.h"
#include "tui/harness.h"

namespace navri::tui {
namespace {

using test::Harness;
using namespace std::chrono_literals;

TEST(BlockScannerTest, PiecesFindTheSameBoundaryAsTheWholeText) {
  const std::vector<std::string> texts = {
      "Hello\n\nWorld",
      "a\n\n\nb\n\nc",
      "```go\nx\n\ny\n```\n\nafter\n\n",
      "text ``` inline fence\n\nstill inside ``` out\n\nend",
      "``\n\n`` two ticks are not a fence\n\n",
      "````\n\n````\n\nx",
      "no boundary at all\n",
      "\n\n",
  };
  std::mt19937 rng(7);
  for (const std::string& t : texts) {
    for (int trial = 0; trial < 50; ++trial) {
      BlockScanner s;
      size_t at = 0;
      while (at < t.size()) {
        size_t n = 1 + rng() % 4;
        at = std::min(t.size(), at + n);
        s.Scan(std::string_view(t).substr(0, at));
        ASSERT_EQ(s.boundary, render::LastBlockBoundary(std::string_view(t).substr(0, at)))
            << text::Quote(t) << " after " << at;
      }
    }
  }
}

// One event of a run, fed straight to the model as the run task would send it.
struct Ev {
  enum Kind { Token, Reasoning, Tool, Done, Fail } kind;
  std::string a, b;
  std::vector<std::string> want;  // printed by this event; "@" + markdown stands for its rendering
};

TEST(StreamTest, BlocksToolLinesAndRunEnds) {
  struct Case {
    std::string name;
    std::vector<Ev> events;
  };
  const Case cases[] = {
      {"paragraph printed at the blank line, rest at the end",
       {{Ev::Token, "Hello", "", {}},
        {Ev::Token, "\n\n", "", {"@Hello\n\n"}},
        {Ev::Token, "World", "", {}},
        {Ev::Done, "Hello\n\nWorld", "", {"@World", ""}}}},
      {"a fence is not cut at its inner blank line",
       {{Ev::Token, "```go\nx := 1\n\ny := 2\n", "", {}},
        {Ev::Token, "``", "", {}},
        {Ev::Token, "`\n", "", {}},
        {Ev::Token, "\ntail", "", {"@```go\nx := 1\n\ny := 2\n```\n\n"}},
        {Ev::Done, "", "", {"@tail", ""}}}},
      {"an unclosed fence waits for the end",
       {{Ev::Token, "```\na\n\nb", "", {}}, {Ev::Done, "", "", {"@```\na\n\nb", ""}}}},
      {"reasoning never reaches the scrollback",
       {{Ev::Reasoning, "thinking\n\nabout it\n\n", "", {}}, {Ev::Done, "", "", {""}}}},
      {"two tool calls in a row",
       {{Ev::Tool, "read", R"({"path":"a.go"})", {}},
        {Ev::Tool, "read", R"({"path":"b.go"})", {"  ● read a.go"}},
        {Ev::Token, "Done", "", {"  ● read b.go"}},
        {Ev::Done, "Done", "", {"@Done", ""}}}},
      {"the last tool line at the end of the run",
       {{Ev::Tool, "mystery", "{}", {}}, {Ev::Done, "", "", {"  ● mystery", ""}}}},
      {"text before a tool call that formed no block is dropped",
       {{Ev::Token, "Let me look", "", {}},
        {Ev::Tool, "read", R"({"path":"a"})", {}},
        {Ev::Done, "", "", {"  ● read a", ""}}}},
      {"a provider that does not stream: the answer at the end",
       {{Ev::Done, "Full **answer**", "", {"@Full **answer**", ""}}}},
      {"an error drops the unprinted text",
       {{Ev::Token, "half", "", {}}, {Ev::Fail, "boom", "", {"  error: boom"}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    h.script().SetFallback(testing::ScriptedReply{.BlockUntilDone = true});
    h.drv->Submit("go");
    h.drv->DropTasks();  // the events below stand in for the run task
    ASSERT_EQ(h.m->state(), stateRunning);
    h.drv->TakePrinted();
    for (const Ev& e : c.events) {
      switch (e.kind) {
        case Ev::Token: h.drv->Apply(tokenMsg{1, e.a, false}); break;
        case Ev::Reasoning: h.drv->Apply(tokenMsg{1, e.a, true}); break;
        case Ev::Tool: h.drv->Apply(toolCallMsg{1, e.a, e.b}); break;
        case Ev::Done: h.drv->Apply(agentDoneMsg{1, e.a, Error()}); break;
        case Ev::Fail: h.drv->Apply(agentDoneMsg{1, "", Error(e.a)}); break;
      }
      std::vector<std::string> want;
      for (const std::string& w : e.want) want.push_back(w.starts_with("@") ? h.Rendered(w.substr(1)) : w);
      EXPECT_EQ(h.drv->TakePrinted(), want) << "after " << text::Quote(e.a);
    }
    EXPECT_EQ(h.m->state(), stateInput);
    EXPECT_TRUE(h.m->input().Focused());
  }
}

TEST(StreamTest, ToolCallShowsInSpinnerAndReasoningInThinkingView) {
  Harness h;
  h.script().SetFallback(testing::ScriptedReply{.BlockUntilDone = true});
  h.drv->Submit("go");
  h.drv->DropTasks();
  EXPECT_NE(h.View().find("thinking..."), std::string::npos);
  h.drv->Apply(tokenMsg{1, "a\n\n  b  \nc\nd\ne", true});
  EXPECT_EQ(h.m->thinkingLines(), (std::vector<std::string>{"b", "c", "d", "e"}));
  EXPECT_FALSE(h.m->spinner().IsActive());
  EXPECT_EQ(h.View(), "  thinking...\n    b\n    c\n    d\n    e\n");
  h.drv->Apply(toolCallMsg{1, "read", R"({"path":"main.go"})"});
  EXPECT_TRUE(h.m->thinkingLines().empty());
  EXPECT_EQ(h.m->spinner().message(), "read main.go");
  EXPECT_TRUE(h.View().starts_with("  ⣾  read main.go 0s")) << h.View();
}

TEST(StreamTest, ThinkingViewWrapsAtFortyColumnsAtLeast) {
  Harness h({.width = 30});
  h.script().SetFallback(testing::ScriptedReply{.BlockUntilDone = true});
  h.drv->Submit("go");
  h.drv->DropTasks();
  std::string words;
  for (int i = 0; i < 12; ++i) words += "word" + std::to_string(i) + " ";
  h.drv->Apply(tokenMsg{1, words, true});
  std::vector<std::string> rows = test::Lines(h.m->thinkingView());
  ASSERT_GE(rows.size(), 3u);
  EXPECT_EQ(term::StripAnsi(rows[1]), "    word0 word1 word2 word3 word4 word5");
  for (const auto& r : rows) EXPECT_LE(term::StringWidth(r), 44) << r;
}

// A provider whose first answer keeps going after it was cancelled: it still
// reports a token and then fails. Later answers are plain.
class LateProvider : public provider::Provider {
 public:
  Result<provider::ChatResponse> Chat(const Context& ctx, const provider::ChatParams& p) override {
    return ChatStream(ctx, p, nullptr);
  }
  Result<provider::ChatResponse> ChatStream(const Context& ctx, const provider::ChatParams&,
                                            const provider::StreamCallback& cb) override {
    if (calls_++ == 0) {
      started.set_value();
      ctx.Wait();
      if (cb) cb({"LATE TOKEN\n\n", false});
      return Fail(Error("stale failure"));
    }
    if (cb) cb({"fresh answer", false});
    return provider::ChatResponse{.Content = "fresh answer", .StopReason = "stop"};
  }
  std::promise<void> started;

 private:
  std::atomic<int> calls_{0};
};

TEST(StreamTest, ReportsOfAnInterruptedRunNeverReachTheNextRun) {
  auto late = std::make_shared<LateProvider>();
  auto started = late->started.get_future();
  Harness h({.agentProvider = late});
  h.drv->Submit("first");
  ASSERT_EQ(started.wait_for(5s), std::future_status::ready);
  h.drv->Key("ctrl+c");
  EXPECT_EQ(h.m->state(), stateInput);
  EXPECT_EQ(h.drv->TakePrinted().back(), "  (interrupted)");

  h.drv->Submit("second");
  h.drv->Drain();
  EXPECT_EQ(h.m->state(), stateInput);
  std::vector<std::string> printed = h.drv->TakePrinted();
  ASSERT_EQ(printed.size(), 3u) << text::Join(printed, "|");
  EXPECT_EQ(printed[1], h.Rendered("fresh answer"));
  EXPECT_EQ(printed[2], "");
  EXPECT_EQ(h.drv->PendingTasks(), 0u);
}

TEST(StreamTest, APromptAnsweredJustBeforeAnInterruptDoesNotResumeTheRun) {
  Harness h;
  h.script().Add(testing::ToolReply({{"write", R"({"path":"a"})"}}));
  h.script().SetFallback(testing::TextReply("ok"));
  h.drv->Submit("write it");
  h.drv->Drain();
  ASSERT_EQ(h.m->state(), stateConfirm);
  // Both keys arrive before the prompt's result message is handled.
  term::Cmd yes = h.m->Update(term::ParseKey("y"));
  (void)h.m->Update(term::ParseKey("ctrl+c"));
  ASSERT_EQ(h.m->state(), stateInput);
  for (const term::Cmd& t : yes.Tasks()) (void)h.m->Update(t.Run());
  EXPECT_EQ(h.m->state(), stateInput);
}

TEST(StreamTest, UsageAddsUpAndDebugLinesShowWithDebugOn) {
  Harness h({.debug = true});
  h.script().Add(testing::TextReply("one"));
  h.drv->Submit("hello");
  std::vector<std::string> start = h.drv->TakePrinted();
  ASSERT_EQ(start.size(), 2u);
  EXPECT_EQ(start[1], "  [debug] agent start: model=openai/gpt-oss-20b, context=8192, messages=1");
  h.drv->Drain();
  bool sawDebug = false;
  for (const auto& l : h.drv->printed()) sawDebug |= l.starts_with("  [debug] LLM request");
  EXPECT_TRUE(sawDebug) << text::Join(h.drv->printed(), "\n");

  h.drv->Apply(usageMsg{0, {100, 20, 120}});  // a report of no current run still counts its tokens
  EXPECT_EQ(h.m->totalUsage().TotalTokens, 120);
  EXPECT_NE(h.View().find("tokens: 120"), std::string::npos) << h.View();
}

}  // namespace
}  // namespace navri::tui
