/*
 * Checks the default slash commands that RegisterDefaults puts into a Registry. Commands are found
 * by exact name or alias, or by prefix, and run against a Context built on an in-memory history
 * and a provider that can list models. Some cases add MCP servers, a SQLite session store or
 * persistent memory. Look runs the tasks of the returned term::Cmd and collects their texts,
 * levels and flags into an Outcome. Most cases run in English and Russian by switching the locale.
 * The formatting helpers for token counts and truncation are checked at the end.
 */
#include <gtest/gtest.h>

#include "store/sqlite.h"

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "base/text.h"
#include "locale/locale.h"
#include "support/memory_double.h"
#include "support/scripted_provider.h"
#include "support/temp_dir.h"
#include "tui/command/command.h"

namespace navri::tui::command {
namespace {

// A provider that also lists models, or fails to.
class ListingProvider : public testing::ScriptedProvider, public provider::ModelLister {
 public:
  // One ModelInfo per id, in this order, when listing succeeds.
  std::vector<std::string> ids;
  // When set, ListModels fails with this error and returns no ids.
  Error err;
  // Counts every ListModels call, failing ones included.
  int listings = 0;
  Result<std::vector<provider::ModelInfo>> ListModels(const navri::Context&) override {
    ++listings;
    if (err) return Fail(err);
    std::vector<provider::ModelInfo> out;
    for (const auto& id : ids) out.push_back({id});
    return out;
  }
};

// What a command's result says: its output lines and side messages.
struct Outcome {
  // One entry per OutputMsg, matched index for index with levels.
  std::vector<std::string> texts;
  std::vector<MsgLevel> levels;
  // The message flags are set when any task produced that message. none means the command returned
  // an empty Cmd, and quits is read from the Cmd itself rather than from a task.
  bool status = false, cleared = false, compress = false, quits = false, none = false;
  std::string resume;  // the id a ResumeMsg asked for

  // Gives the single output, or a count such as "<2 outputs>", so a mismatch fails readably
  // instead of indexing past the end.
  std::string Text() const { return texts.size() == 1 ? texts[0] : "<" + std::to_string(texts.size()) + " outputs>"; }
};

// Runs each task synchronously and in order, and records what its message was. Message kinds not
// listed here leave no trace.
Outcome Look(const term::Cmd& c) {
  Outcome o;
  o.none = !c;
  o.quits = c.Quits();
  for (const term::Cmd& t : c.Tasks()) {
    term::Msg m = t.Run();
    if (const auto* out = m.As<OutputMsg>()) {
      o.texts.push_back(out->Text);
      o.levels.push_back(out->Level);
    }
    o.status |= m.Is<UpdateStatusMsg>();
    o.cleared |= m.Is<ClearMsg>();
    o.compress |= m.Is<CompressStartMsg>();
    if (const auto* r = m.As<ResumeMsg>()) o.resume = r->ID;
  }
  return o;
}

class CommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Expected texts default to English; cases that check Russian switch the locale themselves.
    locale::Set("en");
    mem_ = std::make_shared<testing::MemoryDouble>();
    prov_ = std::make_shared<ListingProvider>();
    // No factory: the model is shown but cannot be switched.
    ctx_.Model = std::make_shared<bootstrap::ActiveModel>("openai/gpt-oss-20b", prov_);
    ctx_.Registry = std::make_shared<tool::Registry>();
    // History reads and writes go through the memory double, so what a case appends is what clear,
    // compress and dump see.
    ctx_.GetMessages = [this] { return mem_->Messages(); };
    ctx_.SetMessages = [this](std::vector<provider::Message> m) { mem_->SetMessages(std::move(m)); };
    ctx_.ContextSize = 8192;
    // Registered with debug on, so reg_ includes dump. The help case builds its own registries for
    // both settings.
    RegisterDefaults(reg_, true);
  }
  void TearDown() override { locale::Set("ru"); }

  // A missing command is an expectation failure and yields an empty Outcome, so the assertions
  // that follow fail instead of crashing.
  Outcome Exec(const std::string& name, const std::string& args = "") {
    CommandPtr c = reg_.Get(name);
    EXPECT_TRUE(c) << name;
    return c ? Look(c->Execute(args, ctx_)) : Outcome{};
  }

