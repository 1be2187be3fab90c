// Streamed answers: block cutting, tool lines, reasoning, the end of a run,
// and reports of interrupted runs.

#include <future>
#include <random>

#include "support/terminal_safety.h"

#include "tui/harness.h"

namespace navri::tui {
namespace {

using test::Harness;
using namespace std::chrono_literals;

// One event of a run, fed straight to the model as the run task would send it.
struct Ev {
  // Token and Reasoning both become a tokenMsg, differing only in its last flag; Done and Fail
  // both become an agentDoneMsg, with an empty or a non-empty Error.
  enum Kind { Token, Reasoning, Tool, Done, Fail } kind;
  // a is the text, the tool name, the final answer or the error message, depending on kind; b is
  // read only for Tool, as its JSON arguments.
  std::string a, b;
  // An empty list means the event must print nothing; a plain "" entry is an empty printed line,
  // which each Done case ends with.
  std::vector<std::string> want;  // printed by this event; "@" + markdown stands for its rendering
};

TEST(StreamTest, BlocksToolLinesAndRunEnds) {
  struct Case {
    std::string name;
    std::vector<Ev> events;
  };
  // Trace of the first case: "Hello" alone prints nothing; "\n\n" completes a block, so
  // "Hello\n\n" is printed rendered; Done carries the whole answer, but only the unprinted "World"
  // is rendered, followed by an empty line.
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
    // A fresh harness per case, so no printed text or run state leaks from one case into the next.
    Harness h;
    // With this fallback and the tasks dropped, the run stays in stateRunning and only the events
    // fed below move the model on.
    h.script().SetFallback(testing::ScriptedReply{.BlockUntilDone = true});
    h.drv->Submit("go");
    h.drv->DropTasks();  // the events below stand in for the run task
    ASSERT_EQ(h.m->state(), stateRunning);
    // Discards what the submit itself printed, so each event is compared only with its own output.
    h.drv->TakePrinted();
    for (const Ev& e : c.events) {
      switch (e.kind) {
        // 1 is the id of the harness's first run; the false flag marks answer text, and the true
        // flag in the next case marks reasoning.
        case Ev::Token: h.drv->Apply(tokenMsg{1, e.a, false}); break;
        case Ev::Reasoning: h.drv->Apply(tokenMsg{1, e.a, true}); break;
        // The label is built as the real program would: with the "path" key, "read" and
        // {"path":"a.go"} give "read a.go", while "mystery" with {} gives just the name.
        case Ev::Tool: h.drv->Apply(toolCallMsg{1, e.a, e.b, tool::FormatCallLabel(e.a, e.b, "path", 60)}); break;
        case Ev::Done: h.drv->Apply(agentDoneMsg{1, e.a, Error()}); break;
        case Ev::Fail: h.drv->Apply(agentDoneMsg{1, "", Error(e.a)}); break;
      }
      std::vector<std::string> want;
      // "@" entries go through the harness's own renderer, so expectations follow its styling
      // instead of fixed escape codes.
      for (const std::string& w : e.want) want.push_back(w.starts_with("@") ? h.Rendered(w.substr(1)) : w);
      // TakePrinted also empties the buffer, which is what keeps each event's check separate.
      EXPECT_EQ(h.drv->TakePrinted(), want) << "after " << text::Quote(e.a);
    }
    // Every case ends in Done or Fail, so the model must be back at input with the field focused.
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
  // The expected lines drop "a", the blank line and the padding around "b".
  h.drv->Apply(tokenMsg{1, "a\n\n  b  \nc\nd\ne", true});
  EXPECT_EQ(h.m->ThinkingLines(), (std::vector<std::string>{"b", "c", "d", "e"}));
  // While reasoning is shown, the spinner is off and the view is a header followed by lines
  // indented four spaces.
  EXPECT_FALSE(h.m->spinner().IsActive());
  EXPECT_EQ(h.View(), "  thinking...\n    b\n    c\n    d\n    e\n");
  // A tool call empties the thinking lines and puts its label into the spinner.
  h.drv->Apply(toolCallMsg{1, "read", R"({"path":"main.go"})", "read main.go"});
  EXPECT_TRUE(h.m->ThinkingLines().empty());
  EXPECT_EQ(h.m->spinner().message(), "read main.go");
  EXPECT_TRUE(h.View().starts_with("  ⣾  read main.go 0s")) << h.View();
}

TEST(StreamTest, ThinkingViewWrapsAtFortyColumnsAtLeast) {
  Harness h({.width = 30});
  h.script().SetFallback(testing::ScriptedReply{.BlockUntilDone = true});
  h.drv->Submit("go");
  h.drv->DropTasks();
  std::string words;
  // Twelve words of five letters, each followed by a space.
  for (int i = 0; i < 12; ++i) words += "word" + std::to_string(i) + " ";
  h.drv->Apply(tokenMsg{1, words, true});
  std::vector<std::string> rows = test::Lines(h.m->ThinkingView());
  ASSERT_GE(rows.size(), 3u);
  // The terminal is 30 wide, yet the wrap width is 40: word0 to word5 take 35 columns and adding "
  // word6" would make 41, so the row breaks there, at 39 columns with its indent.
  EXPECT_EQ(term::StripAnsi(rows[1]), "    word0 word1 word2 word3 word4 word5");
  // 44 is the 40 wrap columns plus the four-space indent.
  for (const auto& r : rows) EXPECT_LE(term::StringWidth(r), 44) << r;
}

// A provider whose first answer keeps going after it was cancelled: it still
// reports a token and then fails. Later answers are plain.
class LateProvider : public provider::Provider {
 public:
  // Chat forwards to ChatStream without a callback, so both entry points share one call count.
  Result<provider::ChatResponse> Chat(const Context& ctx, const provider::ChatParams& p) override {
    return ChatStream(ctx, p, nullptr);
  }
  Result<provider::ChatResponse> ChatStream(const Context& ctx, const provider::ChatParams&,
                                            const provider::StreamCallback& cb) override {
    // First call only: signal the test, wait on ctx, then still send a token that ends in a blank
    // line (enough to complete a block) and return an error.
    if (calls_++ == 0) {
      started.set_value();
      ctx.Wait();
      if (cb) cb({"LATE TOKEN\n\n", false});
      return Fail(Error("stale failure"));
    }
    if (cb) cb({"fresh answer", false});
    return provider::ChatResponse{.Content = "fresh answer", .StopReason = "stop"};
  }
  // Fulfilled on the first call; the test waits on its future so ctrl+c lands while that call is
  // in progress.
  std::promise<void> started;

