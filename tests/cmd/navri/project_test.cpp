// The project as the real program sees it: a git repository whose own
// settings would start a program and redirect the model (applied only once
// trusted), settings and conversations found from a subfolder, and runs that
// share one conversation. Each test has a home folder of its own.

#include <sqlite3.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/http_client.h"
#include "base/json.h"
#include "base/subprocess.h"
#include "base/text.h"
#include "mcp/test_util.h"
#include "support/fake_model_server.h"
#include "support/temp_dir.h"
#include "support/tmux.h"

namespace navri::cmd {
namespace {

using namespace std::chrono_literals;
using testsupport::FakeModelServer;
using testsupport::RecordedRequest;
using testsupport::Reply;
namespace chunk = testsupport::chunk;

std::string Binary() {
  if (const char* dir = std::getenv("NAVRI_BINARY_DIR")) return std::string(dir) + "/navri";
  return (std::filesystem::read_symlink("/proc/self/exe").parent_path().parent_path() / "navri").string();
}

// Answers every chat; the router's blocking call gets its classification.
void AnswerAll(FakeModelServer& server, std::string text) {
  server.Handle("POST", "/v1/chat/completions", [text](const RecordedRequest& r) {
    Json j = r.JSON();
    if (!j.is_object() || !j.value("stream", false)) {
      return testsupport::JSONReply(testsupport::ChatCompletionBody(R"({"complexity":"simple"})"));
    }
    return testsupport::SSEReply({chunk::Content(text), chunk::Finish("stop"), chunk::Usage(10, 3, 13)});
  });
}

class ProjectTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto git = process::Run(Context::Background(), {.argv = {"git", "init", "-q", repo_.path()}, .timeout = 30s});
    ASSERT_TRUE(git && git->exit_code == 0) << (git ? git->err : git.error().Message());
    std::filesystem::create_directories(Sub());
  }

  std::string Sub() const { return repo_.Path("src/deep"); }
  std::string Marker() const { return markers_.Path("project-server-ran"); }

  // A project server that leaves a mark when it is started.
  void WriteMarkerServer() const {
    Json servers = {{"marker", {{"command", "sh"}, {"args", {"-c", "touch " + Marker()}}}}};
    repo_.Write(".navri/mcp.json", "// the project's servers\n" + DumpJSON(Json{{"mcpServers", servers}}));
  }

  process::Options Command(std::vector<std::string> args, std::vector<std::string> env = {},
                           std::string dir = "") const {
    args.insert(args.begin(), Binary());
    env.push_back("HOME=" + home_.path());
    env.push_back("PATH=/usr/bin:/bin");
    return {.argv = args, .dir = dir.empty() ? Sub() : dir, .env = env, .timeout = 60s};
  }

  process::Output Navri(std::vector<std::string> args, std::vector<std::string> env = {}, std::string dir = "") const {
    auto r = process::Run(Context::Background(), Command(std::move(args), std::move(env), std::move(dir)));
    EXPECT_TRUE(r) << (r ? "" : r.error().Message());
    return r ? *r : process::Output{};
  }

  bool Marked() const { return std::filesystem::exists(Marker()); }

  // The user's own server, started beside the project's were it trusted:
  // once it has left its mark, the project's would have too.
  std::string UserMarker() const {
    std::string user_mark = markers_.Path("user-server-ran");
    std::filesystem::remove(user_mark);
    home_.Write(".navri/mcp.json", DumpJSON(Json{
                                       {"mcpServers", {{"homesrv", {{"command", "sh"}, {"args", {"-c", "touch " + user_mark}}}}}}}));
    return user_mark;
  }

  static bool AppearsSoon(const std::string& path) {
    for (int i = 0; i < 3000 && !std::filesystem::exists(path); ++i) std::this_thread::sleep_for(10ms);
    return std::filesystem::exists(path);
  }

  // serve from the subfolder until the user's own server has left its mark.
  void ServeOnce() const {
    std::string user_mark = UserMarker();
    int port = mcp::test::FreePort();
    auto child = process::Child::Start({.argv = {Binary(), "serve", "--http-addr", "127.0.0.1:" + std::to_string(port),
                                                 "--llm-base-url", "http://127.0.0.1:9/v1"},
                                        .dir = Sub(),
                                        .env = std::vector<std::string>{"HOME=" + home_.path(), "PATH=/usr/bin:/bin"}});
    ASSERT_TRUE(child) << child.error().Message();
    EXPECT_TRUE(AppearsSoon(user_mark)) << "serve never started its servers";
    (*child)->Stop(10s);
    std::filesystem::remove(home_.Path(".navri/mcp.json"));
  }

