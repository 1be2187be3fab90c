#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/subprocess.h"
#include "base/text.h"
#include "cmd/navri/cli.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace navri::cmd {
namespace {

using namespace std::chrono_literals;

// Runs Execute from a project folder with a home folder of its own, each with
// an optional settings file, and records the settings the action got.
class SettingsFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const auto& f : Flags()) unsetenv(f.env.c_str());
    setenv("HOME", home_.path().c_str(), 1);
    std::filesystem::current_path(project_.path());
  }
  void TearDown() override {
    std::filesystem::current_path(old_cwd_);
    for (const auto& f : Flags()) unsetenv(f.env.c_str());
    if (old_home_) setenv("HOME", old_home_->c_str(), 1);
  }

  std::string UserFile(std::string_view json) const { return home_.Write(".navri/config.json", json); }
  std::string ProjectFile(std::string_view json) const { return project_.Write(".navri/config.json", json); }

  struct Outcome {
    config::Config settings;
    Result<void> result;
  };
  Outcome Exec(std::vector<std::string> args, const log::Logger& console = log::Discard()) {
    Outcome o;
    auto record = [&o](const Context&, const config::Config& s, const log::Logger&) -> Result<void> {
      o.settings = s;
      return {};
    };
    // The project's files apply in a trusted folder only; trust is tested on its own.
    args.insert(args.begin(), "--trust-project");
    o.result = Execute(Context::Background(), args, Actions{record, record}, console);
    return o;
  }

  std::filesystem::path old_cwd_ = std::filesystem::current_path();
  std::optional<std::string> old_home_ = getenv("HOME") ? std::optional<std::string>(getenv("HOME")) : std::nullopt;
  testing::TempDir home_, project_;
};

TEST_F(SettingsFileTest, CommandLineThenEnvironmentThenProjectThenUserThenDefault) {
  struct Case {
    std::optional<std::string> user, project, env;
    std::vector<std::string> args;
    std::string model;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt, std::nullopt, {}, "openai/gpt-oss-20b"},
      {"u", std::nullopt, std::nullopt, {}, "u"},
      {"u", "p", std::nullopt, {}, "p"},
      {std::nullopt, "p", std::nullopt, {}, "p"},
      {"u", "p", "e", {}, "e"},
      {"u", "p", "e", {"--llm-model", "c"}, "c"},
      {"u", "p", std::nullopt, {"serve"}, "p"},
      {"u", "p", "e", {"serve", "--llm-model", "c"}, "c"},
      {"u", "p", std::nullopt, {"--llm-model", "c", "serve"}, "c"},
  };
  for (const auto& c : cases) {
    std::filesystem::remove_all(home_.path() + "/.navri");
    std::filesystem::remove_all(project_.path() + "/.navri");
    if (c.user) UserFile(R"({"llm-model": ")" + *c.user + R"("})");
    if (c.project) ProjectFile(R"({"llm-model": ")" + *c.project + R"("})");
    if (c.env) {
      setenv("LLM_MODEL", c.env->c_str(), 1);
    } else {
      unsetenv("LLM_MODEL");
    }
    Outcome o = Exec(c.args);
    std::string what = fmt::format("user={} project={} env={} args={}", c.user.value_or("-"),
                                   c.project.value_or("-"), c.env.value_or("-"), text::Join(c.args, " "));
    ASSERT_TRUE(o.result) << what << ": " << o.result.error().Message();
    EXPECT_EQ(o.settings.LLM.Model, c.model) << what;
  }
}

// Each type from its JSON form, comments allowed, and the two files merged key by key.
TEST_F(SettingsFileTest, ValuesOfEachTypeMergedKeyByKey) {
  UserFile(R"({
    // the user's defaults
    "context-size": 65536,
    "debug": true,
    "lang": "en"
  })");
  ProjectFile(R"({ "mcp-timeout": "5s", /* the project's own */ "lang": "ru" })");
  Outcome o = Exec({});
  ASSERT_TRUE(o.result) << o.result.error().Message();
  EXPECT_EQ(o.settings.LLM.ContextSize, 65536);
  EXPECT_TRUE(o.settings.Chat.Debug);
  EXPECT_EQ(o.settings.MCPTimeout, 5s);
  EXPECT_EQ(o.settings.Chat.Lang, "ru");
}

TEST_F(SettingsFileTest, BadFilesFailNamingFileAndKey) {
  struct Case {
    std::string json, error;  // error: what follows "settings file <path>"
  };
  const Case cases[] = {
      {R"({"llm-modle": "x"})", R"(: unknown setting "llm-modle" (did you mean "llm-model"?))"},
      {R"({"temperature": 0.2})", R"(: unknown setting "temperature")"},
      {R"({"context-size": "65536"})", R"(: "context-size" must be an integer)"},
      {R"({"debug": "yes"})", R"(: "debug" must be true or false)"},
      {R"({"llm-model": 7})", R"(: "llm-model" must be a string)"},
      {R"({"mcp-timeout": 30})", R"(: "mcp-timeout" must be a duration string such as "30s")"},
      {R"({"safety-margin": 150})", R"(: --safety-margin: 150 is out of range (0 to 50))"},
      {R"({"mcp-timeout": "soon"})", ": --mcp-timeout: "},
      {"{\n  // the model\n  \"llm-model\": \"x\",\n}", ": parse error at line 4, column 1"},
      {"{\"llm-model\": \"x\" \"lang\": \"en\"}", ": parse error at line 1, column 24"},
      {R"(["llm-model"])", ": expected a json object of option names"},
  };
  for (const auto& c : cases) {
    std::string path = ProjectFile(c.json);
    Outcome o = Exec({});
    ASSERT_FALSE(o.result) << c.json;
    EXPECT_TRUE(o.result.error().Message().starts_with("settings file " + path + c.error))
        << c.json << "\n" << o.result.error().Message();
  }
}

