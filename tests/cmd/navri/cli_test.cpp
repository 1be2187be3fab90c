/*
 * Tests the navri command line in two ways. CliTest calls Execute in-process with chat and serve
 * actions that only record which one ran and the settings it got, so parsing, environment
 * variables, defaults, ranges and error messages can be checked without starting either.
 * SettingText turns any option's field into text, so table-driven tests can compare every option
 * the same way. The fixture unsets every option's environment variable around each test and points
 * HOME at an empty temporary directory. BinaryTest runs the built program in a terminal session to
 * check what it reports on standard error.
 */
#include "cmd/navri/cli.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/dirs.h"
#include "base/subprocess.h"
#include "base/text.h"
#include "locale/locale.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "support/tmux.h"

namespace navri::cmd {
namespace {

using namespace std::chrono_literals;

// The value an option left in the settings record, as text; fails the test
// for an option that reaches no field.
std::string SettingText(const config::Config& c, std::string_view option) {
  // Each field is compared as text, so integers, durations and switches are converted the same way
  // for every table that names an option.
  auto num = [](int64_t n) { return std::to_string(n); };
  auto dur = [](Duration d) { return text::FormatDuration(d); };
  auto flag = [](bool b) { return std::string(b ? "true" : "false"); };
  // An unset header option gives "" like an empty one; pairs come out in key order because
  // std::map is sorted, so {"B":"2","A":"1"} gives "A:1,B:2".
  auto headers = [](const std::optional<std::map<std::string, std::string>>& h) {
    std::vector<std::string> pairs;
    for (const auto& [k, v] : h.value_or(std::map<std::string, std::string>{})) pairs.push_back(k + ":" + v);
    return text::Join(pairs, ",");
  };
  // std::less<> allows lookup by string_view below without building a std::string. Every entry of
  // Flags() needs a row here, or EachOptionReadsItsVariable fails for it.
  const std::map<std::string, std::string, std::less<>> fields = {
      {"http-addr", c.HTTP.Addr},
      {"shutdown-timeout", dur(c.ShutdownTimeout)},
      {"llm-base-url", c.LLM.BaseURL},
      {"llm-model", c.LLM.Model},
      {"llm-api-key", c.LLM.APIKey},
      {"context-size", num(c.LLM.ContextSize)},
      {"provider", c.LLM.Provider},
      {"embedding-provider", c.LLM.EmbeddingProvider},
      {"embedding-model", c.LLM.EmbeddingModel},
      {"embedding-base-url", c.LLM.EmbeddingBaseURL},
      {"embedding-dim", num(c.LLM.EmbeddingDim)},
      {"max-iterations", num(c.Agent.MaxIterations)},
      {"safety-margin", num(c.Agent.SafetyMarginPct)},
      {"no-emoji-filter", flag(c.Chat.NoEmojiFilter)},
      {"no-artifact-filter", flag(c.Chat.NoArtifactFilter)},
      {"lang", c.Chat.Lang},
      {"debug", flag(c.Chat.Debug)},
      {"extra-headers", headers(c.LLM.ExtraHeaders)},
      {"api-token", c.HTTP.APIToken},
      {"mcp-timeout", dur(c.MCPTimeout)},
      {"prompt-layout", c.LLM.PromptLayout},
      {"task-routing", c.Agent.TaskRouting},
      {"idle-timeout", dur(c.HTTP.IdleTimeout)},
      {"max-connections", num(c.HTTP.MaxConnections)},
      {"max-runs", num(c.HTTP.MaxRuns)},
      {"log-format", c.LogFormat},
      {"session-store", c.SessionStore},
      {"sandbox", c.Sandbox},
      {"sandbox-network", c.SandboxNetwork},
  };
  auto it = fields.find(option);
  if (it == fields.end()) {
    // ADD_FAILURE records the failure but lets the caller go on; the empty text then also fails
    // the caller's comparison.
    ADD_FAILURE() << "--" << option << " reaches no setting";
    return "";
  }
  return it->second;
}

// Runs Execute with actions that record what they were given.
class CliTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Clears the variable of every option so values in the machine's environment cannot change
    // what a test sees.
    for (const auto& f : Flags()) unsetenv(f.env.c_str());
  }
  // Clearing again after the test keeps variables a test set, and did not unset on an early
  // ASSERT, out of the next test.
  void TearDown() override { SetUp(); }

