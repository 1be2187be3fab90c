// Keys, the palette, history, the start-up model check, slash commands and
// plain-words MCP requests through the application model.

#include "tui/harness.h"

namespace navri::tui {
namespace {

using test::Harness;

std::string PaletteNames(const Model& m) {
  std::vector<std::string> out;
  for (const auto& c : m.CommandPalette().items()) out.push_back(c->Name());
  for (const auto& h : m.CommandPalette().hints()) out.push_back(h);
  return text::Join(out, ",");
}

// Each case sets whether the harness has a model lister, what that lister returns, and the outcome
// the start-up check must leave behind: the state, the warning lines and the active model name.
TEST(ModelCheckTest, Outcomes) {
  struct Case {
    std::string name;
    bool lister;
    std::vector<std::string> ids;
    Error err;
    appState state;
    std::vector<std::string> printed;
    std::string model;
  };
  // cur is the model the harness starts with, so a case whose model stays cur expects no switch at
  // all.
  const std::string cur = "openai/gpt-oss-20b";
  // Only a successful, non-empty listing without cur changes anything: one id is switched to at
  // once, and two or more open the pick list. A failed or empty listing, or a match that differs
  // only in letter case, leaves cur in place with nothing printed.
  const Case cases[] = {
      {"no listing", false, {}, Error(), stateInput, {}, cur},
      {"listing fails", true, {"x"}, Error("down"), stateInput, {}, cur},
      {"empty list", true, {}, Error(), stateInput, {}, cur},
      {"found ignoring case", true, {"a", "OpenAI/GPT-OSS-20B"}, Error(), stateInput, {}, cur},
      {"one other model", true, {"qwen3-8b"}, Error(), stateInput,
       {"  ⚠ Model \"openai/gpt-oss-20b\" not found. Switched to \"qwen3-8b\"."}, "qwen3-8b"},
      {"several", true, {"qwen3-8b", "glm-4"}, Error(), stateModelSelect,
       {"  ⚠ Model \"openai/gpt-oss-20b\" not found. Select available model:"}, cur},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Without a lister h.listing stays null, hence the check before the ids and error are filled
    // in.
    Harness h({.lister = c.lister});
    if (h.listing) {
      h.listing->ids = c.ids;
      h.listing->err = c.err;
    }
    // Init clears the screen and prints exactly one banner line before the check has answered;
    // Drain then runs the queued check so its outcome can be read.
    h.drv->Init();
    EXPECT_TRUE(h.drv->cleared());
    ASSERT_EQ(h.drv->TakePrinted().size(), 1u);  // the banner
    h.drv->Drain();
    EXPECT_EQ(h.m->state(), c.state);
    EXPECT_EQ(h.drv->TakePrinted(), c.printed);
    EXPECT_EQ(h.m->ModelName(), c.model);
    // A switch must create exactly one client for the new name, record exactly one switch, and
    // update the status bar.
    if (c.model != cur) {
      EXPECT_EQ(h.created, std::vector<std::string>{c.model});
      EXPECT_EQ(h.switched, std::vector<std::string>{c.model});
      EXPECT_EQ(h.m->status().model(), c.model);
    }
  }
}

// The check's answer is held back while a run submitted earlier is still going, so its warning
// follows the run's output instead of landing inside it.
TEST(ModelCheckTest, AnAnswerDuringARunWaitsForItsEnd) {
  Harness h;
  h.listing->ids = {"qwen3-8b"};
  h.script().SetFallback(testing::TextReply("answer"));
  h.drv->Init();
  h.drv->Submit("quick question");  // before the check answered
  h.drv->Drain();                    // the run and the check
  EXPECT_EQ(h.m->state(), stateInput);
  EXPECT_EQ(h.m->ModelName(), "qwen3-8b");
  std::vector<std::string> p = h.drv->TakePrinted();
  // The blank line that closes the run must come second to last and the warning last, which shows
  // that the answer waited.
  ASSERT_GE(p.size(), 2u);
  EXPECT_EQ(p.back(), "  ⚠ Model \"openai/gpt-oss-20b\" not found. Switched to \"qwen3-8b\".");
  EXPECT_EQ(p[p.size() - 2], "");  // after the run's end
  // Only the submitted question streamed, so the model check makes no stream request of its own.
  EXPECT_EQ(h.script().StreamRequests().size(), 1u);
}

// There are three ways out of the pick list: Enter takes the model under the cursor, while Esc and
// Ctrl+C both skip, keep the configured model and print nothing.
TEST(ModelCheckTest, PickList) {
  for (std::string way : {"pick", "esc", "ctrl+c"}) {
    SCOPED_TRACE(way);
    Harness h;
    h.listing->ids = {"qwen3-8b", "glm-4", "deepseek-r1"};
    h.drv->Init();
    h.drv->Drain();
    ASSERT_EQ(h.m->state(), stateModelSelect);
    EXPECT_EQ(h.View(), "  > qwen3-8b\n    glm-4\n    deepseek-r1\n  ↑/↓ select  Enter confirm  Esc skip\n\n");
    h.drv->TakePrinted();
    h.drv->Key("x");  // ignored
    // Cursor trace with three models: 0 -> 1 -> 2 -> 2 (held at the last) -> 1 after Up, so the
    // cursor rests on glm-4.
    h.drv->Key("down");
    h.drv->Key("down");
    h.drv->Key("down");  // stops at the last
    h.drv->Key("up");
    EXPECT_EQ(h.m->CommandPalette().cursor(), 1);
    if (way == "pick") {
      h.drv->Key("enter");
      EXPECT_EQ(h.drv->TakePrinted(), std::vector<std::string>{"  model: openai/gpt-oss-20b -> glm-4"});
      EXPECT_EQ(h.m->ModelName(), "glm-4");
      EXPECT_EQ(h.created, std::vector<std::string>{"glm-4"});
    } else {
      h.drv->Key(way);
      EXPECT_TRUE(h.drv->TakePrinted().empty());
      EXPECT_EQ(h.m->ModelName(), "openai/gpt-oss-20b");
    }
    // Whichever way is taken, the pending list is dropped and the palette hidden, so the editor is
    // back in charge.
    EXPECT_EQ(h.m->state(), stateInput);
    EXPECT_TRUE(h.m->PendingModels().empty());
    EXPECT_FALSE(h.m->CommandPalette().IsVisible());
  }
}

// Typing "/mo" filters the commands by prefix, leaving exactly model and models.
TEST(PaletteTest, CommandsAndHints) {
  Harness h;
  // qwen3-embedding is listed but appears neither in the /models output nor among the "qw" hints,
  // although its name starts with "qw". Each model that does appear carries a profile name in
  // parentheses.
  h.listing->ids = {"qwen3-8b", "Qwen2.5", "gpt-oss", "qwen3-embedding"};
  h.drv->Type("/mo");
  ASSERT_TRUE(h.m->CommandPalette().IsVisible());
  EXPECT_EQ(PaletteNames(*h.m), "model,models");
  std::vector<std::string> view = test::Lines(h.View());
  EXPECT_EQ(view[1], "  > /model             Show/switch model");
  EXPECT_EQ(view[2], "    /models            List available models");
  // With two items the cursor stops at 1 going down and at 0 going up.
  h.drv->Key("down");
  h.drv->Key("down");
  EXPECT_EQ(h.m->CommandPalette().cursor(), 1);
  h.drv->Key("up");
  h.drv->Key("up");
  EXPECT_EQ(h.m->CommandPalette().cursor(), 0);
  // The first Esc only hides the palette; the input is kept.
  h.drv->Key("esc");
  EXPECT_FALSE(h.m->CommandPalette().IsVisible());
  h.drv->Key("esc");  // the text still asks for a command
  EXPECT_TRUE(h.m->CommandPalette().IsVisible());

  // Tab on "models": no completion, so the palette closes; Enter runs it.
  h.drv->Key("down");
  h.drv->Key("tab");
  EXPECT_EQ(h.m->input().Raw(), "/models ");
  EXPECT_FALSE(h.m->CommandPalette().IsVisible());
  h.drv->Key("enter");
  // The echo of the command comes first; the whole model list follows as a single multi-line
  // entry.
  EXPECT_EQ(h.drv->TakePrinted(), (std::vector<std::string>{"  >  /models",
                                                            "  qwen3-8b  (qwen3)\n  Qwen2.5  (compatible)\n  gpt-oss  (gpt-oss)"}));

  // A space after the name keeps the list; the first letter of the argument brings hints.
  h.drv->Type("/model ");
  EXPECT_EQ(PaletteNames(*h.m), "model,models");
  // Hints match the argument prefix regardless of letter case: "qw" yields qwen3-8b and Qwen2.5,
  // in listing order.
  h.drv->Type("qw");
  h.drv->Drain();  // the model list arrives
  EXPECT_TRUE(h.m->CommandPalette().IsArgMode());
  EXPECT_EQ(PaletteNames(*h.m), "qwen3-8b,Qwen2.5");
  // Down moves to the second hint, Qwen2.5.
  h.drv->Key("down");
  h.drv->Key("enter");  // fills in the hint and runs the command at once
  EXPECT_EQ(h.drv->TakePrinted(), (std::vector<std::string>{"  >  /model Qwen2.5", "  model: openai/gpt-oss-20b -> Qwen2.5  (profile: compatible)"}));
  EXPECT_EQ(h.m->ModelName(), "Qwen2.5");
  EXPECT_EQ(h.m->status().model(), "Qwen2.5");
  // The switched model talks through the provider client the harness supplied, h.prov.
  EXPECT_EQ(h.m->CommandContext().Model->Client(), h.prov);

  // Chosen from the palette, a command with completion shows its hints at once.
  h.drv->Type("/mode");
  // Tab completes to "/model " with a trailing space. Since model takes arguments, the hint fetch
  // starts at once, and with no argument typed yet all three kept models are offered.
  h.drv->Key("tab");
  EXPECT_EQ(h.m->input().Raw(), "/model ");
  h.drv->Drain();
  EXPECT_EQ(PaletteNames(*h.m), "qwen3-8b,Qwen2.5,gpt-oss");
}

// Keys never call the lister on the interface task. A single background fetch serves the whole
// palette session, and its result is filtered locally as typing goes on.
TEST(PaletteTest, ModelHintsAreFetchedOnceInTheBackground) {
  // Against a server that does not answer, every key used to wait for it.
  Harness h;
  h.listing->ids = {"qwen3-8b", "qwen2.5", "glm-4"};
  h.drv->Type("/model q");
  h.drv->Type("w");
  EXPECT_EQ(h.listing->calls, 0);        // nothing asked on the interface task
  EXPECT_EQ(h.drv->PendingTasks(), 1u);  // one fetch for the palette session
  // The palette stays hidden until the list has arrived.
  EXPECT_FALSE(h.m->CommandPalette().IsVisible());
  h.drv->Drain();
  EXPECT_EQ(h.listing->calls, 1);
  EXPECT_EQ(PaletteNames(*h.m), "qwen3-8b,qwen2.5");
  // Two backspaces leave "/model " and "g" then filters the cached list to glm-4, with no new
  // fetch queued.
  h.drv->Key("backspace");
  h.drv->Key("backspace");
  h.drv->Type("g");
  EXPECT_EQ(PaletteNames(*h.m), "glm-4");
  EXPECT_EQ(h.drv->PendingTasks(), 0u);

  // A list that arrives after its session ended is not used; the next
  // session asks again.
  h.drv->Key("ctrl+c");
  h.drv->Type("/model f");
  h.drv->Key("ctrl+c");
  h.drv->Type("/model f");
  ASSERT_EQ(h.drv->PendingTasks(), 2u);
  h.listing->ids = {"f-stale"};
  h.drv->RunNext();
  EXPECT_FALSE(h.m->CommandPalette().IsVisible());
  h.listing->ids = {"fresh-model"};
  h.drv->Drain();
  EXPECT_EQ(h.listing->calls, 3);
  EXPECT_EQ(PaletteNames(*h.m), "fresh-model");
}

// Ctrl+C on an empty editor only prints how to quit. With text typed it clears both the input and
// the palette, and Ctrl+D quits even with text in the editor.
TEST(KeysTest, CtrlCAndCtrlD) {
  Harness h;
  h.drv->Key("ctrl+c");  // nothing to clear: how to quit instead
  EXPECT_EQ(h.drv->printed(), std::vector<std::string>{"  to quit: Ctrl+D or /exit"});
  h.drv->Type("/he");
  h.drv->Key("ctrl+c");
  EXPECT_EQ(h.m->input().Raw(), "");
  EXPECT_FALSE(h.m->CommandPalette().IsVisible());
  h.drv->Type("text");
  h.drv->Key("ctrl+d");
  EXPECT_TRUE(h.drv->quit());

  // The blocked reply keeps this second harness inside a run, to show that Ctrl+D still quits
  // there.
  Harness running;
  running.script().SetFallback(testing::ScriptedReply{.BlockUntilDone = true});
  running.drv->Submit("long job");
  running.drv->Type("ignored");  // keys during a run do not reach the editor
  EXPECT_EQ(running.m->input().Raw(), "");
  running.drv->Key("ctrl+d");
  EXPECT_TRUE(running.drv->quit());
}

// The repeated "two" is stored once, and the blank line is neither recorded nor sent, so there are
// three model calls but only two history entries.
TEST(KeysTest, SubmittingAndHistory) {
  Harness h;
  h.script().SetFallback(testing::TextReply("ok"));
  for (std::string s : {"one", "two", "two", "   "}) {
    h.drv->Submit(s);
    h.drv->Drain();
  }
  EXPECT_EQ(h.m->input().history(), (std::vector<std::string>{"one", "two"}));
  EXPECT_EQ(h.script().CallCount(), 3u);  // the blank line never ran

  // Up from a draft walks back through the history: "two", then "one", then stays at "one" as the
  // oldest. Down walks forward again and ends on the saved draft.
  h.drv->Type("draft");
  h.drv->Key("up");
  EXPECT_EQ(h.m->input().Raw(), "two");
  h.drv->Key("up");
  h.drv->Key("up");
  EXPECT_EQ(h.m->input().Raw(), "one");
  h.drv->Key("down");
  EXPECT_EQ(h.m->input().Raw(), "two");
  h.drv->Key("down");
  EXPECT_EQ(h.m->input().Raw(), "   draft");  // the blank line before stayed in the editor
  EXPECT_FALSE(h.m->input().IsNavigatingHistory());

  // A change ends browsing: Down then does nothing, and the draft is gone.
  h.drv->Key("up");
  h.drv->Type("!");
  h.drv->Key("down");
  EXPECT_EQ(h.m->input().Raw(), "two!");

  // Two lines: Up moves the cursor instead.
  h.drv->Key("ctrl+c");
  EXPECT_EQ(h.m->input().Raw(), "");
  h.drv->Type("a");
  h.drv->Key("alt+enter");
  h.drv->Type("b");
  h.drv->Key("up");
  EXPECT_EQ(h.m->input().Raw(), "a\nb");
  EXPECT_EQ(h.m->input().area().Line(), 0);
}

TEST(InputTest, RowsAndGrowth) {
  // A line exactly as wide as the width takes two rows, and one column less takes one. An empty
  // line still takes a row. Five double-width characters fill 10 columns, so they also take two
  // rows.
  EXPECT_EQ(WrapLineCount("aaaaaaaaaa", 10), 2);
  EXPECT_EQ(WrapLineCount("aaaaaaaaa", 10), 1);
  EXPECT_EQ(WrapLineCount("", 10), 1);
  EXPECT_EQ(WrapLineCount("漢字漢字漢", 10), 2);

  inputModel in;
  in.SetWidth(14);  // text width 10
  std::string lines;
  // Fifteen lines are set, but the height is capped at 10 rows; Reset brings it back to 1.
  for (int i = 0; i < 15; ++i) lines += "line\n";
  in.SetValue(lines);
  EXPECT_EQ(in.Height(), 10);
  in.Reset();
  EXPECT_EQ(in.Height(), 1);

  // A single line that wraps: Up moves within it, no history.
  in.AddHistory("old");
  in.SetValue("aaaaaaaaaa bbbbbbbbbb");
  EXPECT_EQ(in.Height(), WrapLineCount("aaaaaaaaaa bbbbbbbbbb", 10));
  EXPECT_GE(in.Height(), 2);
  in.Update(term::ParseKey("up"));
  EXPECT_FALSE(in.IsNavigatingHistory());
  EXPECT_EQ(in.Raw(), "aaaaaaaaaa bbbbbbbbbb");
  // Alt+Enter never submits; plain Enter does.
  EXPECT_FALSE(in.Update(term::ParseKey("alt+enter")).submitted);
  EXPECT_TRUE(in.Update(term::ParseKey("enter")).submitted);
}

TEST(SlashTest, UnknownCommandClearAndCompress) {
  // Each language pass checks the localized texts of three commands: an unknown command, /clear
  // and /compress.
  for (std::string lang : {"en", "ru"}) {
    SCOPED_TRACE(lang);
    Harness h({.lang = lang});
    h.drv->Submit("/foo bar");
    // Two raw outputs: the echo first, then the unknown-command error wrapped in the error colour
    // codes.
    ASSERT_EQ(h.drv->raw().size(), 2u);
    EXPECT_EQ(h.drv->raw()[1], "\x1b[38;5;131m  " +
                                   std::string(lang == "en" ? "unknown command: /foo (/help for list)"
                                                            : "неизвестная команда: /foo (/help для списка)") +
                                   "\x1b[0m");
    h.drv->TakePrinted();

    h.mem->Append({provider::kRoleUser, "hi"});
    h.drv->Command("/clear");
    std::vector<std::string> p = h.drv->TakePrinted();
    ASSERT_EQ(p.size(), 2u);
    std::string text = lang == "en" ? " history cleared " : " история очищена ";
    // /clear prints a rule 42 columns wide with the localized text set between rule characters,
    // and it empties the memory.
    EXPECT_EQ(term::StringWidth(p[1]), 42) << p[1];
    EXPECT_NE(p[1].find("─" + text + "─"), std::string::npos) << p[1];
    EXPECT_TRUE(h.mem->Messages().empty());

    // With four messages, /compress shows the running state and a localized spinner message until
    // it is drained. It then reports the count before and after, 4 -> 3 here.
    for (int i = 0; i < 4; ++i) h.mem->Append({provider::kRoleUser, "m" + std::to_string(i)});
    h.drv->Command("/compress");
    EXPECT_EQ(h.m->state(), stateRunning);
    EXPECT_EQ(h.m->spinner().message(), lang == "en" ? "compressing history..." : "сжатие истории...");
    h.drv->Drain();
    EXPECT_EQ(h.m->state(), stateInput);
    EXPECT_EQ(h.drv->TakePrinted().back(), lang == "en" ? "  history compressed: 4 -> 3 messages"
                                                        : "  история сжата: 4 -> 3 сообщений");
    // When summarizing fails, the error text is printed as the last line.
    h.mem->summarize_error = Error("model unavailable");
    h.drv->Command("/compress");
    h.drv->Drain();
    EXPECT_EQ(h.drv->TakePrinted().back(), "  error: model unavailable");
  }
}

TEST(SlashTest, OutputLevelsAndStatus) {
  Harness h;
  struct Case {
    command::MsgLevel level;
    std::string raw;  // "" for nothing printed
  };
  const Case cases[] = {
      {command::LevelInfo, "  text"},
      {command::LevelWarn, "\x1b[38;5;179m  text\x1b[0m"},
      {command::LevelError, "\x1b[38;5;131m  text\x1b[0m"},
      {command::LevelDebug, ""},
  };
  // Info prints as it is, warn and error are wrapped in their own colour codes, and debug prints
  // nothing unless debug is on.
  for (const auto& c : cases) {
    h.drv->TakePrinted();
    h.drv->Apply(command::OutputMsg{"  text", c.level});
    EXPECT_EQ(h.drv->raw(), c.raw.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.raw});
  }
  // With debug on, debug lines get their own colour and /help lists /dump; without it, /dump is
  // missing from /help.
  Harness dbg({.debug = true});
  dbg.drv->Apply(command::OutputMsg{"  text", command::LevelDebug});
  EXPECT_EQ(dbg.drv->raw(), std::vector<std::string>{"\x1b[38;5;133m  text\x1b[0m"});
  dbg.drv->Command("/help");
  EXPECT_NE(dbg.drv->printed().back().find("/dump"), std::string::npos);
  h.drv->Command("/help");
  EXPECT_EQ(h.drv->printed().back().find("/dump"), std::string::npos);
  // /q quits just as the quit hint's /exit does.
  h.drv->Command("/q");
  EXPECT_TRUE(h.drv->quit());
}

TEST(McpRequestTest, PlainWordsPickServersAndAction) {
  // This is the error expected when starting a configured server fails, since its command path
  // does not exist.
  auto failed = [](const std::string& name) {
    return "  error: connect: exec: \"/nonexistent/" + name + "\": no such file or directory";
  };
  struct Case {
    std::string text;
    std::vector<std::string> want;  // printed after the echo; empty: it went to the agent
  };
  // A connect or disconnect word plus a configured server name is handled locally, and nothing
  // reaches the agent. "connectgithub", a server name the manager does not know, or no action word
  // send the text to the agent. Trailing words after a handled request are not sent either.
  const Case cases[] = {
      {"connect github", {failed("GitHub")}},
      {"connectgithub", {}},
      {"подключи гитхаб", {}},
      {"please disconnect github", {"  error: server \"GitHub\" not connected"}},
      {"включи github и fs", {failed("GitHub"), failed("fs")}},  // in the manager's order
      {"fix the offset bug", {}},
      {"выключи offset", {"  error: server \"fs\" not connected"}},  // "fs" inside a longer word
      {"connect github and list my issues", {failed("GitHub")}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Harness h({.servers = {"GitHub", "fs"}});
    h.script().SetFallback(testing::TextReply("agent"));
    h.drv->Submit(c.text);
    h.drv->Drain();
    std::vector<std::string> p = h.drv->TakePrinted();
    ASSERT_FALSE(p.empty());
    // Drops the echo of the submitted text, leaving only what the request printed.
    p.erase(p.begin());
    if (c.want.empty()) {
      EXPECT_EQ(h.script().CallCount(), 1u);
      continue;
    }
    EXPECT_EQ(h.script().CallCount(), 0u);
    EXPECT_EQ(p, c.want);
  }
  // With no servers configured, the same words go to the agent.
  Harness none;
  none.script().SetFallback(testing::TextReply("agent"));
  none.drv->Submit("connect github");
  none.drv->Drain();
  EXPECT_EQ(none.script().CallCount(), 1u);
}

TEST(ViewTest, LiveAreaByState) {
  // Width 0 draws no rule, so the prompt is the first row. Otherwise the rule is max(20, width-4)
  // long: 10 -> 20, 30 -> 26, 100 -> 96. The renderer width is max(40, width-6): 10 -> 40, 30 ->
  // 40, 100 -> 94.
  for (int width : {0, 10, 30, 100}) {
    Harness h({.width = width});
    std::vector<std::string> rows = test::Lines(h.View());
    if (width == 0) {
      EXPECT_TRUE(rows[0].starts_with("  > ")) << rows[0];
    } else {
      int n = std::max(20, width - 4);
      std::string rule;
      for (int i = 0; i < n; ++i) rule += "─";
      EXPECT_EQ(rows[0], "  " + rule) << width;
      EXPECT_EQ(h.m->renderer().width(), std::max(40, width - 6));
    }
    // The status line is third from last, and the view always ends with a blank row.
    EXPECT_EQ(rows[rows.size() - 3], "  model: openai/gpt-oss-20b  ·  ctx: 0%  ·  /help");
    EXPECT_EQ(rows.back(), "");
  }
  // While a blocked run has its tasks dropped, the live area is just the spinner line with 0s
  // elapsed.
  Harness h;
  h.script().SetFallback(testing::ScriptedReply{.BlockUntilDone = true});
  h.drv->Submit("go");
  h.drv->DropTasks();
  EXPECT_EQ(h.View(), "  ⣾  thinking... 0s\n");
}

}  // namespace
}  // namespace navri::tui