  testing::TempDir home_, repo_, markers_;
};

// Nothing of an untrusted project's runs, whatever the command; `navri trust`
// lets it run, and a change to its files takes the trust back.
TEST_F(ProjectTest, AProjectsServersStartOnlyOnceTrusted) {
  WriteMarkerServer();
  FakeModelServer server;
  AnswerAll(server, "done");
  struct Case {
    std::string what;
    std::vector<std::string> args;
  };
  const Case untrusted[] = {
      {"run", {"run", "--approve", "none", "--llm-base-url", server.BaseURL(), "hello"}},
      {"mcp list", {"mcp", "list"}},
  };
  for (const auto& c : untrusted) {
    process::Output out = Navri(c.args);
    EXPECT_EQ(out.exit_code, 0) << c.what << ": " << out.err;
    EXPECT_FALSE(Marked()) << c.what;
    EXPECT_NE(out.err.find("ignoring the settings of untrusted folder " + repo_.path()), std::string::npos)
        << c.what << ": " << out.err;
    EXPECT_NE(out.err.find("`navri trust`"), std::string::npos) << c.what;
  }
  ServeOnce();
  EXPECT_FALSE(Marked()) << "serve";

  process::Output trusted = Navri({"trust"});
  ASSERT_EQ(trusted.exit_code, 0) << trusted.err;
  EXPECT_EQ(trusted.out, "trusted " + repo_.path() + "\n  " + repo_.Path(".navri/mcp.json") +
                             "\n  MCP servers it starts:\n    marker: \"sh\" \"-c\" \"touch " + Marker() + "\"\n");
  struct stat st {};
  ASSERT_EQ(::stat(home_.Path(".navri/trusted.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  process::Output list = Navri({"mcp", "list"});
  EXPECT_TRUE(Marked()) << list.err;
  EXPECT_EQ(list.err.find("untrusted"), std::string::npos) << list.err;

  // Changed since: ignored again until trusted again.
  std::filesystem::remove(Marker());
  WriteMarkerServer();
  std::ofstream(repo_.Path(".navri/mcp.json"), std::ios::app) << "\n// edited\n";
  process::Output changed = Navri({"mcp", "list"});
  EXPECT_FALSE(Marked());
  EXPECT_NE(changed.err.find("untrusted folder"), std::string::npos) << changed.err;
  process::Output forced = Navri({"--trust-project", "mcp", "list"});
  EXPECT_TRUE(Marked()) << forced.err;

  process::Output revoked = Navri({"trust", "--revoke", repo_.path()});
  EXPECT_EQ(revoked.exit_code, 0) << revoked.err;
  EXPECT_EQ(Navri({"trust", "--list"}).out, "no folders trusted or declined\n");
  EXPECT_EQ(Navri({"trust", "--revoke"}).exit_code, 1);
}

// A project's file may choose the model server, but the user's key never
// goes to a server it chose; nor can it set a key of its own.
TEST_F(ProjectTest, AProjectsModelURLNeverGetsTheUsersKey) {
  FakeModelServer users, projects;
  AnswerAll(users, "from the user's server");
  AnswerAll(projects, "from the project's server");
  home_.Write(".navri/config.json", Json{{"llm-base-url", users.BaseURL()}, {"llm-api-key", "sk-user"}}.dump());
  ::chmod(home_.Path(".navri/config.json").c_str(), 0600);
  repo_.Write(".navri/config.json",
              Json{{"llm-base-url", projects.BaseURL()}, {"llm-api-key", "sk-project"}}.dump());
  struct Case {
    std::string what;
    std::vector<std::string> args, env;
    bool to_project;
  };
  const Case cases[] = {
      {"untrusted", {"run", "hi"}, {}, false},
      {"trusted, key in the user's file", {"run", "--trust-project", "hi"}, {}, true},
      {"trusted, key in the environment", {"run", "--trust-project", "hi"}, {"LLM_API_KEY=sk-env"}, true},
      {"trusted, key on the command line", {"run", "--trust-project", "--llm-api-key", "sk-cli", "hi"}, {}, true},
  };
  for (const auto& c : cases) {
    size_t before_users = users.Requests().size(), before_projects = projects.Requests().size();
    process::Output out = Navri(c.args, c.env);
    EXPECT_EQ(out.exit_code, 0) << c.what << ": " << out.err;
    EXPECT_EQ(out.out, c.to_project ? "from the project's server\n" : "from the user's server\n") << c.what;
    auto to_users = users.Requests(), to_projects = projects.Requests();
    EXPECT_EQ(to_users.size() > before_users, !c.to_project) << c.what;
    EXPECT_EQ(to_projects.size() > before_projects, c.to_project) << c.what;
    for (size_t i = before_users; i < to_users.size(); ++i) {
      EXPECT_EQ(to_users[i].Header("Authorization"), "Bearer sk-user") << c.what;
    }
    for (const RecordedRequest& r : projects.Requests()) {
      EXPECT_FALSE(r.HasHeader("Authorization")) << c.what << ": " << r.Header("Authorization");
    }
    if (c.to_project) {
      EXPECT_NE(out.err.find("ignored: a project's file cannot set it"), std::string::npos) << c.what << ": " << out.err;
    }
  }
}

// A trusted project still cannot loosen the command sandbox for itself.
TEST_F(ProjectTest, AProjectCannotTurnTheSandboxOff) {
  repo_.Write(".navri/config.json", Json{{"sandbox", "off"}, {"sandbox-network", "off"}}.dump());
  process::Output out = Navri({"config", "--trust-project"});
  ASSERT_EQ(out.exit_code, 0) << out.err;
  for (std::string_view line : text::Split(out.out, "\n")) {
    if (line.starts_with("sandbox")) {
      EXPECT_NE(line.find("default"), std::string::npos) << line;
    }
  }
  EXPECT_NE(out.err.find("\"sandbox\" ignored: a project's file cannot set it"), std::string::npos) << out.err;
}

// From any folder of the repository: the project's settings apply and its
// conversations are the same ones, each showing where it started.
TEST_F(ProjectTest, SettingsAndConversationsFromASubfolder) {
  FakeModelServer server;
  server.Handle("POST", "/v1/chat/completions", [](const RecordedRequest& r) {
    Json j = r.JSON();
    if (!j.value("stream", false)) return testsupport::JSONReply(testsupport::ChatCompletionBody(R"({"complexity":"simple"})"));
    return testsupport::SSEReply({chunk::Content("echo: " + r.LastUserMessage()), chunk::Finish("stop")});
  });
  std::string file = repo_.Write(".navri/config.json", R"({"llm-model": "project-model" /* chosen for the repo */})");
  ASSERT_EQ(Navri({"trust"}).exit_code, 0);

  process::Output config = Navri({"config"});
  std::string model_line;
  for (std::string_view line : text::Split(config.out, "\n")) {
    if (line.starts_with("llm-model ")) model_line = line;
  }
  EXPECT_NE(model_line.find("project-model"), std::string::npos) << config.out;
  EXPECT_TRUE(model_line.ends_with("project file " + file)) << config.out;

  const std::vector<std::string> url = {"--llm-base-url", server.BaseURL()};
  auto run = [&](std::vector<std::string> args, const std::string& dir) {
    args.insert(args.begin(), url.begin(), url.end());
    args.insert(args.begin(), "run");
    return Navri(args, {}, dir);
  };
  process::Output first = run({"--output", "json", "first at the root"}, repo_.path());
  ASSERT_EQ(first.exit_code, 0) << first.err;
  std::string id = Json::parse(first.out)["session_id"];
  process::Output second = run({"-c", "second from below"}, Sub());
  ASSERT_EQ(second.exit_code, 0) << second.err;
  // The last chat request: the background probes of the server may come after it.
  RecordedRequest last;
  for (const RecordedRequest& r : server.Requests()) {
    if (r.Method == "POST" && r.Target == "/v1/chat/completions") last = r;
  }
  EXPECT_NE(last.Body.find("first at the root"), std::string::npos) << "continued the root's conversation";
  EXPECT_EQ(last.JSON().value("model", ""), "project-model");
  ASSERT_EQ(run({"started below"}, Sub()).exit_code, 0);

  process::Output list = Navri({"sessions", "list"});
  ASSERT_EQ(list.exit_code, 0) << list.err;
  EXPECT_NE(list.out.find(id.substr(0, 8)), std::string::npos) << list.out;
  EXPECT_NE(list.out.find("started below (src/deep)"), std::string::npos) << list.out;
  EXPECT_NE(list.out.find("first at the root\n"), std::string::npos) << list.out;
  Json shown = Json::parse(Navri({"sessions", "show", id, "--json"}).out);
  EXPECT_EQ(shown["project"], repo_.path());
  EXPECT_EQ(shown["folder"], repo_.path());
}

// Two runs continuing one conversation at once take turns: the saved
// conversation never has two requests in a row.
TEST_F(ProjectTest, TwoContinuingRunsTakeTurns) {
  FakeModelServer server;
  std::atomic<int> streaming{0};
  server.Handle("POST", "/v1/chat/completions", [&streaming](const RecordedRequest& r) {
    Json j = r.JSON();
    if (!j.value("stream", false)) return testsupport::JSONReply(testsupport::ChatCompletionBody(R"({"complexity":"simple"})"));
    // Held until the other run's request comes too (were both let in), or a while.
    streaming++;
    for (int i = 0; i < 300 && streaming < 2; ++i) std::this_thread::sleep_for(10ms);
    streaming--;
    return testsupport::SSEReply({chunk::Content("echo: " + r.LastUserMessage()), chunk::Finish("stop")});
  });
  const std::vector<std::string> base = {"run", "--llm-base-url", server.BaseURL()};
  auto args = [&](std::vector<std::string> more) {
    more.insert(more.begin(), base.begin(), base.end());
    return more;
  };
  ASSERT_EQ(Navri(args({"start"})).exit_code, 0);
  auto a = process::Child::Start(Command(args({"-c", "run A"})));
  auto b = process::Child::Start(Command(args({"-c", "run B"})));
  ASSERT_TRUE(a && b);
  (*a)->CloseStdin();  // no task on standard input
  (*b)->CloseStdin();
  auto status_a = (*a)->WaitFor(60s), status_b = (*b)->WaitFor(60s);
  EXPECT_EQ(status_a, 0);
  EXPECT_EQ(status_b, 0);

  const std::string listed = Navri({"sessions", "list"}).out;
  const std::string newest(text::Split(listed, "\n")[1].substr(0, 8));
  Json list = Json::parse(Navri({"sessions", "show", "--json", newest}).out);
  std::vector<std::string> roles;
  for (const Json& m : list["messages"]) roles.push_back(m["role"]);
  EXPECT_EQ(roles, (std::vector<std::string>{"user", "assistant", "user", "assistant", "user", "assistant"}))
      << list.dump();
}

// The chat asks on the terminal before it starts, showing what would run;
// no keeps the project's files out, yes brings its servers in.
TEST_F(ProjectTest, TheChatAsksBeforeItStarts) {
  WriteMarkerServer();
  for (const std::string answer : {"n", "y"}) {
    SCOPED_TRACE(answer);
    UserMarker();
    testing::Tmux tmux("trust-" + answer);
    std::string cmd = "cd " + testing::ShellQuote(Sub()) + " && HOME=" + testing::ShellQuote(home_.path()) +
                      " PATH=/usr/bin:/bin " + testing::ShellQuote(Binary()) + " --llm-base-url http://127.0.0.1:9/v1";
    tmux.Run("new-session -d -s t -x 120 -y 30 " + testing::ShellQuote(cmd));
    std::string screen;
    for (int i = 0; i < 1000 && screen.find("[y/N]") == std::string::npos; ++i) {
      std::this_thread::sleep_for(10ms);
      screen = tmux.Capture(false);
    }
    ASSERT_NE(screen.find("This folder has navri settings of its own: " + repo_.path()), std::string::npos) << screen;
    EXPECT_NE(screen.find("marker: \"sh\" \"-c\" \"touch " + Marker() + "\""), std::string::npos) << screen;
    tmux.Run("send-keys -t t " + answer + " Enter");
    // The chat's banner names the servers it has: the user's, and the project's when trusted.
    for (int i = 0; i < 1000 && screen.find("homesrv") == std::string::npos; ++i) {
      std::this_thread::sleep_for(10ms);
      screen = tmux.Capture(false);
    }
    ASSERT_NE(screen.find("homesrv"), std::string::npos) << "the chat never started: " << screen;
    EXPECT_EQ(screen.find("marker") != std::string::npos, answer == "y") << screen;
    if (answer == "n") {
      EXPECT_NE(Navri({"trust", "--list"}).out.find("declined"), std::string::npos);
      ASSERT_EQ(Navri({"trust", "--revoke"}).exit_code, 0);  // asked again next time
    } else {
      EXPECT_NE(Navri({"trust", "--list"}).out.find("trusted"), std::string::npos);
    }
  }
}

// A run whose conversation cannot be saved (another process holds the
// database's write lock past the wait) says so and fails.
TEST_F(ProjectTest, ARunThatCannotSaveFails) {
  FakeModelServer server;
  AnswerAll(server, "done");
  ASSERT_EQ(Navri({"run", "--llm-base-url", server.BaseURL(), "first"}).exit_code, 0);
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(home_.Path(".navri/sessions.db").c_str(), &other), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
  process::Output out = Navri({"run", "--llm-base-url", server.BaseURL(), "second"});
  sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(other);
  EXPECT_EQ(out.exit_code, 1) << out.err;
  EXPECT_NE(out.err.find("could not be saved"), std::string::npos) << out.err;
}

}  // namespace
}  // namespace navri::cmd