  // No settings file of the machine's user reaches the options.
  testing::TempDir home_;
  // Members are built in declaration order, so home_ exists before its path is read here; HOME
  // goes back to its old value when the fixture is destroyed.
  testing::ScopedEnv home_env_{{{"HOME", home_.path()}}};

  struct Outcome {
    // Left empty when parsing fails before any action runs;
    // BadCommandLinesFailWithoutRunningAnAction relies on this.
    std::string action;  // "chat", "serve" or "" when none ran
    config::Config settings;
    Result<void> result;
  };

  // The recording lambdas hold o by reference, so they are valid only while Execute runs inside
  // this call. Chat is passed first and serve second, in the order Actions takes them.
  static Outcome Exec(std::vector<std::string> args) {
    Outcome o;
    auto record = [&o](std::string name) {
      return [&o, name](const Context&, const config::Config& settings, const log::Logger&) -> Result<void> {
        o.action = name;
        o.settings = settings;
        return {};
      };
    };
    // Logs go nowhere, so the outcome is judged only by the result and the recorded settings.
    o.result = Execute(Context::Background(), args, Actions{record("chat"), record("serve")}, log::Discard());
    return o;
  }
};

TEST_F(CliTest, CommandLineWinsOverEnvironmentOverDefault) {
  struct Case {
    std::optional<std::string> env;
    std::vector<std::string> args;
    std::string action, model;
  };
  // Precedence traced: with LLM_MODEL=m and "--llm-model p serve --llm-model n" the model is n,
  // because the later option wins even across the subcommand; an empty variable falls back to the
  // default like an unset one.
  const Case cases[] = {
      {std::nullopt, {}, "chat", "openai/gpt-oss-20b"},
      {"m", {}, "chat", "m"},
      {"m", {"--llm-model", "n"}, "chat", "n"},
      {"m", {"--llm-model=n"}, "chat", "n"},
      {"", {}, "chat", "openai/gpt-oss-20b"},  // an empty variable counts as unset
      {"m", {"serve"}, "serve", "m"},
      {"m", {"serve", "--llm-model", "n"}, "serve", "n"},
      {std::nullopt, {"--llm-model", "p", "serve"}, "serve", "p"},
      {"m", {"--llm-model", "p", "serve", "--llm-model", "n"}, "serve", "n"},
  };
  for (const auto& c : cases) {
    // Each case sets or unsets the variable itself, so no case depends on the one before.
    if (c.env) {
      setenv("LLM_MODEL", c.env->c_str(), 1);
    } else {
      unsetenv("LLM_MODEL");
    }
    Outcome o = Exec(c.args);
    std::string what = text::Join(c.args, " ");
    // ASSERT ends the whole test at the first failing case, since later expectations would read an
    // outcome that has no settings.
    ASSERT_TRUE(o.result) << what << ": " << o.result.error().Message();
    EXPECT_EQ(o.action, c.action) << what;
    EXPECT_EQ(o.settings.LLM.Model, c.model) << what;
  }
}

// Which conversation the chat opens with; options of the chat only.
TEST_F(CliTest, ContinueAndResume) {
  struct Case {
    std::vector<std::string> args;
    bool latest;
    std::optional<std::string> resume;
  };
  // A bare --resume gives an empty id rather than none; "--resume --lang en" shows the next option
  // is not taken as the id.
  const Case cases[] = {
      {{}, false, std::nullopt},
      {{"-c"}, true, std::nullopt},
      {{"--continue"}, true, std::nullopt},
      {{"--resume"}, false, ""},
      {{"--resume", "ab12"}, false, "ab12"},
      {{"--resume=ab12", "--lang", "en"}, false, "ab12"},
      {{"--resume", "--lang", "en"}, false, ""},
  };
  for (const auto& c : cases) {
    std::string what = text::Join(c.args, " ");
    Outcome o = Exec(c.args);
    ASSERT_TRUE(o.result) << what << ": " << o.result.error().Message();
    EXPECT_EQ(o.action, "chat") << what;
    EXPECT_EQ(o.settings.ContinueLatest, c.latest) << what;
    EXPECT_EQ(o.settings.ResumeID, c.resume) << what;
  }
  EXPECT_EQ(Exec({}).settings.SessionStore, "sqlite");
  // -c belongs to the chat only, so the serve subcommand rejects it.
  EXPECT_FALSE(Exec({"serve", "-c"}).result);
}