TEST_F(SettingsFileTest, ASecretReadableByOthersIsWarnedAbout) {
  struct Case {
    std::string json;
    mode_t mode;
    bool warned;
  };
  const Case cases[] = {
      {R"({"llm-api-key": "sk-1"})", 0644, true},
      {R"({"api-token": "t"})", 0640, true},
      {R"({"api-token": "t"})", 0600, false},
      {R"({"llm-model": "m"})", 0644, false},
  };
  for (const auto& c : cases) {
    std::string path = UserFile(c.json);
    ASSERT_EQ(::chmod(path.c_str(), c.mode), 0);
    testing::LogCapture logs;
    // The service's log carries the warning (the other commands write it as a line of their own).
    Outcome o = Exec({"serve"}, logs.Logger());
    ASSERT_TRUE(o.result) << o.result.error().Message();
    auto warnings = logs.Find("settings file with a secret is readable by others");
    ASSERT_EQ(warnings.size(), c.warned ? 1u : 0u) << c.json << " " << std::oct << c.mode;
    if (c.warned) {
      EXPECT_EQ(warnings[0].Get("path"), path);
    }
  }
}

// `navri config` through the real program: each value with its source, secrets hidden.
TEST_F(SettingsFileTest, ConfigPrintsEachValueWithItsSource) {
  const char* dir = std::getenv("NAVRI_BINARY_DIR");
  std::string bin = dir != nullptr ? std::string(dir) + "/navri"
                                   : (std::filesystem::read_symlink("/proc/self/exe").parent_path().parent_path() /
                                      "navri").string();
  std::string user = UserFile(R"({"llm-model": "u", "context-size": 4096, "llm-api-key": "sk-secret"})");
  ASSERT_EQ(::chmod(user.c_str(), 0600), 0);
  std::string project = ProjectFile(R"({"llm-model": "p"})");
  auto r = process::Run(Context::Background(),
                        {.argv = {bin, "config", "--lang", "en", "--trust-project"},
                         .dir = project_.path(),
                         .env = std::vector<std::string>{"HOME=" + home_.path(), "LLM_BASE_URL=http://e/v1",
                                                         "LLM_EXTRA_HEADERS=Authorization:Bearer x",
                                                         "NAVRI_SESSION_STORE=postgres://bob:pw1@db/n?password=pw2",
                                                         "EMBEDDING_BASE_URL=http://amy:pw3@emb/v1"},
                         .timeout = 20s});
  ASSERT_TRUE(r) << r.error().Message();
  ASSERT_EQ(r->exit_code, 0) << r->err;
  EXPECT_EQ(r->err, "");
  std::map<std::string, std::pair<std::string, std::string>> rows;  // name -> value, source
  for (std::string_view line : text::Split(text::TrimSpace(r->out), "\n")) {
    std::vector<std::string> cols;
    for (std::string_view w : text::Split(line, " ")) {
      if (!w.empty()) cols.emplace_back(w);
    }
    ASSERT_GE(cols.size(), 3u) << line;
    rows[cols[0]] = {cols[1], text::Join(std::vector<std::string>(cols.begin() + 2, cols.end()), " ")};
  }
  EXPECT_EQ(rows.size(), Flags().size());
  using Row = std::pair<std::string, std::string>;
  EXPECT_EQ(rows["lang"], Row("en", "command line"));
  EXPECT_EQ(rows["llm-base-url"], Row("http://e/v1", "environment LLM_BASE_URL"));
  EXPECT_EQ(rows["llm-model"], Row("p", "project file " + project));
  EXPECT_EQ(rows["context-size"], Row("4096", "user file " + user));
  EXPECT_EQ(rows["llm-api-key"], Row("***", "user file " + user));
  EXPECT_EQ(rows["extra-headers"], Row("Authorization:***", "environment LLM_EXTRA_HEADERS"));
  EXPECT_EQ(rows["http-addr"], Row("127.0.0.1:8080", "default"));
  // Passwords in URLs are hidden wherever the URL is shown.
  EXPECT_EQ(rows["session-store"], Row("postgres://bob:***@db/n?password=***", "environment NAVRI_SESSION_STORE"));
  EXPECT_EQ(rows["embedding-base-url"], Row("http://amy:***@emb/v1", "environment EMBEDDING_BASE_URL"));
  for (const char* secret : {"pw1", "pw2", "pw3"}) EXPECT_EQ(r->out.find(secret), std::string::npos) << secret;
  EXPECT_EQ(r->out.find("sk-secret"), std::string::npos);
}

}  // namespace
}  // namespace navri::cmd