  // Each server's command lies under /nonexistent, so none can start. A new manager replaces any
  // earlier one, and the context points at it.
  void UseServers(std::vector<std::string> names) {
    mcp::Config cfg;
    for (auto& n : names) cfg.MCPServers[n] = mcp::ServerConfig{.Command = "/nonexistent/" + n};
    mgr_ = mcp::NewManager(std::move(cfg), log::Discard());
    ctx_.MCPMgr = mgr_.get();
  }

  Registry reg_;
  Context ctx_;
  std::shared_ptr<testing::MemoryDouble> mem_;
  std::shared_ptr<ListingProvider> prov_;
  std::unique_ptr<mcp::Manager> mgr_;
};

TEST_F(CommandsTest, PrefixMatchingWalksNamesThenAliases) {
  struct Case {
    std::string prefix;
    std::vector<std::string> want;
  };
  // Results keep registration order. A command appears once even when its name and an alias both
  // match, and prefix matching ignores case, unlike Get.
  const Case cases[] = {
      {"mo", {"model", "models"}},
      {"M", {"model", "models", "memory"}},
      {"q", {"exit"}},   // through its alias
      {"me", {"memory"}},
      {"h", {"help"}},   // name and alias match once
      {"x", {}},
      {"", {"model", "models", "connect", "disconnect", "connections", "clear", "sessions", "resume", "compress",
            "usage", "dump", "memory", "help", "exit"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> got;
    for (const auto& cmd : reg_.Match(c.prefix)) got.push_back(cmd->Name());
    EXPECT_EQ(got, c.want) << c.prefix;
  }
  // Get resolves aliases but compares exactly, as the null result for "Model" shows.
  EXPECT_EQ(reg_.Get("q")->Name(), "exit");
  EXPECT_EQ(reg_.Get("mem")->Name(), "memory");
  EXPECT_EQ(reg_.Get("Model"), nullptr);  // look-up is exact
}

// Every command's text in both interface languages.
TEST_F(CommandsTest, OutputsInBothLanguages) {
  // Two servers are configured but none is connected. So connect without an argument lists both,
  // and disconnect alpha fails.
  UseServers({"alpha", "beta"});
  // dump prints only when the context's Debug flag is on; see the end of the dump case.
  ctx_.Debug = true;
  // One message in history makes compress start a compression instead of reporting an empty
  // history.
  mem_->Append({provider::kRoleUser, "hi"});
  struct Case {
    std::string name, args;
    std::string en, ru;
    MsgLevel level;
  };
  // An empty expected text means no output line at all. Error wording and alias lists that are not
  // translated match in both languages.
  const Case cases[] = {
      {"model", "", "  model: openai/gpt-oss-20b  (profile: gpt-oss)", "  модель: openai/gpt-oss-20b  (профиль: gpt-oss)",
       LevelInfo},
      {"model", "qwen3-8b", "  model switching not supported", "  переключение модели не поддерживается", LevelError},
      {"connect", "", "    alpha\n    beta", "    alpha\n    beta", LevelInfo},
      {"connections", "", "  MCP servers:\n    alpha\n    beta", "  MCP-серверы:\n    alpha\n    beta", LevelInfo},
      {"disconnect", "", "  usage: /disconnect <name>", "  использование: /disconnect <имя>", LevelError},
      {"disconnect", "alpha", "  error: server \"alpha\" not connected", "  error: server \"alpha\" not connected",
       LevelError},
      {"compress", "", "", "", LevelInfo},  // starts the compression instead
      {"memory", "", "  persistent store not available", "  persistent store not available", LevelError},
      {"help", "q", "  /exit -- Exit (aliases: /quit, /q)", "  /exit -- Выход (aliases: /quit, /q)", LevelInfo},
      {"help", "mem", "  /memory -- View/clear persistent memory (aliases: /mem)",
       "  /memory -- Просмотр/очистка персистентной памяти (aliases: /mem)", LevelInfo},
      {"help", "models", "  /models -- List available models", "  /models -- Список доступных моделей", LevelInfo},
      {"help", "nope", "  unknown command: /nope", "  неизвестная команда: /nope", LevelError},
      {"models", "", "  no available models", "  нет доступных моделей", LevelInfo},
  };
  for (std::string lang : {"en", "ru"}) {
    locale::Set(lang);
    for (const auto& c : cases) {
      Outcome o = Exec(c.name, c.args);
      std::string want = lang == "en" ? c.en : c.ru;
      std::string what = lang + " /" + c.name + " " + c.args;
      if (want.empty()) {
        EXPECT_TRUE(o.texts.empty()) << what;
        continue;
      }
      ASSERT_EQ(o.texts.size(), 1u) << what;
      EXPECT_EQ(o.texts[0], want) << what;
      EXPECT_EQ(o.levels[0], c.level) << what;
    }
  }

  // Emptied history: the rule is printed, and there is nothing to compress.
  Outcome cleared = Exec("clear");
  // The clear flag comes from a ClearMsg task, and the history double must also be emptied.
  EXPECT_TRUE(cleared.cleared);
  EXPECT_TRUE(mem_->Messages().empty());
  for (std::string lang : {"en", "ru"}) {
    locale::Set(lang);
    EXPECT_EQ(Exec("compress").Text(), lang == "en" ? "  history is empty" : "  история пуста");
    EXPECT_EQ(Exec("dump").Text(), lang == "en" ? "  history is empty" : "  история пуста");
  }
  // With no servers configured, connect and connections give the same notice.
  UseServers({});
  for (std::string lang : {"en", "ru"}) {
    locale::Set(lang);
    std::string want = lang == "en" ? "  no configured MCP servers" : "  нет сконфигурированных MCP-серверов";
    EXPECT_EQ(Exec("connect").Text(), want);
    EXPECT_EQ(Exec("connections").Text(), want);
  }
  // exit quits through the Cmd itself rather than through a task message.
  EXPECT_TRUE(Exec("exit").quits);
}

TEST_F(CommandsTest, CompressStartsOnlyWithHistory) {
  mem_->Append({provider::kRoleUser, "hi"});
  // With history present, compress emits CompressStartMsg rather than text.
  EXPECT_TRUE(Exec("compress").compress);
}

// /sessions lists this folder's saved conversations, newest first; /resume
// asks the application to switch.
TEST_F(CommandsTest, SessionsAndResume) {
  // Without a session store, sessions explains that nothing is saved, and resume gives a single
  // error line.
  EXPECT_EQ(Exec("sessions").Text(), "  Conversations are not saved (session-store none)");
  EXPECT_EQ(Exec("resume", "abcd").levels, std::vector<MsgLevel>{LevelError});

  testing::TempDir dir;
  // A real SQLite file in a temporary folder.
  auto db = store::OpenSQLite(ctx_.Ctx, {.path = dir.Path("s.db")});
  ASSERT_TRUE(db) << db.error().Message();
  ctx_.Sessions = std::move(*db);
  ctx_.Project = "/p";
  EXPECT_EQ(Exec("sessions").Text(), "  No saved conversations in this folder");
  // Three sessions, one of them in another project. Each listing line shows the first eight
  // characters of the id and only the first line of the first request.
  for (auto [id, project, request] : {std::tuple{"aaaa1111-x", "/p", "older one"}, {"bbbb2222-y", "/q", "elsewhere"},
                                      {"cccc3333-z", "/p", "newer one\nsecond line"}}) {
    ASSERT_TRUE(ctx_.Sessions->Create(ctx_.Ctx, {.ID = id, .Model = "m1", .Project = project}));
    provider::Message m{.Role = provider::kRoleUser, .Content = request};
    ASSERT_TRUE(ctx_.Sessions->Append(ctx_.Ctx, id, std::span(&m, 1)));
  }
  std::string listed = Exec("sessions").Text();
  std::vector<std::string> lines;
  for (auto l : text::Split(listed, "\n")) lines.emplace_back(l);
  std::sort(lines.begin(), lines.end());  // saved within the same instant
  // Only the two sessions under "/p" are listed; the one under "/q" is left out.
  ASSERT_EQ(lines.size(), 2u) << listed;
  EXPECT_TRUE(lines[0].starts_with("  aaaa1111  older one  · just now · m1 · 1 message, ")) << lines[0];
  EXPECT_TRUE(lines[1].starts_with("  cccc3333  newer one  · just now · m1 · 1 message, ")) << lines[1];

  // The argument is trimmed and sent unchanged in a ResumeMsg; matching it to a session is left to
  // the receiver.
  EXPECT_EQ(Exec("resume", " cccc ").resume, "cccc");
  // Without an argument, no ResumeMsg is sent and a single error line appears.
  Outcome bare = Exec("resume");
  EXPECT_EQ(bare.resume, "");
  EXPECT_EQ(bare.levels, std::vector<MsgLevel>{LevelError});
}

TEST_F(CommandsTest, HelpListsRegisteredCommandsWithPaddedNames) {
  // The help text is one header line plus one line per registered command, so the debug registry's
  // one extra command gives 15 lines instead of 14.
  for (bool debug : {false, true}) {
    Registry r;
    RegisterDefaults(r, debug);
    for (std::string lang : {"en", "ru"}) {
      locale::Set(lang);
      Outcome o = Look(r.Get("help")->Execute("", ctx_));
      ASSERT_EQ(o.texts.size(), 1u);
      std::vector<std::string> lines;
      for (auto l : text::Split(o.texts[0], "\n")) lines.emplace_back(l);
      ASSERT_EQ(lines.size(), debug ? 15u : 14u);
      EXPECT_EQ(lines[0], lang == "en" ? "  Commands:" : "  Команды:");
      // Names are padded to a fixed column so that the descriptions line up.
      EXPECT_EQ(lines[1], lang == "en" ? "  /model             Show/switch model" : "  /model             Показать/сменить модель");
      EXPECT_EQ(lines.back(), lang == "en" ? "  /exit              Exit" : "  /exit              Выход");
    }
  }
}

TEST_F(CommandsTest, ModelSwitchBuildsProviderAndTellsEveryone) {
  std::vector<std::string> built, switched;
  auto fresh = std::make_shared<testing::ScriptedProvider>();
  // This ActiveModel has a factory, so switching works. The factory records each requested name
  // and returns the fresh provider.
  ctx_.Model = std::make_shared<bootstrap::ActiveModel>("openai/gpt-oss-20b", prov_, [&](const std::string& n) {
    built.push_back(n);
    return fresh;
  });
  ctx_.Model->AddOnSwitch([&](const std::string& n, const model::ModelPtr&) { switched.push_back(n); });
  // Surrounding spaces are trimmed before the name reaches the factory. The profile then follows
  // the new name, here qwen3.
  Outcome o = Exec("model", "  qwen3-8b ");
  EXPECT_EQ(o.Text(), "  model: openai/gpt-oss-20b -> qwen3-8b  (profile: qwen3)");
  EXPECT_TRUE(o.status);
  EXPECT_EQ(ctx_.Model->Name(), "qwen3-8b");
  EXPECT_EQ(built, std::vector<std::string>{"qwen3-8b"});
  EXPECT_EQ(switched, std::vector<std::string>{"qwen3-8b"});
  EXPECT_EQ(ctx_.Model->Client(), fresh);
  // After the switch, /model without an argument reports the new name and profile.
  EXPECT_EQ(Exec("model").Text(), "  model: qwen3-8b  (profile: qwen3)");
}

TEST_F(CommandsTest, ModelsListsChatModelsAndMarksTheExactCurrentOne) {
  // The embedding model is dropped from the list. Ids that differ only in case are both kept, and
  // only the exact match to the current name gets the star.
  prov_->ids = {"openai/gpt-oss-20b", "text-embedding-3-small", "OpenAI/GPT-OSS-20B", "qwen3-8b"};
  EXPECT_EQ(Exec("models").Text(),
            "  openai/gpt-oss-20b  (gpt-oss) *\n  OpenAI/GPT-OSS-20B  (gpt-oss)\n  qwen3-8b  (qwen3)");

  // A listing error is shown verbatim as a single error-level line.
  prov_->err = Error("list models: connection refused");
  Outcome failed = Exec("models");
  EXPECT_EQ(failed.Text(), "  list models: connection refused");
  EXPECT_EQ(failed.levels[0], LevelError);

  // A plain ScriptedProvider does not implement ModelLister, so models reports that listing is
  // unsupported.
  ctx_.Model = std::make_shared<bootstrap::ActiveModel>("m", std::make_shared<testing::ScriptedProvider>());  // no listing
  for (std::string lang : {"en", "ru"}) {
    locale::Set(lang);
    EXPECT_EQ(Exec("models").Text(), lang == "en" ? "  provider does not support model listing"
                                                  : "  провайдер не поддерживает получение списка моделей");
  }
}

TEST_F(CommandsTest, CompletionOffersMatchingNames) {
  // Completion matches prefixes without regard to case, drops the embedding model and keeps the
  // provider's order. So "qw" gives Qwen3-8b and qwen2.5, but not qwen3-embedding.
  prov_->ids = {"Qwen3-8b", "qwen3-embedding", "gpt-oss", "qwen2.5"};
  auto* model = dynamic_cast<Completer*>(reg_.Get("model").get());
  ASSERT_NE(model, nullptr);
  EXPECT_EQ(model->Complete("qw", ctx_), (std::vector<std::string>{"Qwen3-8b", "qwen2.5"}));
  EXPECT_EQ(model->Complete("", ctx_), (std::vector<std::string>{"Qwen3-8b", "gpt-oss", "qwen2.5"}));
  // A failed listing yields no suggestions rather than an error.
  prov_->err = Error("down");
  EXPECT_TRUE(model->Complete("q", ctx_).empty());

  // connect completes from the configured server names, again ignoring case. disconnect offers
  // only connected servers, which here is none.
  UseServers({"Alpha", "beta", "albatross"});
  auto* connect = dynamic_cast<Completer*>(reg_.Get("connect").get());
  auto* disconnect = dynamic_cast<Completer*>(reg_.Get("disconnect").get());
  ASSERT_NE(connect, nullptr);
  ASSERT_NE(disconnect, nullptr);
  EXPECT_EQ(connect->Complete("al", ctx_), (std::vector<std::string>{"Alpha", "albatross"}));
  EXPECT_TRUE(disconnect->Complete("", ctx_).empty());  // nothing connected
  // models takes no argument and so is not a Completer.
  EXPECT_EQ(dynamic_cast<Completer*>(reg_.Get("models").get()), nullptr);
}

TEST_F(CommandsTest, DumpSummarisesTheLastFiveMessages) {
  // dump counts tokens with a real tokenizer; failing to build it ends the case here.
  auto tok = tokenizer::New("o200k_base");
  ASSERT_TRUE(tok);
  ctx_.Tok = &*tok;
  ctx_.Debug = true;
  std::string long_text(200, 'x');
  mem_->Append({provider::kRoleSystem, "sys"});
  mem_->Append({provider::kRoleUser, "first\nline"});
  // An assistant turn with no text is summarised by the number and names of its tool calls.
  mem_->Append({provider::kRoleAssistant, "", "", {{"c1", "read", "{}"}, {"c2", "list", "{}"}}});
  Outcome three = Exec("dump");
  ASSERT_EQ(three.texts.size(), 1u);
  // Content spread over several lines is flattened to one, so "first\nline" reads "first line".
  EXPECT_NE(three.texts[0].find("  last 3 messages:\n    [system] sys\n    [user] first line\n"
                                "    [assistant] (2 tool calls: read, list)"),
            std::string::npos)
      << three.texts[0];

  // Tool results are shown as a token count: "one two three" is 3 tokens under o200k_base, as the
  // assertion below expects.
  mem_->Append({provider::kRoleTool, "one two three", "", {}, "c1"});
  mem_->Append({provider::kRoleTool, "x", "", {}, "c2"});
  mem_->Append({provider::kRoleUser, long_text});
  mem_->Append({provider::kRoleAssistant, "ok"});
  mem_->Append({provider::kRoleUser, "bye"});
  // With eight messages, the output is four header lines (title, counts by role, token usage, the
  // "last 5" heading) followed by one line for each of the last five messages.
  for (std::string lang : {"en", "ru"}) {
    locale::Set(lang);
    Outcome eight = Exec("dump");
    ASSERT_EQ(eight.texts.size(), 1u);
    std::vector<std::string> lines;
    for (auto l : text::Split(eight.texts[0], "\n")) lines.emplace_back(l);
    ASSERT_EQ(lines.size(), 9u) << eight.texts[0];
    if (lang == "en") {
      EXPECT_EQ(lines[0], "  --- context dump ---");
      EXPECT_EQ(lines[1], "  messages: 8 (system: 1, user: 3, assistant: 2, tool: 2)");
      EXPECT_EQ(lines[3], "  last 5 messages:");
    } else {
      EXPECT_EQ(lines[0], "  --- дамп контекста ---");
      EXPECT_EQ(lines[1], "  сообщения: 8 (system: 1, user: 3, assistant: 2, tool: 2)");
    }
    // The context size of 8192 formats as 8.2k, and the share in use here rounds to 0%.
    EXPECT_TRUE(lines[2].ends_with(" / 8.2k (0%)")) << lines[2];
    EXPECT_EQ(lines[4], "    [tool] 3 tokens");
    // The 200-character message is cut to 80 characters with "..." appended.
    EXPECT_EQ(lines[6], "    [user] " + std::string(80, 'x') + "...");
    EXPECT_EQ(lines[8], "    [user] bye");
  }

  ctx_.Debug = false;
  // With Debug off, dump returns an empty Cmd.
  EXPECT_TRUE(Exec("dump").none);
}

TEST_F(CommandsTest, MemoryListsAndClearsOnlyOnExactArgument) {
  testing::TempDir dir;
  auto store = memory::persistent::NewStore(dir.Path("memory.json"));
  ASSERT_TRUE(store);
  ctx_.PersistStore = *store;
  for (std::string lang : {"en", "ru"}) {
    locale::Set(lang);
    EXPECT_EQ(Exec("memory").Text(), lang == "en" ? "  Persistent memory is empty." : "  Персистентная память пуста.");
  }
  ASSERT_TRUE((*store)->Add({.Content = "uses tabs", .Category = "convention"}));
  ASSERT_TRUE((*store)->Add({.Content = "likes Go", .Category = "preference"}));
  const std::string en = "  Saved facts (2):\n  [convention] uses tabs\n  [preference] likes Go";
  // The locale is still Russian from the last pass of the loop above.
  EXPECT_EQ(Exec("memory").Text(), "  Сохранённые факты (2):\n  [convention] uses tabs\n  [preference] likes Go");
  locale::Set("en");
  // Only the exact lowercase word clears the memory; "Clear" just lists the facts again.
  EXPECT_EQ(Exec("memory", "Clear").Text(), en);
  // Surrounding spaces are trimmed, and the alias mem reaches the same command.
  EXPECT_EQ(Exec("mem", " clear ").Text(), "  Persistent memory cleared.");
  EXPECT_EQ((*store)->Len(), 0u);
}

// The project's AGENTS.md files come first, with or without a persistent store.
TEST_F(CommandsTest, MemoryShowsTheProjectInstructionFiles) {
  // Instruction file entries are printed exactly as given, suffix included.
  ctx_.InstructionFiles = {"/repo/AGENTS.md", "/repo/pkg/AGENTS.md (cut)"};
  const std::string files = "  AGENTS.md: /repo/AGENTS.md\n  AGENTS.md: /repo/pkg/AGENTS.md (cut)";
  EXPECT_EQ(Exec("memory").Text(), files);
  testing::TempDir dir;
  auto store = memory::persistent::NewStore(dir.Path("memory.json"));
  ASSERT_TRUE(store);
  ctx_.PersistStore = *store;
  // With a store, its summary follows the instruction files on the next line.
  EXPECT_EQ(Exec("memory").Text(), files + "\n  Persistent memory is empty.");
  ASSERT_TRUE((*store)->Add({.Content = "uses tabs", .Category = "convention"}));
  EXPECT_EQ(Exec("memory").Text(), files + "\n  Saved facts (1):\n  [convention] uses tabs");
}

TEST(FormatTest, TokenCountsAndCuts) {
  // Counts below 1000 print as plain integers. From 1000 on they are shown in thousands with one
  // decimal, so 32768 gives 32.8k.
  EXPECT_EQ(FormatTokenCount(999), "999");
  EXPECT_EQ(FormatTokenCount(1000), "1.0k");
  EXPECT_EQ(FormatTokenCount(32768), "32.8k");
  // Newlines become spaces. The limit counts characters, not bytes, so six Cyrillic letters are
  // cut to three plus "...", while text exactly at the limit is left as it is.
  EXPECT_EQ(TruncateStr("a\nb", 80), "a b");
  EXPECT_EQ(TruncateStr("привет", 3), "при...");
  EXPECT_EQ(TruncateStr("abc", 3), "abc");
}

}  // namespace
}  // namespace navri::tui::command