TEST_F(CliTest, DefaultsAndTypedValues) {
  Outcome d = Exec({});
  ASSERT_TRUE(d.result);
  EXPECT_EQ(d.settings.HTTP.Addr, "127.0.0.1:8080");
  EXPECT_EQ(d.settings.HTTP.APIToken, "");
  EXPECT_EQ(d.settings.ShutdownTimeout, 10s);
  EXPECT_EQ(d.settings.LLM.BaseURL, "http://localhost:1234/v1");
  EXPECT_EQ(d.settings.LLM.ContextSize, 32768);
  EXPECT_EQ(d.settings.LLM.Provider, "openai");
  EXPECT_EQ(d.settings.LLM.EmbeddingProvider, "none");
  // Without --lang the language comes from the locale, so the test compares with the same lookup
  // instead of a fixed value.
  EXPECT_EQ(d.settings.Chat.Lang, locale::LanguageFromEnvironment());  // without --lang, the locale's
  EXPECT_EQ(d.settings.LLM.APIKey, "");
  EXPECT_FALSE(d.settings.Chat.Debug);
  // Where navri runs is read with the options.
  EXPECT_EQ(d.settings.WorkDir, std::filesystem::current_path().string());
  EXPECT_EQ(d.settings.ProjectDir, ProjectRoot(std::filesystem::current_path().string()));
  // HOME here is the temporary directory set by the fixture.
  EXPECT_EQ(d.settings.HomeDir, std::string(getenv("HOME") != nullptr ? getenv("HOME") : ""));

  // These go through the environment while the others come on the command line;
  // SHUTDOWN_TIMEOUT=2s is overridden by --shutdown-timeout 1m30s, which gives 90s.
  setenv("MAX_ITERATIONS", "7", 1);
  setenv("NO_EMOJI_FILTER", "true", 1);
  setenv("NAVRI_LANG", "en", 1);
  setenv("SHUTDOWN_TIMEOUT", "2s", 1);
  Outcome o = Exec({"--shutdown-timeout", "1m30s", "--context-size", "65536", "--safety-margin", "20", "--debug",
                    "--no-artifact-filter=false"});
  ASSERT_TRUE(o.result) << o.result.error().Message();
  EXPECT_EQ(o.settings.ShutdownTimeout, 90s);
  EXPECT_EQ(o.settings.LLM.ContextSize, 65536);
  EXPECT_EQ(o.settings.Agent.SafetyMarginPct, 20);
  EXPECT_EQ(o.settings.Agent.MaxIterations, 7);
  EXPECT_TRUE(o.settings.Chat.Debug);
  EXPECT_TRUE(o.settings.Chat.NoEmojiFilter);
  EXPECT_FALSE(o.settings.Chat.NoArtifactFilter);
  EXPECT_EQ(o.settings.Chat.Lang, "en");
}

