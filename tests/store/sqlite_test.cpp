// The SQLite store shared by real processes: two writers at once, a writer
// killed mid-transaction, a database from a newer program.
#include "store/sqlite.h"

#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <iostream>
#include <thread>

#include <gtest/gtest.h>

#include "base/subprocess.h"
#include "store_test_util.h"
#include "support/temp_dir.h"

namespace navri::store {
namespace {

using namespace std::chrono_literals;
using testing::Env;
using testing::Exchange;
using testing::LineReader;

const Context kBg = Context::Background();

// Raw access for what the store does not offer: setting up and inspecting.
std::string Sql(const std::string& path, const std::string& sql) {
  sqlite3* db = nullptr;
  sqlite3_open(path.c_str(), &db);
  std::string out;
  char* err = nullptr;
  sqlite3_exec(
      db, sql.c_str(),
      [](void* o, int n, char** vals, char**) {
        for (int i = 0; i < n; ++i) *static_cast<std::string*>(o) += vals[i] ? vals[i] : "";
        return 0;
      },
      &out, &err);
  if (err != nullptr) out = std::string("error: ") + err;
  sqlite3_free(err);
  sqlite3_close(db);
  return out;
}

std::unique_ptr<Store> MustOpen(const std::string& path) {
  auto s = OpenSQLite(kBg, SQLiteOptions{.path = path});
  EXPECT_TRUE(s) << s.error().Message();
  return s ? std::move(*s) : nullptr;
}

void Say(const std::string& line) { std::cout << "@@" << line << std::endl; }

// Saves exchange i and, in the same transaction, a state that counts it.
Result<void> SaveTurn(Store& s, const std::string& id, int i, size_t result_bytes) {
  MemoryState state{.InputTokens = i + 1};
  return s.Append(kBg, id, Exchange(i, result_bytes), &state);
}

// The body of the child processes the tests below start; skipped when the
// suite runs normally.
TEST(SQLiteChild, Writer) {
  auto mode = Env("NAVRI_STORE_CHILD");
  if (!mode) GTEST_SKIP() << "runs only as a child of the tests below";
  std::string path = *Env("NAVRI_STORE_DB"), id = *Env("NAVRI_STORE_ID");
  bool hang = false;
  auto s = OpenSQLite(kBg, SQLiteOptions{.path = path, .before_commit = [&] {
                                           if (!hang) return;
                                           Say("in-transaction");
                                           for (;;) ::pause();
                                         }});
  ASSERT_TRUE(s) << s.error().Message();
  Store& store = **s;
  if (*mode == "writers") {
    std::string line;
    std::getline(std::cin, line);  // both start together
    for (int i = 0; i < 150; ++i) {
      ASSERT_TRUE(SaveTurn(store, id, i, 2000));
      provider::Message m{.Role = provider::kRoleUser, .Content = fmt::format("{}:{}", id, i)};
      auto r = store.Append(kBg, *Env("NAVRI_STORE_SHARED"), {&m, 1});
      ASSERT_TRUE(r) << r.error().Message();
    }
    return;
  }
  int before_hang = *mode == "hang" ? 3 : 1 << 30;
  for (int i = 0;; ++i) {
    hang = i == before_hang;
    auto r = SaveTurn(store, id, i, 256 * 1024);
    ASSERT_TRUE(r) << r.error().Message();
    Say(fmt::format("committed {}", i));
  }
}

std::unique_ptr<process::Child> StartChild(const std::string& mode, const std::string& db, const std::string& id,
                                           const std::string& shared = "") {
  std::vector<std::string> env = process::Environ();
  env.push_back("NAVRI_STORE_CHILD=" + mode);
  env.push_back("NAVRI_STORE_DB=" + db);
  env.push_back("NAVRI_STORE_ID=" + id);
  env.push_back("NAVRI_STORE_SHARED=" + shared);
  auto c = process::Child::Start(
      process::Options{.argv = {"/proc/self/exe", "--gtest_filter=SQLiteChild.Writer"}, .env = env});
  EXPECT_TRUE(c) << c.error().Message();
  return c ? std::move(*c) : nullptr;
}

std::string ExitText(std::optional<int> status) {
  if (!status) return "still running";
  if (WIFSIGNALED(*status)) return fmt::format("killed by signal {}", WTERMSIG(*status));
  return fmt::format("exit {}", WEXITSTATUS(*status));
}

TEST(SQLiteStore, TwoProcessesWriteAtOnce) {
  navri::testing::TempDir dir;
  std::string db = dir.Path("s.db");
  auto store = MustOpen(db);
  std::string a = store->Create(kBg, {.ID = "a"})->ID, b = store->Create(kBg, {.ID = "b"})->ID;
  std::string shared = store->Create(kBg, {.ID = "shared"})->ID;

  auto ca = StartChild("writers", db, a, shared), cb = StartChild("writers", db, b, shared);
  ASSERT_TRUE(ca && cb);
  ASSERT_TRUE(ca->Write(kBg, "go\n"));
  ASSERT_TRUE(cb->Write(kBg, "go\n"));
  std::jthread drain_a([&] { LineReader(ca->stdout_fd()).Next("never", 300s); });
  std::jthread drain_b([&] { LineReader(cb->stdout_fd()).Next("never", 300s); });
  auto sa = ca->WaitFor(300s), sb = cb->WaitFor(300s);
  ASSERT_TRUE(sa && WIFEXITED(*sa) && WEXITSTATUS(*sa) == 0) << ExitText(sa);
  ASSERT_TRUE(sb && WIFEXITED(*sb) && WEXITSTATUS(*sb) == 0) << ExitText(sb);

  for (const std::string& id : {a, b}) {
    auto c = store->Load(kBg, id);
    ASSERT_TRUE(c) << c.error().Message();
    ASSERT_EQ(c->Messages.size(), 600u) << id;
    for (int i = 0; i < 150; ++i) EXPECT_EQ(c->Messages[static_cast<size_t>(4 * i)].Message.Content, fmt::format("request {}", i));
    EXPECT_EQ(c->State.InputTokens, 150);
  }
  auto s = store->Load(kBg, shared);
  ASSERT_TRUE(s);
  ASSERT_EQ(s->Messages.size(), 300u);
  int next_a = 0, next_b = 0, switches = 0;  // each writer's own order kept
  for (size_t i = 0; i < s->Messages.size(); ++i) {
    const std::string& text = s->Messages[i].Message.Content;
    int& next = text[0] == 'a' ? next_a : next_b;
    EXPECT_EQ(text.substr(2), std::to_string(next++));
    if (i > 0 && text[0] != s->Messages[i - 1].Message.Content[0]) switches++;
  }
  EXPECT_GT(switches, 1) << "the writers did not overlap";
  EXPECT_EQ(Sql(db, "PRAGMA integrity_check"), "ok");
}

// After a kill -9 the database opens, every committed turn is there with the
// state saved beside it, and the turn in flight is either whole or absent.
void ExpectTurns(const std::string& db, const std::string& id, int at_least, int at_most) {
  EXPECT_EQ(Sql(db, "PRAGMA integrity_check"), "ok");
  auto store = MustOpen(db);
  ASSERT_TRUE(store);
  auto c = store->Load(kBg, id);
  ASSERT_TRUE(c) << c.error().Message();
  int turns = static_cast<int>(c->Messages.size() / 4);
  EXPECT_EQ(c->Messages.size() % 4, 0u);
  EXPECT_GE(turns, at_least);
  EXPECT_LE(turns, at_most);
  EXPECT_EQ(c->State.InputTokens, turns);
  EXPECT_EQ(c->Info.MessageCount, 4 * turns);
  for (int i = 0; i < turns; ++i) EXPECT_EQ(c->Messages[static_cast<size_t>(4 * i + 3)].Message.Content, fmt::format("answer {}", i));
}

TEST(SQLiteStore, WriterKilledMidTransaction) {
  navri::testing::TempDir dir;
  std::string db = dir.Path("s.db");
  ASSERT_TRUE(MustOpen(db)->Create(kBg, {.ID = "k"}));
  // Stopped inside the fourth turn's transaction, just before its commit.
  auto child = StartChild("hang", db, "k");
  ASSERT_TRUE(child);
  LineReader out(child->stdout_fd());
  ASSERT_TRUE(out.Next("@@in-transaction"));
  child->Signal(SIGKILL);
  ASSERT_TRUE(child->WaitFor(10s));
  ExpectTurns(db, "k", 3, 3);
}

TEST(SQLiteStore, WriterKilledAtRandomMoments) {
  navri::testing::TempDir dir;
  std::string db = dir.Path("s.db");
  for (int round = 0; round < 4; ++round) {
    std::string id = fmt::format("r{}", round);
    ASSERT_TRUE(MustOpen(db)->Create(kBg, {.ID = id}));
    auto child = StartChild("loop", db, id);
    ASSERT_TRUE(child);
    LineReader out(child->stdout_fd());
    std::optional<std::string> last;
    for (int i = 0; i < 2 + round; ++i) last = out.Next("@@committed ");
    ASSERT_TRUE(last);
    std::this_thread::sleep_for(std::chrono::milliseconds(round * 3));
    child->Signal(SIGKILL);
    ASSERT_TRUE(child->WaitFor(10s));
    // Turns reported after the last one read may have committed too.
    while (auto more = out.Next("@@committed ", 1s)) last = more;
    int reported = std::stoi(*last) + 1;
    ExpectTurns(db, id, reported, reported + 1);
  }
}

TEST(SQLiteStore, NewerDatabaseIsRefusedAndLeftAlone) {
  navri::testing::TempDir dir;
  std::string db = dir.Path("s.db");
  ASSERT_TRUE(MustOpen(db)->Create(kBg, {.ID = "x"}));
  Sql(db, "PRAGMA user_version = 7");
  std::string before = dir.Read("s.db");

  auto s = OpenSQLite(kBg, SQLiteOptions{.path = db});
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message(),
            db + " was written by a newer navri (layout version 7, this one knows up to 3); upgrade navri");
  EXPECT_EQ(dir.Read("s.db"), before);
}

// A database of the first layout gains the origin column when opened; its
// conversations were all held in the chat.
TEST(SQLiteStore, FirstLayoutGainsTheOrigin) {
  navri::testing::TempDir dir;
  std::string db = dir.Path("s.db");
  Sql(db,
      "CREATE TABLE sessions (id TEXT PRIMARY KEY, title TEXT NOT NULL DEFAULT '', model TEXT NOT NULL DEFAULT '', "
      "project TEXT NOT NULL DEFAULT '', created_at INTEGER NOT NULL, updated_at INTEGER NOT NULL, "
      "message_count INTEGER NOT NULL DEFAULT 0, message_bytes INTEGER NOT NULL DEFAULT 0, "
      "state TEXT NOT NULL DEFAULT '', state_bytes INTEGER NOT NULL DEFAULT 0);"
      "CREATE TABLE messages (id INTEGER PRIMARY KEY, session_id TEXT NOT NULL, seq INTEGER NOT NULL, "
      "created_at INTEGER NOT NULL, body TEXT NOT NULL, UNIQUE (session_id, seq));"
      "INSERT INTO sessions (id, model, project, created_at, updated_at) VALUES ('old1', 'm', '/p', 1, 1);"
      "PRAGMA user_version = 1;");
  auto s = OpenSQLite(kBg, SQLiteOptions{.path = db});
  ASSERT_TRUE(s) << s.error().Message();
  auto page = (*s)->List(kBg, ListOptions{.Origin = "chat"});
  ASSERT_TRUE(page) << page.error().Message();
  ASSERT_EQ(page->Sessions.size(), 1u);
  EXPECT_EQ(page->Sessions[0].ID, "old1");
  EXPECT_EQ(page->Sessions[0].Origin, "chat");
  EXPECT_EQ(Sql(db, "PRAGMA user_version"), "3");
}

TEST(SQLiteStore, OpenErrorsAndFileMode) {
  navri::testing::TempDir dir;
  std::string junk = dir.Write("junk.db", std::string(4096, 'j'));
  auto s = OpenSQLite(kBg, SQLiteOptions{.path = junk});
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message(), "open session database " + junk + ": sqlite: file is not a database");
  EXPECT_EQ(dir.Read("junk.db"), std::string(4096, 'j'));

