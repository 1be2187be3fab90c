// The confirmation, iteration-limit and question prompts, through real runs
// and on their own.

#include "mcp/test_util.h"
#include "tui/harness.h"
#include "tui/texts.h"

namespace navri::tui {
namespace {

using test::Harness;
using namespace std::chrono_literals;

// Builds tool arguments by pasting the value in as it is, without JSON escaping, so callers pass
// plain text only.
std::string WriteCall(const std::string& path) { return R"({"path":")" + path + R"("})"; }
std::string ExecCall(const std::string& cmd) { return R"({"command":")" + cmd + R"("})"; }

// The text without spaces and line feeds: wrapped rows compared with what they wrap.
std::string NoBlanks(std::string s) {
  std::erase_if(s, [](char c) { return c == ' ' || c == '\n'; });
  return s;
}

// For each run the script gets one reply calling the tools, then a plain answer. Each key answers
// one prompt, in order.
TEST(ConfirmTest, AnswersScopeAndSafeCommands) {
  struct Run {
    std::vector<testing::CallSpec> calls;  // one reply calling these tools, then a plain answer
    std::vector<std::string> keys;         // one key per prompt shown
  };
  struct Case {
    std::string name;
    std::vector<Run> runs;
    std::vector<std::string> wantWrites, wantExecs;
  };
  // Buttons are yes, no and allow all. h from yes wraps to allow all, and l three times goes no,
  // allow all, yes. Allow all approves write b and exec make later in the same run, but the next
  // run asks again and n skips c. "ls -la" runs without asking, while "rm -rf build" asks and is
  // refused.
  const Case cases[] = {
      {"yes runs the tool", {{{{"write", WriteCall("a")}}, {"y"}}}, {WriteCall("a")}, {}},
      {"no skips it", {{{{"write", WriteCall("a")}}, {"n"}}}, {}, {}},
      {"enter without moving is yes", {{{{"write", WriteCall("a")}}, {"enter"}}}, {WriteCall("a")}, {}},
      {"h from the first button selects allow all",
       {{{{"write", WriteCall("a")}, {"exec", ExecCall("make")}}, {"h", "enter"}}},
       {WriteCall("a")},
       {ExecCall("make")}},
      {"l wraps from the third button to the first",
       {{{{"write", WriteCall("a")}}, {"l", "l", "l", "enter"}}},
       {WriteCall("a")},
       {}},
      {"allow all covers the rest of the run, any tool, but not the next run",
       {{{{"write", WriteCall("a")}, {"exec", ExecCall("make")}, {"write", WriteCall("b")}}, {"a"}},
        {{{"write", WriteCall("c")}}, {"n"}}},
       {WriteCall("a"), WriteCall("b")},
       {ExecCall("make")}},
      {"a safe command never asks",
       {{{{"exec", ExecCall("ls -la")}, {"exec", ExecCall("rm -rf build")}}, {"n"}}},
       {},
       {ExecCall("ls -la")}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    for (const Run& r : c.runs) {
      h.script().Add(testing::ToolReply(r.calls));
      h.script().Add(testing::TextReply("finished"));
    }
    for (const Run& r : c.runs) {
      h.drv->Submit("do it");
      h.drv->Drain();
      for (const std::string& key : r.keys) {
        // Every key must find a prompt waiting; a missing prompt stops the case.
        ASSERT_EQ(h.m->state(), stateConfirm) << key;
        h.drv->Key(key);
        h.drv->Drain();
      }
      EXPECT_EQ(h.m->state(), stateInput);
      // Allow all never outlives its run.
      EXPECT_FALSE(h.m->AllowAll());
    }
    EXPECT_EQ(h.write->Calls(), c.wantWrites);
    EXPECT_EQ(h.exec->Calls(), c.wantExecs);
  }
}

TEST(ConfirmTest, ViewAndInterrupt) {
  Harness h;
  // The command is 96 characters long, wider than a view row, so it must wrap rather than be cut.
  std::string long_cmd = "rm -f " + std::string(90, 'x');
  h.script().Add(testing::ToolReply({{"exec", ExecCall(long_cmd)}}));
  h.script().SetFallback(testing::TextReply("finished"));
  h.drv->Submit("run it");
  h.drv->Drain();
  ASSERT_EQ(h.m->state(), stateConfirm);
  // The whole command, not a cut of it.
  EXPECT_TRUE(h.View().starts_with("  exec\n    rm -f")) << h.View();
  EXPECT_TRUE(h.View().ends_with("\n   [y]es   [n]o  [a]llow all\n\n")) << h.View();
  EXPECT_NE(NoBlanks(h.View()).find(NoBlanks(long_cmd)), std::string::npos) << h.View();
  std::string raw = h.m->View();
  // The raw view keeps the styling: the tool name is bold in the error colour, and the selected
  // button is reverse video.
  EXPECT_NE(raw.find("\x1b[1;38;5;131mexec"), std::string::npos);      // exec in errorBold
  EXPECT_NE(raw.find("\x1b[1;7;38;5;252m [y]es "), std::string::npos);  // the selected button
  h.drv->Key("x");  // ignored
  EXPECT_EQ(h.m->state(), stateConfirm);
  // Ctrl+C at the prompt ends the run with "(interrupted)", and the command is never executed.
  h.drv->Key("ctrl+c");
  EXPECT_EQ(h.m->state(), stateInput);
  EXPECT_EQ(h.drv->printed().back(), "  (interrupted)");
  EXPECT_TRUE(h.exec->Calls().empty());
  // The next request runs on a fresh context.
  EXPECT_FALSE(h.m->context().Done());
  // Drops the tasks left by the interrupted run.
  h.drv->DropTasks();
}

// What the user approves is what they see: a diff cut with the count of the
// lines left, a command wrapped whole however long, and why a call asks.
TEST(ConfirmTest, PreviewInTheView) {
  // The diff has 3 header lines and 60 change lines, 63 in all. "… 43 more lines" means 20 are
  // shown: the headers plus 17 changes, ending at "-old 8", so "+new 8" is the first hidden line.
  std::string diff = "--- a/f.txt\n+++ b/f.txt\n@@ -1,30 +1,30 @@\n";
  for (int i = 0; i < 30; ++i) diff += fmt::format("-old {}\n+new {}\n", i, i);
  // The command is 12 + 280 + 11 = 303 characters, several rows wide at width 50.
  const std::string command = "echo start; " + std::string(280, 'c') + "; rm -rf ~/x";
  struct Case {
    std::string name;
    ConfirmRequest req;
    std::vector<std::string> want_rows;  // rows of the view that must be there
    std::string not_shown;
  };
  const Case cases[] = {
      {"a long diff is cut",
       {"write", "write f.txt", diff, ""},
       {"  write f.txt", "    --- a/f.txt", "    -old 8", "    … 43 more lines"},
       "+new 8"},
      {"a command is shown whole",
       {"exec", "exec echo start; ccc...", command, ""},
       {"  exec", "    echo start;", "    " + std::string(44, 'c')},
       "more lines"},
      {"a guarded write says why it asks",
       {"write", "write .git/config", "new file .git/config: 3 bytes, 1 lines\n+[x]\n", "it writes into .git/"},
       {"  write .git/config", "    +[x]"},
       "more lines"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    confirmView v;
    // The view is rendered at width 50 with a one-slot answer channel.
    v.set(c.req, std::make_shared<Channel<bool>>(1));
    std::string view = term::StripAnsi(v.View(50));
    std::vector<std::string> rows = test::Lines(view);
    for (const std::string& want : c.want_rows) {
      EXPECT_NE(std::find(rows.begin(), rows.end(), want), rows.end()) << want << " in\n" << view;
    }
    EXPECT_EQ(view.find(c.not_shown), std::string::npos) << view;
    if (!c.req.reason.empty()) {
      // The reason is placed into the localized ConfirmWhy text. It is compared without blanks
      // because it may wrap across rows.
      std::string why = locale::Format(texts::Current().ConfirmWhy, {c.req.reason});
      EXPECT_NE(NoBlanks(view).find(NoBlanks(why)), std::string::npos) << view;
    }
    // No row may be wider than the 50 columns asked for.
    for (const std::string& r : rows) EXPECT_LE(term::StringWidth(r), 50) << r;
  }
  // The whole command, every character of it, across the wrapped rows.
  confirmView v;
  v.set({"exec", "exec", command, ""}, std::make_shared<Channel<bool>>(1));
  std::string joined;
  for (const std::string& r : test::Lines(term::StripAnsi(v.View(50)))) {
    // Command rows are indented four spaces, and joining them must give back every character of
    // the command.
    if (r.starts_with("    ")) joined += r.substr(4);
  }
  EXPECT_EQ(NoBlanks(joined), NoBlanks(command));  // rows break at spaces
  // No value yields an empty string and false. A quoted JSON string is unescaped, so \" becomes a
  // plain quote.
  EXPECT_EQ(ExtractJSONString(std::nullopt), std::make_pair(std::string(), false));
  EXPECT_EQ(ExtractJSONString(R"("a\"b")"), std::make_pair(std::string("a\"b"), true));
}

TEST(IterationLimitTest, ContinueOrStop) {
  for (std::string lang : {"en", "ru"}) {
    // A limit of one iteration stops the run after the first round of tool calls.
    Harness h({.maxIterations = 1, .lang = lang});
    h.script().Add(testing::ToolReply({{"read", WriteCall("a")}}));
    h.script().Add(testing::ToolReply({{"read", WriteCall("b")}}));
    h.script().SetFallback(testing::TextReply("never"));
    h.drv->Submit("look around");
    h.drv->Drain();
    ASSERT_EQ(h.m->state(), stateIterLimit);
    EXPECT_EQ(h.View(), lang == "en" ? "  Iteration limit reached (1). Continue?\n   [y]es   [n]o\n\n"
                                     : "  Достигнут лимит итераций (1). Продолжить?\n   [y] да   [n] нет\n\n");
    // l moves to no and h back to yes, so Enter continues. The second round hits the limit again,
    // and n then stops the run with the loop error after two reads.
    h.drv->Key("l");
    h.drv->Key("h");
    h.drv->Key("enter");  // first button again: continue
    h.drv->Drain();
    ASSERT_EQ(h.m->state(), stateIterLimit);
    h.drv->Key("n");
    h.drv->Drain();
    EXPECT_EQ(h.m->state(), stateInput);
    EXPECT_EQ(h.read->Calls().size(), 2u);
    EXPECT_EQ(h.drv->printed().back(), "  error: agent loop exceeded 1 iterations");
  }
  locale::Set("ru");
}

// The result the model got for the first tool call of the run.
std::string ToolResult(Harness& h) {
  for (const auto& req : h.script().StreamRequests()) {
    for (const auto& m : req.Messages) {
      if (m.Role == provider::kRoleTool) return GetString(*ParseJSON(m.Content), "content");
    }
  }
  return "<none>";
}

TEST(QuestionTest, AnswersReachTheModel) {
  struct Case {
    std::string name, questions;
    std::vector<std::string> keys;
    std::string want;
  };
  // Custom answer: Down reaches the custom row and Enter opens its editor. An Enter on blank text
  // is not taken, then "my x" is typed and submitted. Multiple: the first Enter, with nothing
  // checked, leaves the question open, and answers follow option order rather than the order the
  // boxes were checked. Esc on the last of three questions drops the earlier answers too, and
  // several answers come back as "Q1: ...\nQ2: ...".
  const Case cases[] = {
      {"single choice", R"([{"text":"Pick","options":["A","B"]}])", {"down", "enter"}, "B"},
      {"custom answer", R"([{"text":"Pick","options":["A"]}])", {"down", "enter", "enter", "m", "y", "space", "x", "enter"},
       "my x"},
      {"multiple in option order", R"([{"text":"Which","options":["A","B","C"],"multiple":true}])",
       {"enter", "down", "down", "space", "up", "up", "space", "enter"}, "A, C"},
      {"free text, backspace removes a letter", R"([{"text":"Name?"}])", {"д", "а", "ш", "backspace", "enter"}, "да"},
      {"esc skips", R"([{"text":"Name?"}])", {"esc"}, R"({"skipped": true})"},
      {"three questions, esc on the last drops all",
       R"([{"text":"1","options":["a"]},{"text":"2","options":["b"]},{"text":"3"}])", {"enter", "enter", "esc"},
       R"({"skipped": true})"},
      {"two answers", R"([{"text":"1","options":["a","b"]},{"text":"2"}])", {"enter", "o", "k", "enter"},
       "Q1: a\nQ2: ok"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    h.script().Add(testing::ToolReply({{"ask", R"({"questions":)" + c.questions + "}"}}));
    h.script().SetFallback(testing::TextReply("thanks"));
    h.drv->Submit("ask me");
    h.drv->Drain();
    for (const std::string& key : c.keys) {
      ASSERT_EQ(h.m->state(), stateQuestion) << key;
      h.drv->Key(key);
    }
    h.drv->Drain();
    EXPECT_EQ(h.m->state(), stateInput);
    EXPECT_EQ(ToolResult(h), c.want);
  }
}

TEST(QuestionTest, ViewsAndHints) {
  locale::Set("en");
  auto resp = std::make_shared<Channel<tool::ask::Response>>(1);
  questionView v;
  // A question without options opens straight in its text editor.
  v.set({{"Name?", {}, false}}, resp);
  EXPECT_TRUE(v.CustomActive());
  EXPECT_EQ(term::StripAnsi(v.View()), "  ? Name?\n\n  > _\n\n  Enter submit  Esc skip");

  // A question with options adds a custom row, and the (1/2) counter shows the place among two
  // questions.
  v.set({{"Pick", {"A", "B"}, false}, {"Next", {}, false}}, resp);
  EXPECT_EQ(term::StripAnsi(v.View()),
            "  ? Pick (1/2)\n\n  > A\n    B\n    Custom answer...\n\n  ^/v navigate  Enter select  Esc skip");
  v.MoveDown();
  v.MoveDown();
  v.MoveDown();  // stops at the custom row
  // The cursor stops at index 2, the custom row, after A and B.
  EXPECT_EQ(v.cursor(), 2);
  EXPECT_FALSE(v.CanSubmit());
  // The custom row cannot submit until its editor holds non-blank text; "  own" is kept as "own"
  // in the answer.
  v.ActivateCustom();
  EXPECT_FALSE(v.CanSubmit());  // blank text
  v.TypeRune("  ");
  EXPECT_FALSE(v.CanSubmit());
  v.TypeRune("own");
  EXPECT_TRUE(v.CanSubmit());
  EXPECT_EQ(term::StripAnsi(v.View()),
            "  ? Pick (1/2)\n\n    A\n    B\n    Custom answer...\n\n  >   own_\n\n  Enter submit  Esc skip");
  // submit returns false because a second question remains; the first answer is stored as text
  // with no selection.
  EXPECT_FALSE(v.submit());
  ASSERT_EQ(v.answers().size(), 1u);
  EXPECT_EQ(v.answers()[0].Text, "own");
  EXPECT_TRUE(v.answers()[0].Selected.empty());

  // Toggle checks the box under the cursor, A.
  v.set({{"Which", {"A", "B"}, true}}, resp);
  v.Toggle();
  EXPECT_EQ(term::StripAnsi(v.View()),
            "  ? Which\n\n  [x] A\n  [ ] B\n  [ ] Custom answer...\n\n  ^/v navigate  Space toggle  Enter confirm  Esc skip");
  // Switching the locale changes the texts on the next render.
  locale::Set("ru");
  EXPECT_NE(term::StripAnsi(v.View()).find("Свой вариант..."), std::string::npos);
  // SkipAll sends one skipped response and deactivates the view. The second call finds it cleared
  // and sends nothing.
  v.SkipAll();
  auto got = resp->TryReceive();
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->Skipped);
  EXPECT_FALSE(v.active());
  v.SkipAll();  // cleared: nothing more is sent
  EXPECT_FALSE(resp->TryReceive());
}

// Each question starts from its default answer; an empty answer counts only
// where the question is optional, and then as skipped.
TEST(QuestionTest, DefaultsAndOptionalAnswers) {
  auto resp = std::make_shared<Channel<tool::ask::Response>>(1);
  questionView v;
  // Name starts with "Ada" filled in. Agree opens with its cursor on "no", index 1. Tools opens
  // with a and c checked, and they are answered in option order. Mail is optional, so its empty
  // answer counts as skipped. Title is required, so submission waits for text.
  v.set({{.Text = "Name", .Defaults = {"Ada"}},
         {.Text = "Agree", .Options = {"yes", "no"}, .Defaults = {"no"}},
         {.Text = "Tools", .Options = {"a", "b", "c"}, .Multiple = true, .Defaults = {"c", "a"}},
         {.Text = "Mail", .Optional = true},
         {.Text = "Title"}},
        resp);
  EXPECT_EQ(v.TextBuf(), "Ada");
  ASSERT_FALSE(v.submit());
  EXPECT_EQ(v.cursor(), 1);
  ASSERT_FALSE(v.submit());
  EXPECT_TRUE(v.CanSubmit());  // two boxes checked already
  ASSERT_FALSE(v.submit());
  EXPECT_EQ(v.TextBuf(), "");
  EXPECT_TRUE(v.CanSubmit());
  ASSERT_FALSE(v.submit());
  EXPECT_FALSE(v.CanSubmit());  // a required question wants an answer
  v.TypeRune("Dr");
  ASSERT_TRUE(v.submit());
  auto got = resp->TryReceive();
  ASSERT_TRUE(got);
  ASSERT_EQ(got->Answers.size(), 5u);
  EXPECT_EQ(got->Answers[0].Text, "Ada");
  EXPECT_EQ(got->Answers[1].Selected, std::vector<std::string>{"no"});
  EXPECT_EQ(got->Answers[2].Selected, (std::vector<std::string>{"a", "c"}));
  EXPECT_TRUE(got->Answers[3].Skipped);
  EXPECT_FALSE(got->Answers[4].Skipped);
  EXPECT_EQ(got->Answers[4].Text, "Dr");
}

// The answer a question view offers: the highlighted choice, the checked
// boxes, or the text in the editor.
std::string Shown(const std::string& view) {
  std::vector<std::string> picked;
  for (const std::string& line : test::Lines(term::StripAnsi(view))) {
    // A checked box is cut after "  [x] ". A "  > " row is the highlighted choice or the editor,
    // whose trailing "_" cursor is dropped.
    if (line.starts_with("  [x] ")) picked.push_back(line.substr(6));
    if (line.starts_with("  > ")) picked.push_back(line.ends_with("_") ? line.substr(4, line.size() - 5) : line.substr(4));
  }
  return text::Join(picked, ",");
}

// A real server asks for a form during a run: the chat shows every field
// with the schema's default in place, leaves out optional fields answered
// with nothing, and keeps asking for the required one.
TEST(QuestionTest, ServerFormStartsFromItsDefaults) {
  std::string bin = mcp::test::EverythingServer();
  // An empty path means the server is not available, so the test is skipped rather than failed.
  if (bin.empty()) GTEST_SKIP() << "node or @modelcontextprotocol/server-everything is missing; run scripts/setup";
  mcp::Config cfg;
  cfg.MCPServers["everything"] = mcp::ServerConfig{.Command = bin};
  Harness h({.mcpConfig = cfg});
  h.drv->Command("/connect everything");
  ASSERT_NE(h.reg->Get("trigger-elicitation-request"), nullptr);
  h.script().Add(testing::ToolReply({{"trigger-elicitation-request", "{}"}}));
  h.script().SetFallback(testing::TextReply("thanks"));
  h.drv->Submit("fill in the form");
  h.drv->Drain();
  // If the tool call asks for approval, Enter accepts it through the default yes button.
  if (h.m->state() == stateConfirm) {
    h.drv->Key("enter");
    h.drv->Drain();
  }

  // What each field shows at first, by its title.
  std::map<std::string, std::string> shown;
  // Each field's question text begins with this lead; the title is what follows it, up to " — ".
  const std::string lead = "Please provide inputs for the following fields: — ";
  // The guard caps the loop at 20 questions in case the view stops advancing.
  for (int guard = 0; h.m->state() == stateQuestion && guard < 20; ++guard) {
    const tool::ask::Question* q = h.m->question().CurrentQuestion();
    ASSERT_NE(q, nullptr);
    std::string text = q->Text.starts_with(lead) ? q->Text.substr(lead.size()) : q->Text;
    std::string title = text.substr(0, text.find(" — "));
    shown[title] = Shown(h.m->question().View());
    int before = h.m->question().current();
    // Enter on the empty required field must stay on it; the name is typed before moving on.
    if (title == "String") {  // the required name
      h.drv->Key("enter");
      ASSERT_EQ(h.m->question().current(), before) << "an empty required answer was taken";
      h.drv->Type("Ada");
    } else if (title == "Integer") {
      // The Integer field shows 42; two backspaces clear it and 7 replaces it.
      h.drv->Key("backspace");
      h.drv->Key("backspace");
      h.drv->Type("7");
    }
    h.drv->Key("enter");
    // Every other Enter takes the shown default and must move to exactly the next question.
    if (h.m->state() == stateQuestion) {
      ASSERT_EQ(h.m->question().current(), before + 1) << title;
    }
  }
  h.drv->Drain();
  EXPECT_EQ(h.m->state(), stateInput);
  EXPECT_EQ(shown["String"], "");
  EXPECT_EQ(shown["String with default"], "It was a dark and stormy night.");
  EXPECT_EQ(shown["Integer"], "42");
  EXPECT_EQ(shown["Number in range 1-1000"], "3.14");
  EXPECT_EQ(shown["String with email format"], "");
  EXPECT_EQ(shown["Boolean"], "yes");
  EXPECT_EQ(shown["Untitled Multiple Select Enum"], "Guitar");
  EXPECT_EQ(shown["Titled Multiple Select Enum"], "Tuna");
  EXPECT_EQ(shown["Titled Single Select Enum"], "Superman");
  EXPECT_EQ(shown["Legacy Titled Single Select Enum"], "Cats");

  // The accepted result carries the typed values and the untouched defaults. Optional fields left
  // empty, such as email, homepage and birthdate, are left out of it.
  std::string result = ToolResult(h);
  for (std::string want : {R"("action": "accept")", R"("name": "Ada")", R"("integer": 7)", R"("number": 3.14)",
                           R"("firstLine": "It was a dark and stormy night.")", R"("titledMultipleSelectEnum": [)",
                           R"("fish-1")"}) {
    EXPECT_NE(result.find(want), std::string::npos) << want << " in " << result;
  }
  for (std::string absent : {R"("email")", R"("homepage")", R"("birthdate")"}) {
    EXPECT_EQ(result.find(absent), std::string::npos) << absent << " in " << result;
  }
}

}  // namespace
}  // namespace navri::tui