// Every option reads its own environment variable and reaches its setting.
TEST_F(CliTest, EachOptionReadsItsVariable) {
  for (const auto& f : Flags()) {
    // Clamping keeps the integer inside the option's accepted range: for a range of 0 to 50 it
    // gives 50, for 1 to 10000 it stays 77.
    const int64_t number = std::clamp<int64_t>(77, f.range.min, f.range.max);
    // A switch variable is given "1", which must read as true; a few text options need a value
    // their own check accepts.
    std::string value = f.type == FlagType::kDuration  ? "3m"
                        : f.type == FlagType::kInteger ? std::to_string(number)
                        : f.type == FlagType::kSwitch  ? "1"
                        : f.name == "extra-headers"    ? "X-From:env"
                        : f.name == "lang"             ? "en"
                        : f.name == "http-addr"        ? "127.0.0.9:7"
                                                       : "from-env";
    // Durations are expected as the formatted text of 3 minutes, because SettingText formats the
    // field before comparing.
    std::string want = f.type == FlagType::kDuration  ? text::FormatDuration(3min)
                       : f.type == FlagType::kInteger ? std::to_string(number)
                       : f.type == FlagType::kSwitch  ? "true"
                                                      : value;
    setenv(f.env.c_str(), value.c_str(), 1);
    // Runs serve so that options taken only by serve are accepted too.
    Outcome o = Exec({"serve"});
    // Unset before the asserts, so a failing option cannot leave its variable set for the next
    // iteration.
    unsetenv(f.env.c_str());
    ASSERT_TRUE(o.result) << f.env << ": " << o.result.error().Message();
    EXPECT_EQ(SettingText(o.settings, f.name), want) << f.env;
  }
}

TEST_F(CliTest, SettingsTakeTheServeOptions) {
  setenv("LLM_API_KEY", "k", 1);
  Outcome o = Exec({"serve", "--http-addr", "127.0.0.1:9000", "--shutdown-timeout", "250ms", "--provider", "raw",
                    "--llm-base-url", "http://h/v1", "--llm-model", "q", "--context-size", "8192", "--extra-headers",
                    " A : 1 ,B:2", "--embedding-provider", "openai", "--embedding-model", "e", "--embedding-dim", "384",
                    "--api-token", "s3cret"});
  ASSERT_TRUE(o.result) << o.result.error().Message();
  const config::Config& c = o.settings;
  EXPECT_EQ(c.HTTP.Addr, "127.0.0.1:9000");
  EXPECT_EQ(c.ShutdownTimeout, 250ms);
  EXPECT_EQ(c.LLM.Provider, "raw");
  EXPECT_EQ(c.LLM.BaseURL, "http://h/v1");
  EXPECT_EQ(c.LLM.Model, "q");
  EXPECT_EQ(c.LLM.APIKey, "k");
  EXPECT_EQ(c.LLM.ContextSize, 8192);
  EXPECT_EQ(c.LLM.ExtraHeaders, (std::map<std::string, std::string>{{"A", "1"}, {"B", "2"}}));
  EXPECT_EQ(c.LLM.EmbeddingProvider, "openai");
  EXPECT_EQ(c.LLM.EmbeddingModel, "e");
  EXPECT_EQ(c.LLM.EmbeddingBaseURL, "");  // not filled from the model server's URL
  EXPECT_EQ(c.LLM.EmbeddingDim, 384);
  EXPECT_EQ(c.HTTP.APIToken, "s3cret");
  // Without --extra-headers the optional stays empty instead of holding an empty map.
  EXPECT_FALSE(Exec({"serve"}).settings.LLM.ExtraHeaders.has_value());
}

TEST_F(CliTest, BadCommandLinesFailWithoutRunningAnAction) {
  struct Case {
    std::vector<std::string> args;
    std::string env;  // NAME=value, or empty
    std::string want;  // part of the message
  };
  // The first message is matched in full and the rest only in part; a variable with a bad value
  // names its option the same way the command line would.
  const Case cases[] = {
      {{"--no-such-option"}, "", "the following argument was not expected: --no-such-option"},
      {{"serve", "--no-such-option"}, "", "--no-such-option"},
      {{"stray"}, "", "stray"},
      {{"--context-size", "big"}, "", "--context-size"},
      {{"--context-size", "99999999999999999999"}, "", "--context-size"},
      {{"--context-size"}, "", "--context-size"},
      {{"--shutdown-timeout", "5"}, "", "--shutdown-timeout"},
      {{"serve"}, "SHUTDOWN_TIMEOUT=soon", "--shutdown-timeout"},
      {{}, "CONTEXT_SIZE=abc", "--context-size"},
      {{}, "NAVRI_DEBUG=maybe", "--debug"},
      {{"help", "nothing"}, "", "no help topic for \"nothing\""},
  };
  for (const auto& c : cases) {
    // putenv keeps the pointer itself, so the string must outlive the variable; the cases array
    // lives through the loop and the variable is unset right after Exec.
    if (!c.env.empty()) putenv(const_cast<char*>(c.env.c_str()));
    Outcome o = Exec(c.args);
    // Unsets only the name before '=', e.g. "CONTEXT_SIZE" from "CONTEXT_SIZE=abc".
    if (!c.env.empty()) unsetenv(c.env.substr(0, c.env.find('=')).c_str());
    std::string what = text::Join(c.args, " ") + " " + c.env;
    ASSERT_FALSE(o.result) << what;
    const std::string& msg = o.result.error().Message();
    EXPECT_NE(msg.find(c.want), std::string::npos) << what << ": " << msg;
    // Messages must not be empty, start with a capital letter or end with a period, so they read
    // as the tail of "navri: ...".
    EXPECT_FALSE(msg.empty() || (msg[0] >= 'A' && msg[0] <= 'Z') || msg.back() == '.') << msg;
    // Parsing must fail before any action is called.
    EXPECT_EQ(o.action, "") << what;
  }
}