  dir.Write("file", "");
  s = OpenSQLite(kBg, SQLiteOptions{.path = dir.Path("file/s.db")});
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message(),
            "open session database " + dir.Path("file/s.db") + ": mkdir " + dir.Path("file") + ": not a directory");

  // A new database is private to its owner and in WAL mode.
  std::string db = dir.Path("new/dir/s.db");
  ASSERT_TRUE(MustOpen(db));
  struct stat st {};
  ASSERT_EQ(::stat(db.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(Sql(db, "PRAGMA journal_mode"), "wal");
}

// Another process holding the write lock makes a writer wait, up to its
// limit or until its run is cancelled; never for ever.
TEST(SQLiteStore, BusyDatabaseWaitsThenFails) {
  navri::testing::TempDir dir;
  std::string db = dir.Path("s.db");
  auto s = OpenSQLite(kBg, SQLiteOptions{.path = db, .busy_timeout = 300ms});
  ASSERT_TRUE(s);
  ASSERT_TRUE((*s)->Create(kBg, {.ID = "x"}));

  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(db.c_str(), &other), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
  auto m = Exchange(0);
  auto r = (*s)->Append(kBg, "x", m);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "save messages: sqlite: database is locked");

  auto [ctx, cancel] = WithTimeout(kBg, 100ms);
  auto slow = OpenSQLite(kBg, SQLiteOptions{.path = db, .busy_timeout = 60s});
  ASSERT_TRUE(slow);
  auto started = Clock::now();
  r = (*slow)->Append(ctx, "x", m);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrDeadlineExceeded())) << r.error().Message();
  EXPECT_LT(Clock::now() - started, 30s);

  sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr);
  sqlite3_close(other);
  EXPECT_TRUE((*s)->Append(kBg, "x", m));  // free again
}

