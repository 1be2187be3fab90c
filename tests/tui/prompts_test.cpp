// The confirmation, iteration-limit and question prompts, through real runs
// and on their own.

#include "tui/harness.h"

namespace navri::tui {
namespace {

using test::Harness;
using namespace std::chrono_literals;

std::string WriteCall(const std::string& path) { return R"({"path":")" + path + R"("})"; }
std::string ExecCall(const std::string& cmd) { return R"({"command":")" + cmd + R"("})"; }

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
        ASSERT_EQ(h.m->state(), stateConfirm) << key;
        h.drv->Key(key);
        h.drv->Drain();
      }
      EXPECT_EQ(h.m->state(), stateInput);
      EXPECT_FALSE(h.m->allowAll());
    }
    EXPECT_EQ(h.write->Calls(), c.wantWrites);
    EXPECT_EQ(h.exec->Calls(), c.wantExecs);
  }
}

TEST(ConfirmTest, ViewAndInterrupt) {
  Harness h;
  std::string longCmd = "rm -f " + std::string(90, 'x');
  h.script().Add(testing::ToolReply({{"exec", ExecCall(longCmd)}}));
  h.script().SetFallback(testing::TextReply("finished"));
  h.drv->Submit("run it");
  h.drv->Drain();
  ASSERT_EQ(h.m->state(), stateConfirm);
  EXPECT_EQ(h.View(), "  exec " + longCmd.substr(0, 77) + "...\n   [y]es   [n]o  [a]llow all\n\n");
  std::string raw = h.m->View();
  EXPECT_NE(raw.find("\x1b[1;38;5;131mexec"), std::string::npos);      // exec in errorBold
  EXPECT_NE(raw.find("\x1b[1;7;38;5;252m [y]es "), std::string::npos);  // the selected button
  h.drv->Key("x");  // ignored
  EXPECT_EQ(h.m->state(), stateConfirm);
  h.drv->Key("ctrl+c");
  EXPECT_EQ(h.m->state(), stateInput);
  EXPECT_EQ(h.drv->printed().back(), "  (interrupted)");
  EXPECT_TRUE(h.exec->Calls().empty());
  // The next request runs on a fresh context.
  EXPECT_FALSE(h.m->context().Done());
  h.drv->DropTasks();
}

TEST(ConfirmTest, Labels) {
  struct Case {
    std::string tool, args, want;
  };
  std::string exact(80, 'c');
  const Case cases[] = {
      {"write", R"({"path":"src/a.go","content":"x"})", "src/a.go"},
      {"read", R"({"path":""})", ""},
      {"edit", R"({"path":7})", ""},
      {"exec", R"({"command":")" + exact + R"("})", exact},
      {"exec", R"({"command":")" + exact + R"(d"})", exact.substr(0, 77) + "..."},
      {"exec", "not json", ""},
      {"fetch", R"({"url":"http://x"})", ""},
  };
  for (const auto& c : cases) {
    confirmView v;
    v.set(c.tool, c.args, std::make_shared<Channel<bool>>(1));
    EXPECT_EQ(v.formatLabel(), c.want) << c.tool << " " << c.args;
  }
  EXPECT_EQ(extractJSONString(std::nullopt), std::make_pair(std::string(), false));
  EXPECT_EQ(extractJSONString(R"("a\"b")"), std::make_pair(std::string("a\"b"), true));
}

TEST(IterationLimitTest, ContinueOrStop) {
  for (std::string lang : {"en", "ru"}) {
    Harness h({.maxIterations = 1, .lang = lang});
    h.script().Add(testing::ToolReply({{"read", WriteCall("a")}}));
    h.script().Add(testing::ToolReply({{"read", WriteCall("b")}}));
    h.script().SetFallback(testing::TextReply("never"));
    h.drv->Submit("look around");
    h.drv->Drain();
    ASSERT_EQ(h.m->state(), stateIterLimit);
    EXPECT_EQ(h.View(), lang == "en" ? "  Iteration limit reached (1). Continue?\n   [y]es   [n]o\n\n"
                                     : "  Достигнут лимит итераций (1). Продолжить?\n   [y] да   [n] нет\n\n");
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

// The tool result the model got for the ask call of the run.
std::string AskResult(Harness& h) {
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
    EXPECT_EQ(AskResult(h), c.want);
  }
}

TEST(QuestionTest, ViewsAndHints) {
  locale::Set("en");
  auto resp = std::make_shared<Channel<tool::ask::Response>>(1);
  questionView v;
  v.set({{"Name?", {}, false}}, resp);
  EXPECT_TRUE(v.customActive());
  EXPECT_EQ(term::StripAnsi(v.View()), "  ? Name?\n\n  > _\n\n  Enter submit  Esc skip");

  v.set({{"Pick", {"A", "B"}, false}, {"Next", {}, false}}, resp);
  EXPECT_EQ(term::StripAnsi(v.View()),
            "  ? Pick (1/2)\n\n  > A\n    B\n    Custom answer...\n\n  ^/v navigate  Enter select  Esc skip");
  v.MoveDown();
  v.MoveDown();
  v.MoveDown();  // stops at the custom row
  EXPECT_EQ(v.cursor(), 2);
  EXPECT_FALSE(v.canSubmit());
  v.ActivateCustom();
  EXPECT_FALSE(v.canSubmit());  // blank text
  v.TypeRune("  ");
  EXPECT_FALSE(v.canSubmit());
  v.TypeRune("own");
  EXPECT_TRUE(v.canSubmit());
  EXPECT_EQ(term::StripAnsi(v.View()),
            "  ? Pick (1/2)\n\n    A\n    B\n    Custom answer...\n\n  >   own_\n\n  Enter submit  Esc skip");
  EXPECT_FALSE(v.submit());
  ASSERT_EQ(v.answers().size(), 1u);
  EXPECT_EQ(v.answers()[0].Text, "own");
  EXPECT_TRUE(v.answers()[0].Selected.empty());

  v.set({{"Which", {"A", "B"}, true}}, resp);
  v.Toggle();
  EXPECT_EQ(term::StripAnsi(v.View()),
            "  ? Which\n\n  [x] A\n  [ ] B\n  [ ] Custom answer...\n\n  ^/v navigate  Space toggle  Enter confirm  Esc skip");
  locale::Set("ru");
  EXPECT_NE(term::StripAnsi(v.View()).find("Свой вариант..."), std::string::npos);
  v.skipAll();
  auto got = resp->TryReceive();
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->Skipped);
  EXPECT_FALSE(v.active());
  v.skipAll();  // cleared: nothing more is sent
  EXPECT_FALSE(resp->TryReceive());
}

}  // namespace
}  // namespace navri::tui