// Wrapper scripts put their defaults first and pass the user's options after.
TEST_F(CliTest, RepeatedOptionsTakeTheLastValue) {
  struct Case {
    std::vector<std::string> args;
    std::string option, want;  // the value as text
  };
  // Each case repeats one option and expects the last value, given in either the "--name value" or
  // the "--name=value" form; "--debug --debug=false" ends false.
  const Case cases[] = {
      {{"--llm-model", "a", "--llm-model", "b"}, "llm-model", "b"},
      {{"--llm-model=a", "--llm-model", "b", "--llm-model=c"}, "llm-model", "c"},
      {{"--context-size", "4096", "--context-size", "8192"}, "context-size", "8192"},
      {{"--shutdown-timeout", "1s", "--shutdown-timeout=2s"}, "shutdown-timeout", "2s"},
      {{"--debug", "--debug"}, "debug", "true"},
      {{"--debug", "--debug=false"}, "debug", "false"},
      {{"serve", "--max-runs", "3", "--max-runs", "4"}, "max-runs", "4"},
  };
  for (const auto& c : cases) {
    std::string what = text::Join(c.args, " ");
    Outcome o = Exec(c.args);
    ASSERT_TRUE(o.result) << what << ": " << o.result.error().Message();
    EXPECT_EQ(SettingText(o.settings, c.option), c.want) << what;
  }
}

TEST_F(CliTest, NumbersOutOfRangeFailAtStart) {
  struct Case {
    std::vector<std::string> args;
    std::string error;  // "" when accepted
  };
  // Bounds are inclusive: 0 and 50 pass for --safety-margin. --context-size accepts 0 on its own
  // and then 1024 to 10000000, so 1023 fails while 0 passes.
  const Case cases[] = {
      {{"--safety-margin", "150"}, "--safety-margin: 150 is out of range (0 to 50)"},
      {{"--safety-margin", "-1"}, "--safety-margin: -1 is out of range (0 to 50)"},
      {{"--safety-margin", "0"}, ""},
      {{"--safety-margin", "50"}, ""},
      {{"--max-iterations", "5000000000"}, "--max-iterations: 5000000000 is out of range (0 to 10000)"},
      {{"--max-iterations", "10000"}, ""},
      {{"--context-size", "1023"}, "--context-size: 1023 is out of range (0, or 1024 to 10000000)"},
      {{"--context-size", "10000001"}, "--context-size: 10000001 is out of range (0, or 1024 to 10000000)"},
      {{"--context-size", "0"}, ""},
      {{"--context-size", "1024"}, ""},
      {{"serve", "--max-runs", "0"}, "--max-runs: 0 is out of range (1 to 10000)"},
      {{"serve", "--max-connections", "-3"}, "--max-connections: -3 is out of range (1 to 1000000)"},
  };
  for (const auto& c : cases) {
    std::string what = text::Join(c.args, " ");
    Outcome o = Exec(c.args);
    if (c.error.empty()) {
      EXPECT_TRUE(o.result) << what << ": " << o.result.error().Message();
    } else {
      ASSERT_FALSE(o.result) << what;
      // The message is compared in full, so it must name the option, the value given and the
      // allowed range.
      EXPECT_EQ(o.result.error().Message(), c.error);
      EXPECT_EQ(o.action, "") << what;
    }
  }
}