 private:
  std::atomic<int> calls_{0};
};

TEST(StreamTest, ReportsOfAnInterruptedRunNeverReachTheNextRun) {
  auto late = std::make_shared<LateProvider>();
  auto started = late->started.get_future();
  Harness h({.agentProvider = late});
  h.drv->Submit("first");
  // This wait ensures the interrupt hits the first provider call, not an idle model.
  ASSERT_EQ(started.wait_for(5s), std::future_status::ready);
  h.drv->Key("ctrl+c");
  EXPECT_EQ(h.m->state(), stateInput);
  // The interrupt marker is printed at once, without waiting for the provider to return.
  EXPECT_EQ(h.drv->TakePrinted().back(), "  (interrupted)");

  h.drv->Submit("second");
  h.drv->Drain();
  EXPECT_EQ(h.m->state(), stateInput);
  std::vector<std::string> printed = h.drv->TakePrinted();
  ASSERT_EQ(printed.size(), 3u) << text::Join(printed, "|");
  EXPECT_EQ(printed[1], h.Rendered("fresh answer"));
  EXPECT_EQ(printed[2], "");
  // Nothing of either run is left queued after draining.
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
  // ctrl+c alone has already returned the model to input.
  ASSERT_EQ(h.m->state(), stateInput);
  // Running the "y" tasks now delivers the prompt's result late; the state must stay at input, so
  // the answer cannot restart the interrupted run.
  for (const term::Cmd& t : yes.Tasks()) (void)h.m->Update(t.Run());
  EXPECT_EQ(h.m->state(), stateInput);
}

TEST(StreamTest, UsageAddsUpAndDebugLinesShowWithDebugOn) {
  Harness h({.debug = true});
  h.script().Add(testing::TextReply("one"));
  h.drv->Submit("hello");
  h.drv->Drain();
  const std::vector<std::string>& printed = h.drv->printed();
  ASSERT_GE(printed.size(), 2u);
  // The line right after the echoed prompt is the start report, with model, context size and
  // message count.
  EXPECT_EQ(printed[1], "  [debug] agent start: model=openai/gpt-oss-20b, context=8192, messages=1");
  bool saw_debug = false;
  for (const auto& l : printed) saw_debug |= l.starts_with("  [debug] LLM request");
  EXPECT_TRUE(saw_debug) << text::Join(h.drv->printed(), "\n");

  // The third field of the usage report carries the total, 120 here.
  h.drv->Apply(usageMsg{0, {100, 20, 120}});  // a report of no current run still counts its tokens
  EXPECT_EQ(h.m->TotalUsage().TotalTokens, 120);
  EXPECT_NE(h.View().find("tokens: 120"), std::string::npos) << h.View();
}

TEST(StreamTest, TheSpinnerComesBackWhenAPromptIsAnswered) {
  // Without it a long build after "y" looks like a hang.
  struct Case {
    std::string name;
    testing::ScriptedReply reply;
    int maxIterations;
    std::vector<std::string> keys;
    std::string spinner;  // what it says once the prompt is answered
  };
  // In the third case the limit is one iteration, and the fallback keeps asking for another read,
  // so the limit prompt appears; after "y" no tool runs yet, hence "thinking...".
  const Case cases[] = {
      {"confirmation", testing::ToolReply({{"write", R"({"path":"x.txt"})"}}), 50, {"y"}, "write x.txt"},
      {"question", testing::ToolReply({{"ask", R"({"questions":[{"text":"Name?"}]})"}}), 50, {"o", "k", "enter"},
       "ask \"Name?\""},
      {"iteration limit", testing::ToolReply({{"read", R"({"path":"a"})"}}), 1, {"y"}, "thinking..."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h({.maxIterations = c.maxIterations, .lang = "en"});
    h.script().Add(c.reply);
    h.script().SetFallback(c.maxIterations == 1 ? testing::ToolReply({{"read", R"({"path":"b"})"}})
                                                : testing::TextReply("done"));
    h.drv->Submit("go");
    h.drv->Drain();
    // After draining, the run is waiting at a prompt, so it is not running and the spinner is off.
    ASSERT_NE(h.m->state(), stateRunning);
    EXPECT_FALSE(h.m->spinner().IsActive());
    for (const std::string& k : c.keys) h.drv->Key(k);
    ASSERT_EQ(h.m->state(), stateRunning);
    EXPECT_TRUE(h.m->spinner().IsActive());
    EXPECT_EQ(h.m->spinner().message(), c.spinner);
    EXPECT_NE(h.View().find(c.spinner + " 0s"), std::string::npos) << h.View();
    // Interrupt and drop the queued tasks so the resumed run does not outlive this case's harness.
    h.drv->Key("ctrl+c");
    h.drv->DropTasks();
  }
  // locale::Set is a free function, so the harness's "en" outlives it; this sets the locale back
  // to "ru" for later tests.
  locale::Set("ru");
}

// An incomplete block shows plain in the live area as it comes, in place of
// the spinner, until it is complete and printed rendered.
TEST(StreamTest, AnIncompleteBlockShowsAsItArrives) {
  Harness h({.lang = "en"});
  h.script().SetFallback(testing::ScriptedReply{.BlockUntilDone = true});
  h.drv->Submit("go");
  h.drv->DropTasks();
  h.drv->TakePrinted();
  // "Here:\n\n" forms a complete block and is printed; the open fence stays in the live area.
  h.drv->Apply(tokenMsg{1, "Here:\n\n```go\nfunc main() {\n", false});
  EXPECT_EQ(h.drv->TakePrinted(), std::vector<std::string>{h.Rendered("Here:\n\n")});
  EXPECT_FALSE(h.m->spinner().IsActive());
  // The live area shows raw text, fence marker included, each line indented two spaces.
  EXPECT_EQ(h.View(), "  ```go\n  func main() {\n");
  h.drv->Apply(tokenMsg{1, "\n    x := 1", false});
  // The blank line inside the fence shows as the two-space indent alone, and the code's own
  // indentation is kept.
  EXPECT_EQ(h.View(), "  ```go\n  func main() {\n  \n      x := 1\n");
  h.drv->Apply(tokenMsg{1, "\n}\n```\n\n", false});  // the block is complete and printed
  EXPECT_EQ(h.drv->TakePrinted().size(), 1u);
  EXPECT_FALSE(h.m->spinner().IsActive());
  // Once the block is printed, the live area is empty again.
  EXPECT_EQ(h.View(), "");
  locale::Set("ru");
}

// A paragraph longer than the terminal: its last rows, under a count.
TEST(StreamTest, ALongIncompleteBlockShowsItsLastRows) {
  Harness h({.lang = "en"});
  h.script().SetFallback(testing::ScriptedReply{.BlockUntilDone = true});
  h.drv->Submit("go");
  h.drv->DropTasks();
  h.drv->Apply(term::WindowSizeMsg{.Width = 40, .Height = 12});
  std::string text = "```\n";
  // The opening fence plus 30 rows makes the 31 lines the header counts.
  for (int i = 1; i <= 30; ++i) text += "row " + std::to_string(i) + "\n";
  h.drv->Apply(tokenMsg{1, text, false});
  std::string view = h.View();
  EXPECT_TRUE(view.starts_with("  writing... lines: 31\n")) << view;
  EXPECT_TRUE(view.ends_with("  row 29\n  row 30\n")) << view;
  // The four lines are the header and rows 28 to 30.
  EXPECT_EQ(std::count(view.begin(), view.end(), '\n'), 4) << view;  // 12 rows less 8 for the rest
  locale::Set("ru");
}

TEST(StreamTest, InterruptAtAPromptLeavesNoToolLineBehind) {
  // The write was never confirmed, so it never ran: no line may say it did.
  Harness h;
  h.script().Add(testing::ToolReply({{"write", R"({"path":"x.txt"})"}}));
  h.script().SetFallback(testing::TextReply("fresh answer"));
  h.drv->Submit("write it");
  h.drv->Drain();
  ASSERT_EQ(h.m->state(), stateConfirm);
  h.drv->Key("ctrl+c");
  // The write task is discarded before it could run, so only the new submit proceeds.
  h.drv->DropTasks();
  h.drv->Submit("something else");
  h.drv->Drain();
  std::vector<std::string> printed = h.drv->TakePrinted();
  for (const std::string& line : printed) EXPECT_EQ(line.find("● write"), std::string::npos) << line;
  // The last line is the empty one that ends a run, so the answer sits just before it.
  EXPECT_EQ(printed[printed.size() - 2], h.Rendered("fresh answer"));
  EXPECT_TRUE(h.write->Calls().empty());
}

// Text from a model, a tool or a server, raw and as it arrives in JSON.
const std::vector<std::string> kHostile = {
    "\x1b]0;PWNED\x07", "\x1b[2J", "\xc2\x9b" "2J", "\x1b]52;c;aGk=\x07", "\r\x08\x7f", "&#27;[H", "&#155;31m", "ok",
};
// JSON-escaped forms, so the control codes appear only once the arguments are decoded.
const std::vector<std::string> kHostileJSON = {R"(\u001b]0;PWNED\u0007)", R"(\u001b[2J)", R"(\u009b2J)", "ok"};

TEST(LiveAreaTest, NothingFromOutsideReachesTheTerminalAsAControl) {
  Harness h({.debug = true});
  // A fixed seed makes every run of the test pick the same events, so a failure reproduces.
  std::mt19937 rng(5);
  auto pick = [&](const std::vector<std::string>& from) { return from[rng() % from.size()]; };
  auto hostile = [&] { return "a " + pick(kHostile) + " b " + pick(kHostile); };
  // Scans everything written to the terminal so far plus the current view, then drops the printed
  // lines.
  auto check = [&](const std::string& what) {
    std::vector<std::string> out = h.drv->raw();
    out.push_back(h.m->View());
    for (const std::string& s : out) {
      ASSERT_EQ(testing::FindTerminalControl(s, true), std::string::npos) << what << ":\n" << testing::ShowControls(s);
    }
    h.drv->TakePrinted();
  };
  h.script().SetFallback(testing::TextReply("x"));
  // Each Submit starts the next run, so the loop counter doubles as the current run id.
  for (uint64_t run = 1; run <= 30; ++run) {
    h.drv->Submit("go");
    h.drv->DropTasks();
    for (int i = 0; i < 6; ++i) {
      std::string json = pick(kHostileJSON);
      // Nine kinds of event; the default branch covers the iteration-limit prompt.
      switch (rng() % 9) {
        case 0: h.drv->Apply(tokenMsg{run, hostile() + (rng() % 2 ? "\n\n" : ""), false}); break;
        case 1: h.drv->Apply(tokenMsg{run, hostile() + "\n", true}); break;
        case 2: h.drv->Apply(toolCallMsg{run, "write", R"({"path":")" + json + R"("})", "write " + hostile()}); break;
        case 3:
          // A hostile name without a label, then how the call ended.
          h.drv->Apply(toolCallMsg{run, hostile(), "{}"});
          // Picks one of four status values at random for how the call ended.
          h.drv->Apply(toolResultMsg{run, agent::ToolStatus(rng() % 4), std::chrono::milliseconds(3), hostile()});
          break;
        case 4:
          h.drv->Apply(confirmMsg{run, ConfirmRequest{"exec", "exec " + hostile(), hostile() + "\n+" + hostile(), hostile()},
                                  std::make_shared<Channel<bool>>(1)});
          break;
        case 5: h.drv->Apply(askMsg{run, {{hostile(), {hostile(), hostile()}, rng() % 2 == 0}},
                                    std::make_shared<Channel<tool::ask::Response>>(1)}); break;
        case 6: h.drv->Apply(agentDebugMsg{run, hostile()}); break;
        case 7: h.drv->Apply(command::OutputMsg{hostile(), command::MsgLevel(rng() % 4)}); break;
        default: h.drv->Apply(iterationLimitMsg{run, 3, std::make_shared<Channel<bool>>(1)}); break;
      }
      check("event " + std::to_string(i) + " of run " + std::to_string(run));
    }
    // Each run ends with a hostile answer and, half the time, a hostile error.
    h.drv->Apply(agentDoneMsg{run, hostile(), rng() % 2 ? Error(hostile()) : Error()});
    check("end of run " + std::to_string(run));
  }
  // Model names from the server: the pick list, the switch line, the status bar.
  h.drv->Apply(modelValidationMsg{{hostile(), hostile()}, false});
  check("pick list");
  // Enter chooses an entry, so the switch line and the status bar print a hostile name as well.
  h.drv->Key("enter");
  check("switched");
}

}  // namespace
}  // namespace navri::tui