// What lies at the database path before navri opens it: something other than
// a file is refused at once (a FIFO would block the open for good), and a
// database others may read is made private, with a word about it.
TEST(SQLiteStore, WhatLiesAtThePath) {
  navri::testing::TempDir dir;
  std::string fifo = dir.Path("fifo.db");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto s = OpenSQLite(kBg, SQLiteOptions{.path = fifo});
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message(), "open session database " + fifo + ": " + fifo + " is not a regular file");

  std::string db = dir.Path("open.db");
  ASSERT_TRUE(MustOpen(db)->Create(kBg, {.ID = "x"}));
  ASSERT_EQ(::chmod(db.c_str(), 0644), 0);
  std::vector<std::string> warnings;
  auto opened = OpenSQLite(kBg, SQLiteOptions{.path = db, .warn = [&](const std::string& w) { warnings.push_back(w); }});
  ASSERT_TRUE(opened) << opened.error().Message();
  struct stat st {};
  ASSERT_EQ(::stat(db.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(warnings, std::vector<std::string>{db + " was readable by others (mode 644); made private (0600)"});
  EXPECT_TRUE((*opened)->Info(kBg, "x"));
  warnings.clear();
  ASSERT_TRUE(OpenSQLite(kBg, SQLiteOptions{.path = db, .warn = [&](const std::string& w) { warnings.push_back(w); }}));
  EXPECT_TRUE(warnings.empty());
}

// A session lock holds for every connection to the database, as it does for
// other processes: each open file description is a holder of its own.
TEST(SQLiteStore, SessionLocksHoldAcrossConnections) {
  navri::testing::TempDir dir;
  auto mine = MustOpen(dir.Path("s.db"));
  auto other = MustOpen(dir.Path("s.db"));
  auto held = mine->Lock(kBg, "s1");
  ASSERT_TRUE(held && *held);

  auto busy = other->TryLock(kBg, "s1");
  ASSERT_TRUE(busy);
  EXPECT_EQ(*busy, nullptr);
  auto free_one = other->TryLock(kBg, "s2");
  ASSERT_TRUE(free_one);
  EXPECT_NE(*free_one, nullptr);

  auto [ctx, cancel] = WithTimeout(kBg, 100ms);
  auto late = other->Lock(ctx, "s1");
  ASSERT_FALSE(late);
  EXPECT_TRUE(late.error().Is(ErrDeadlineExceeded())) << late.error().Message();

  std::atomic<bool> got{false};
  std::jthread waiter([&] {
    auto mine_now = other->Lock(kBg, "s1");
    EXPECT_TRUE(mine_now && *mine_now);
    got = true;
  });
  held->reset();
  waiter.join();
  EXPECT_TRUE(got);
}

// A database of the first layout opens with its conversations as they were.
TEST(SQLiteStore, FirstLayoutIsMigrated) {
  navri::testing::TempDir dir;
  std::string db = dir.Path("v1.db");
  std::string made = Sql(db, R"(
    CREATE TABLE sessions (id TEXT PRIMARY KEY, title TEXT NOT NULL DEFAULT '', model TEXT NOT NULL DEFAULT '',
      project TEXT NOT NULL DEFAULT '', created_at INTEGER NOT NULL, updated_at INTEGER NOT NULL,
      message_count INTEGER NOT NULL DEFAULT 0, message_bytes INTEGER NOT NULL DEFAULT 0,
      state TEXT NOT NULL DEFAULT '', state_bytes INTEGER NOT NULL DEFAULT 0);
    CREATE INDEX sessions_by_update ON sessions(updated_at);
    CREATE INDEX sessions_by_project ON sessions(project, updated_at);
    CREATE TABLE messages (id INTEGER PRIMARY KEY, session_id TEXT NOT NULL, seq INTEGER NOT NULL,
      created_at INTEGER NOT NULL, body TEXT NOT NULL, UNIQUE (session_id, seq));
    INSERT INTO sessions (id, title, model, project, created_at, updated_at) VALUES ('old', 't', 'm', '/repo/sub', 1, 2);
    PRAGMA user_version = 1;)");
  ASSERT_EQ(made, "");
  auto s = MustOpen(db);
  ASSERT_TRUE(s);
  EXPECT_EQ(Sql(db, "PRAGMA user_version"), "3");
  auto info = s->Info(kBg, "old");
  ASSERT_TRUE(info) << info.error().Message();
  EXPECT_EQ(info->Project, "/repo/sub");
  EXPECT_EQ(info->Folder, "");
  auto page = s->List(kBg, ListOptions{.Project = "/repo"});
  ASSERT_TRUE(page);
  ASSERT_EQ(page->Sessions.size(), 1u);
  EXPECT_EQ(page->Sessions[0].ID, "old");
}

}  // namespace
}  // namespace navri::store