TEST_F(CliTest, ActionErrorsAndExceptionsComeBack) {
  // Chat returns an error result and serve throws; the test needs both to come back from Execute
  // as errors carrying their message.
  Actions a{[](const Context&, const config::Config&, const log::Logger&) -> Result<void> { return Fail("boom"); },
            [](const Context&, const config::Config&, const log::Logger&) -> Result<void> {
              throw std::runtime_error("thrown");
            }};
  auto chat = Execute(Context::Background(), {}, a, log::Discard());
  ASSERT_FALSE(chat);
  EXPECT_EQ(chat.error().Message(), "boom");
  auto serve = Execute(Context::Background(), {"serve"}, a, log::Discard());
  ASSERT_FALSE(serve);
  EXPECT_EQ(serve.error().Message(), "thrown");
}

// The real program, as a user runs it.
class BinaryTest : public ::testing::Test {
 protected:
  static std::string Binary() {
    // NAVRI_BINARY_DIR overrides where the program is looked for.
    if (const char* dir = std::getenv("NAVRI_BINARY_DIR")) return std::string(dir) + "/navri";
    // build/<dir>/tests/test_cmd_navri -> build/<dir>/navri
    return (std::filesystem::read_symlink("/proc/self/exe").parent_path().parent_path() / "navri").string();
  }

  // The child gets only the given variables plus PATH, so nothing from the test's own environment
  // reaches it; a failed run is reported and gives an empty Output.
  static process::Output Run(std::vector<std::string> args, std::vector<std::string> env = {}) {
    std::string bin = Binary();
    EXPECT_TRUE(std::filesystem::exists(bin)) << bin << " is missing: build the navri target";
    process::Options o;
    o.argv = {bin};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    env.push_back("PATH=/usr/bin:/bin");
    o.env = env;
    o.timeout = 20s;
    auto r = process::Run(Context::Background(), o);
    EXPECT_TRUE(r) << (r ? "" : r.error().Message());
    return r ? *r : process::Output{};
  }
};

// --debug promises a log file: when the path cannot be used, the chat says
// why once on standard error, before it starts.
TEST_F(BinaryTest, DebugLogThatCannotBeOpenedIsReportedOnce) {
  testing::TempDir dir;
  // A symlink to a system file at the debug log path is the path the chat is expected not to use
  // for its log.
  std::filesystem::create_symlink("/etc/passwd", dir.Path("navri-debug.log"));
  testing::Tmux tmux("debuglog");
  std::string err = dir.Path("stderr.txt");
  // Runs inside a terminal session because the interactive chat needs a terminal; HOME and TMPDIR
  // point at the temporary directory, and standard error goes to a file the test reads.
  std::string cmd = "cd " + testing::ShellQuote(dir.path()) + " && HOME=" + testing::ShellQuote(dir.path()) +
                    " TMPDIR=" + testing::ShellQuote(dir.path()) + " " + testing::ShellQuote(Binary()) +
                    " --debug --llm-base-url http://127.0.0.1:9/v1 2>" + testing::ShellQuote(err);
  tmux.Run("new-session -d -s t -x 100 -y 30 " + testing::ShellQuote(cmd));
  std::string got;
  // Polls every 10ms, for at most 500 × 10ms = 5s, until the first full line of standard error
  // appears.
  for (int i = 0; i < 500 && got.find('\n') == std::string::npos; ++i) {
    std::this_thread::sleep_for(10ms);
    got = dir.Read("stderr.txt");
  }
  // Waits longer so that a second report, if any, would be in the file before the count below.
  std::this_thread::sleep_for(300ms);
  got = dir.Read("stderr.txt");
  // rfind at position 0 checks that the text starts with the expected line.
  EXPECT_EQ(got.rfind("  debug log off: open " + dir.Path("navri-debug.log") + ": ", 0), 0u) << got;
  EXPECT_EQ(std::count(got.begin(), got.end(), '\n'), 1) << got;
}

}  // namespace
}  // namespace navri::cmd
