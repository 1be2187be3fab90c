// `navri sessions` as a user runs it: the real program on a database that
// the store library filled.
#include "cmd/navri/sessions.h"

#include <sqlite3.h>

#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "base/json.h"
#include "base/subprocess.h"
#include "store/sqlite.h"
#include "support/temp_dir.h"

namespace navri::cmd {
namespace {

using namespace std::chrono_literals;

const Context kBg = Context::Background();

std::vector<provider::Message> Exchange(const std::string& request) {
  return {{.Role = provider::kRoleUser, .Content = request},
          {.Role = provider::kRoleAssistant, .ToolCalls = {{.ID = "c1", .Name = "read", .Arguments = "{\"path\":\"a.txt\"}"}}},
          {.Role = provider::kRoleTool, .Content = "line one\nline two", .ToolCallID = "c1"},
          {.Role = provider::kRoleAssistant, .Content = "Done: a.txt has two lines."}};
}

class SessionsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(project_);
    auto s = store::OpenSQLite(kBg, store::SQLiteOptions{.path = db_});
    ASSERT_TRUE(s) << s.error().Message();
    auto add = [&](std::string id, std::string project, std::string request, std::string origin = "chat") {
      ASSERT_TRUE((*s)->Create(kBg, {.ID = id, .Model = "qwen3-coder", .Project = project, .Origin = origin}));
      ASSERT_TRUE((*s)->Append(kBg, id, Exchange(request)));
      std::this_thread::sleep_for(5ms);  // distinct update times, so the order is known
    };
    add("aaaa1111-0000-4000-8000-000000000001", project_, "count the lines of a.txt");
    add("aaaa2222-0000-4000-8000-000000000002", project_, "second chat here", "run");
    add("bbbb3333-0000-4000-8000-000000000003", "/elsewhere", "other folder");
  }

  process::Output Run(std::vector<std::string> args) {
    std::string bin = (std::filesystem::read_symlink("/proc/self/exe").parent_path().parent_path() / "navri").string();
    process::Options o{.argv = {bin, "sessions"}, .dir = project_};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    o.env = std::vector<std::string>{"PATH=/usr/bin:/bin", "NAVRI_SESSION_STORE=sqlite:" + db_};
    o.timeout = 20s;
    auto r = process::Run(kBg, o);
    EXPECT_TRUE(r) << (r ? "" : r.error().Message());
    return r ? *r : process::Output{};
  }

  navri::testing::TempDir dir_;
  std::string db_ = dir_.Path("sessions.db");
  std::string project_ = dir_.Path("proj");
};

TEST_F(SessionsTest, ListAndShow) {
  auto list = Run({"list"});
  ASSERT_EQ(list.exit_code, 0) << list.out << list.err;
  EXPECT_TRUE(list.out.starts_with("ID        UPDATED    MESSAGES     SIZE  ORIGIN  MODEL        TITLE\n")) << list.out;
  EXPECT_NE(list.out.find("aaaa2222  just now          4    "), std::string::npos) << list.out;
  EXPECT_NE(list.out.find("  chat    qwen3-coder  count the lines of a.txt\n"), std::string::npos) << list.out;
  EXPECT_NE(list.out.find("  run     qwen3-coder  second chat here\n"), std::string::npos) << list.out;
  EXPECT_EQ(list.out.find("bbbb3333"), std::string::npos) << "another folder's conversation";
  // Newest first.
  EXPECT_LT(list.out.find("aaaa2222"), list.out.find("aaaa1111"));

  // Only the conversations held by navri run.
  auto runs = Run({"list", "--origin", "run"});
  ASSERT_EQ(runs.exit_code, 0) << runs.err;
  EXPECT_NE(runs.out.find("aaaa2222"), std::string::npos) << runs.out;
  EXPECT_EQ(runs.out.find("aaaa1111"), std::string::npos) << runs.out;

  auto all = Run({"list", "--all", "--limit", "2"});
  ASSERT_EQ(all.exit_code, 0);
  EXPECT_NE(all.out.find("other folder (/elsewhere)"), std::string::npos) << all.out;
  EXPECT_NE(all.out.find("(2 of 3 shown; --limit to see more)"), std::string::npos) << all.out;

  auto show = Run({"show", "aaaa1111"});
  ASSERT_EQ(show.exit_code, 0) << show.out;
  EXPECT_NE(show.out.find("id        aaaa1111-0000-4000-8000-000000000001\ntitle     count the lines of a.txt\n"),
            std::string::npos)
      << show.out;
  EXPECT_NE(show.out.find("\n[user]\ncount the lines of a.txt\n\n[assistant]\n-> read {\"path\":\"a.txt\"}\n\n"
                          "[read result]\nline one\nline two\n\n[assistant]\nDone: a.txt has two lines.\n"),
            std::string::npos)
      << show.out;

  auto json = Run({"show", "--json", "bbbb3333-0000-4000-8000-000000000003"});
  ASSERT_EQ(json.exit_code, 0);
  auto j = ParseJSON(json.out);
  ASSERT_TRUE(j) << json.out;
  EXPECT_EQ((*j)["project"], "/elsewhere");
  EXPECT_EQ((*j)["messages"][1]["tool_calls"][0]["arguments"]["path"], "a.txt");
}

TEST_F(SessionsTest, DeletePruneAndErrors) {
  struct Failure {
    std::vector<std::string> args;
    int status;
    std::string err;  // a fragment of standard error
  };
  const Failure failures[] = {
      {{"show", "aaaa"}, 1, "navri: session id \"aaaa\" is ambiguous: aaaa2222-0000-4000-8000-000000000002, "
                            "aaaa1111-0000-4000-8000-000000000001\n"},
      {{"delete", "zzzz"}, 1, "navri: read session: session \"zzzz\" not found\n"},
      {{"show", "aaa"}, 1, "not found"},  // too short to stand for an id
      {{}, 2, "navri: sessions needs one of: list, show <id>, delete <id>, prune --older-than <age>\n"},
      {{"prune", "--older-than", "soon"}, 2, "navri: --older-than: invalid age \"soon\""},
      {{"list", "--origin", "cron"}, 2, "navri: --origin: expected chat, run or api, got \"cron\"\n"},
      {{"--session-store", "none", "list"}, 1, "navri: the session store is off (session-store none): nothing is saved\n"},
  };
  for (const auto& c : failures) {
    auto out = Run(c.args);
    EXPECT_EQ(out.exit_code, c.status) << out.err;
    EXPECT_EQ(out.out, "");
    EXPECT_NE(out.err.find(c.err), std::string::npos) << out.err;
  }

  auto del = Run({"delete", "aaaa2222"});
  ASSERT_EQ(del.exit_code, 0) << del.out;
  EXPECT_EQ(del.out, "deleted conversation aaaa2222-0000-4000-8000-000000000002\n");

  // One conversation last touched 40 days ago.
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(db_.c_str(), &db), SQLITE_OK);
  sqlite3_exec(db, "UPDATE sessions SET updated_at = updated_at - 40 * 86400000 WHERE id LIKE 'bbbb%'", nullptr,
               nullptr, nullptr);
  sqlite3_close(db);
  auto prune = Run({"prune", "--older-than", "30d"});
  ASSERT_EQ(prune.exit_code, 0) << prune.out;
  EXPECT_EQ(prune.out, "deleted 1 conversation not updated for 30d\n");
  auto all = Run({"list", "--all"});
  EXPECT_NE(all.out.find("aaaa1111"), std::string::npos) << all.out;
  EXPECT_EQ(all.out.find("bbbb3333"), std::string::npos) << all.out;
  EXPECT_EQ(all.out.find("aaaa2222"), std::string::npos) << all.out;
}

// The store named in the user's settings file, as the other commands read it;
// a conversation a run holds is not deleted from under it.
TEST_F(SessionsTest, SettingsFileStoreAndARunningConversation) {
  navri::testing::TempDir home;
  home.Write(".navri/config.json", R"({"session-store": "sqlite:)" + db_ + R"("})");
  std::string bin = (std::filesystem::read_symlink("/proc/self/exe").parent_path().parent_path() / "navri").string();
  auto navri = [&](std::vector<std::string> args) {
    args.insert(args.begin(), {bin, "sessions"});
    auto r = process::Run(kBg, {.argv = args,
                                .dir = project_,
                                .env = std::vector<std::string>{"PATH=/usr/bin:/bin", "HOME=" + home.path()},
                                .timeout = 20s});
    EXPECT_TRUE(r) << (r ? "" : r.error().Message());
    return r ? *r : process::Output{};
  };
  auto list = navri({"list"});
  EXPECT_NE(list.out.find("aaaa2222"), std::string::npos) << list.out << list.err;

  auto other = store::OpenSQLite(kBg, store::SQLiteOptions{.path = db_});
  ASSERT_TRUE(other);
  auto held = (*other)->Lock(kBg, "aaaa1111-0000-4000-8000-000000000001");
  ASSERT_TRUE(held && *held);
  auto del = navri({"delete", "aaaa1111"});
  EXPECT_EQ(del.exit_code, 1);
  EXPECT_NE(del.err.find("is in use by a running navri: not deleted"), std::string::npos) << del.err;
  held->reset();
  EXPECT_EQ(navri({"delete", "aaaa1111"}).exit_code, 0);
}

TEST(ParseAge, Forms) {
  struct Case {
    std::string text;
    std::optional<Duration> want;
  };
  const Case cases[] = {
      {"30d", std::chrono::hours(720)}, {"2w", std::chrono::hours(336)}, {"12h", std::chrono::hours(12)},
      {" 1d ", std::chrono::hours(24)}, {"0d", std::nullopt},            {"-1h", std::nullopt},
      {"d", std::nullopt},              {"1.5d", std::nullopt},          {"", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = ParseAge(c.text);
    EXPECT_EQ(got.has_value(), c.want.has_value()) << c.text;
    if (got && c.want) {
      EXPECT_EQ(*got, *c.want) << c.text;
    }
  }
}

}  // namespace
}  // namespace navri::cmd
