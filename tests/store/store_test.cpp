// What every backend promises, run against SQLite and (when scripts/test
// started a server) PostgreSQL.
#include "store/store.h"

#include <algorithm>
#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "base/text.h"
#include "store/postgres.h"
#include "store/sqlite.h"
#include "store/time.h"
#include "store_test_util.h"
#include "support/temp_dir.h"

namespace navri::store {
namespace {

using namespace std::chrono_literals;
using testing::Contents;
using testing::Exchange;

// Passed to every store call. Only the cancelled lock wait in SessionLockSerialisesRuns derives a
// timed context from it.
const Context kBg = Context::Background();

// Fills every part of the state: one summary, one timeline entry, a token count and an Extra JSON
// object. Equality checks then cover nested fields too. The tokens argument lets a test make two
// states that differ, such as 10 and 20 in StateAndRewrite.
MemoryState SampleState(int64_t tokens) {
  return MemoryState{
      .Summaries = {{.ID = 1, .Start = 0, .End = 4, .Text = "read f0.txt", .SummaryTokens = 12,
                     .OriginalTokens = 300, .CreatedAt = NowMillis()}},
      .Timeline = {{.Type = "requirement", .Content = "request 0", .At = NowMillis(), .ExchangeID = 1}},
      .InputTokens = tokens,
      .Extra = Json{{"next_exchange", 2}},
  };
}

// Runs each test once per backend name. Every run gets a fresh store: a SQLite file in its own
// temporary directory, or a new scratch PostgreSQL database.
class StoreTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    // Any parameter other than "sqlite" takes the PostgreSQL path below.
    if (GetParam() == "sqlite") {
      auto s = OpenSQLite(kBg, SQLiteOptions{.path = dir_.Path("s.db")});
      ASSERT_TRUE(s) << s.error().Message();
      store_ = std::move(*s);
      return;
    }
    auto url = testing::PostgresURL();
    if (!url) GTEST_SKIP() << "NAVRI_TEST_POSTGRES_URL is not set (scripts/test sets it)";
    // The scratch database must exist before OpenPostgres connects to its URL.
    db_ = std::make_unique<testing::ScratchDatabase>(*url);
    auto s = OpenPostgres(kBg, PostgresOptions{.url = db_->url()});
    ASSERT_TRUE(s) << s.error().Message();
    store_ = std::move(*s);
  }

  // On failure it records a non-fatal failure and returns "". Later assertions on that id then
  // fail instead of the test stopping here.
  std::string NewConversation(std::string project = "/p") {
    auto info = store_->Create(kBg, NewSession{.Model = "m1", .Project = std::move(project)});
    EXPECT_TRUE(info) << info.error().Message();
    return info ? info->ID : "";
  }

  // Members are destroyed in reverse order. store_ therefore closes before db_ drops the scratch
  // database and before dir_ removes the SQLite file.
  navri::testing::TempDir dir_;
  std::unique_ptr<testing::ScratchDatabase> db_;
  std::unique_ptr<Store> store_;
};

TEST_P(StoreTest, SavedConversationLoadsAsItWas) {
  std::string id = NewConversation();
  auto turn0 = Exchange(0);
  // The leading spaces and the second line exercise the title rule checked below.
  turn0[0].Content = "  fix the flaky login test\nthen run the suite";
  // Puts a NUL and a lone 0xff byte into the tool result, the third message of the exchange.
  turn0[2].Content += std::string(1, '\0') + "nul and \xff bad byte";
  // Appended one by one, as a run produces them; the state goes with the last.
  for (size_t i = 0; i + 1 < turn0.size(); ++i) ASSERT_TRUE(store_->Append(kBg, id, {&turn0[i], 1}));
  MemoryState state = SampleState(1234);
  ASSERT_TRUE(store_->Append(kBg, id, {&turn0.back(), 1}, &state));
  auto turn1 = Exchange(1);
  ASSERT_TRUE(store_->Append(kBg, id, turn1));

  auto c = store_->Load(kBg, id);
  ASSERT_TRUE(c) << c.error().Message();
  std::vector<provider::Message> want = turn0;
  want.insert(want.end(), turn1.begin(), turn1.end());
  want[2].Content = text::SanitizeUTF8(want[2].Content);  // invalid bytes are replaced, the rest kept
  // Contents drops the stored metadata so only the provider messages are compared.
  EXPECT_EQ(Contents(*c), want);
  EXPECT_EQ(c->Messages[1].Message.ToolCalls[0].Arguments, "{\"path\": \"f0.txt\",\"a\":1}");
  EXPECT_EQ(c->State, state);  // an append without state keeps the last one
  // The title is the first line of the first request with its leading spaces trimmed.
  EXPECT_EQ(c->Info.Title, "fix the flaky login test");
  // Two exchanges of four messages each give 8.
  EXPECT_EQ(c->Info.MessageCount, 8);
  EXPECT_EQ(c->Info.Model, "m1");
  EXPECT_EQ(c->Info.Project, "/p");
  // Each tool result alone holds 200 'x' bytes, so the total passes 400.
  EXPECT_GT(c->Info.Bytes, 400);
  EXPECT_LE(c->Info.CreatedAt, c->Info.UpdatedAt);

  // Create with a known id opens the conversation rather than emptying it.
  auto again = store_->Create(kBg, NewSession{.ID = id, .Model = "other"});
  ASSERT_TRUE(again);
  EXPECT_EQ(again->MessageCount, 8);
  // The model given on the second Create is ignored, and the first one stays.
  EXPECT_EQ(again->Model, "m1");
}

TEST_P(StoreTest, StateAndRewrite) {
  std::string id = NewConversation();
  // Exchange(0) has four messages and no state, which sets up the later check of 4 messages.
  ASSERT_TRUE(store_->Append(kBg, id, Exchange(0), nullptr));
  ASSERT_TRUE(store_->SaveState(kBg, id, SampleState(10)));
  MemoryState later = SampleState(20);
  later.Summaries.clear();
  ASSERT_TRUE(store_->SaveState(kBg, id, later));
  auto c = store_->Load(kBg, id);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->State, later);  // replaced whole, not merged
  EXPECT_EQ(c->Messages.size(), 4u);

  // A rewritten conversation keeps only the new messages, numbered afresh.
  auto fresh = Exchange(7);
  // Replaces all stored messages with the first two messages of Exchange(7) and clears the state.
  // The append after it must continue from those two, so Contents equals all four.
  ASSERT_TRUE(store_->Replace(kBg, id, {fresh.data(), 2}, MemoryState{}));
  ASSERT_TRUE(store_->Append(kBg, id, {fresh.data() + 2, 2}));
  c = store_->Load(kBg, id);
  ASSERT_TRUE(c);
  EXPECT_EQ(Contents(*c), fresh);
  EXPECT_EQ(c->State, MemoryState{});
  EXPECT_EQ(c->Info.MessageCount, 4);
  // Still "request 0", although the first request of the new messages reads "request 7".
  EXPECT_EQ(c->Info.Title, "request 0");  // the title stays with the conversation
}

TEST_P(StoreTest, ListFindDeletePrune) {
  std::string a = NewConversation("/p");
  // The 5ms gaps give each conversation a distinct timestamp, so the newest-first order below is
  // fixed.
  std::this_thread::sleep_for(5ms);
  std::string b = NewConversation("/q");
  std::this_thread::sleep_for(5ms);
  std::string c = NewConversation("/p");
  std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(store_->Append(kBg, a, Exchange(0)));  // a becomes the newest

  auto all = store_->List(kBg, ListOptions{});
  ASSERT_TRUE(all);
  EXPECT_EQ(all->Total, 3);
  ASSERT_EQ(all->Sessions.size(), 3u);
  // Order is by last update: a was appended to last, then c, then b.
  EXPECT_EQ(all->Sessions[0].ID, a);
  EXPECT_EQ(all->Sessions[1].ID, c);
  EXPECT_EQ(all->Sessions[2].ID, b);
  // Project "/p" holds a and c. Offset 1 with limit 1 returns the second newest, c, while Total
  // still counts both matches.
  auto page = store_->List(kBg, ListOptions{.Project = "/p", .Limit = 1, .Offset = 1});
  ASSERT_TRUE(page);
  EXPECT_EQ(page->Total, 2);
  ASSERT_EQ(page->Sessions.size(), 1u);
  EXPECT_EQ(page->Sessions[0].ID, c);

  // Eight leading characters of b's id match only b here.
  auto found = store_->FindByPrefix(kBg, b.substr(0, 8), 10);
  ASSERT_TRUE(found);
  ASSERT_EQ(found->size(), 1u);
  EXPECT_EQ(found->front().ID, b);
  found = store_->FindByPrefix(kBg, "%", 10);  // no pattern characters
  ASSERT_TRUE(found);
  EXPECT_TRUE(found->empty());

  ASSERT_TRUE(store_->Delete(kBg, a));
  // Done turns Load's result into Result<void> so the three calls fit one list. After the delete,
  // each of them must report NotFoundError.
  for (const Result<void>& r : {store_->Delete(kBg, a), store_->Append(kBg, a, Exchange(1)), testing::Done(store_->Load(kBg, a))}) {
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().As<NotFoundError>(), nullptr) << r.error().Message();
  }

  auto info_c = store_->Info(kBg, c);
  ASSERT_TRUE(info_c);
  // After a is deleted, only b is older than c, so exactly one conversation is pruned and c itself
  // stays.
  auto pruned = store_->Prune(kBg, info_c->UpdatedAt);  // strictly older than c
  ASSERT_TRUE(pruned);
  EXPECT_EQ(*pruned, 1);
  all = store_->List(kBg, ListOptions{});
  ASSERT_TRUE(all);
  ASSERT_EQ(all->Sessions.size(), 1u);
  EXPECT_EQ(all->Sessions[0].ID, c);
}

// A project lists the conversations recorded as its own, and older ones
// (saved before the folder was recorded apart) held in a folder below it.
TEST_P(StoreTest, AProjectListsItsConversations) {
  // Each creation is followed by a 5ms sleep so the expected lists can be written newest first.
  auto add = [&](std::string project, std::string folder) {
    auto info = store_->Create(kBg, NewSession{.Model = "m", .Project = project, .Folder = folder});
    EXPECT_TRUE(info) << info.error().Message();
    EXPECT_EQ(info->Folder, folder);
    std::this_thread::sleep_for(5ms);
    return info ? info->ID : "";
  };
  std::string mine = add("/repo", "/repo/src");
  // An empty folder stands for a conversation saved before folders were recorded. It is matched
  // through its project path, which lies below /repo.
  std::string older = add("/repo/sub", "");
  std::string other = add("/repo2", "/repo2");
  std::string nested = add("/repo/nested", "/repo/nested/x");
  struct Case {
    std::string project;
    std::vector<std::string> want;  // newest first
  };
  // "/repo" gets older through its project path and mine through its folder. It does not get
  // nested, whose recorded folder is its own. "/re" matches nothing, so a bare string prefix is
  // not enough. An empty project lists all four.
  for (const auto& c : std::vector<Case>{{"/repo", {older, mine}},
                                         {"/repo2", {other}},
                                         {"/repo/nested", {nested}},
                                         {"/re", {}},
                                         {"", {nested, other, older, mine}}}) {
    auto page = store_->List(kBg, ListOptions{.Project = c.project});
    ASSERT_TRUE(page) << page.error().Message();
    std::vector<std::string> got;
    for (const auto& info : page->Sessions) got.push_back(info.ID);
    EXPECT_EQ(got, c.want) << c.project;
    EXPECT_EQ(page->Total, static_cast<int64_t>(c.want.size())) << c.project;
  }
}

// Each conversation keeps where it was held; a list can ask for one origin.
TEST_P(StoreTest, OriginIsKeptAndFilters) {
  struct Case {
    std::string origin;
    std::string id;
  };
  // Two "run" entries check that a filter can return more than one conversation.
  std::vector<Case> made = {{"chat", ""}, {"run", ""}, {"api", ""}, {"run", ""}};
  for (Case& c : made) {
    auto info = store_->Create(kBg, NewSession{.Model = "m", .Project = "/p", .Origin = c.origin});
    ASSERT_TRUE(info) << info.error().Message();
    EXPECT_EQ(info->Origin, c.origin);
    c.id = info->ID;
  }
  auto loaded = store_->Load(kBg, made[2].id);
  ASSERT_TRUE(loaded) << loaded.error().Message();
  EXPECT_EQ(loaded->Info.Origin, "api");
  for (const char* origin : {"chat", "run", "api", ""}) {
    auto page = store_->List(kBg, ListOptions{.Project = "/p", .Origin = origin});
    ASSERT_TRUE(page) << page.error().Message();
    size_t want = 0;
    // An empty origin means no filter, so want is 4 for "" and 2 for "run".
    for (const Case& c : made) want += std::string(origin).empty() || c.origin == origin ? 1 : 0;
    EXPECT_EQ(page->Total, static_cast<int64_t>(want)) << origin;
    ASSERT_EQ(page->Sessions.size(), want) << origin;
    for (const SessionInfo& s : page->Sessions) {
      if (*origin != '\0') {
        EXPECT_EQ(s.Origin, origin);
      }
    }
  }
}

TEST_P(StoreTest, BadSessionIDsAreRefused) {
  // The refused ids are 201 characters long, contain a newline, or are not valid UTF-8.
  for (std::string id : {std::string(201, 'a'), std::string("a\nb"), std::string("\xff\xfe")}) {
    auto r = store_->Create(kBg, NewSession{.ID = id});
    ASSERT_FALSE(r) << id;
    EXPECT_TRUE(r.error().Message().starts_with("create session: ")) << r.error().Message();
  }
}

// Several tasks append to one conversation at once: nothing is lost and
// each task's messages keep their order.
TEST_P(StoreTest, ConcurrentAppendsKeepEveryMessage) {
  std::string id = NewConversation();
  // Four tasks of 25 appends each give 100 messages.
  constexpr int kTasks = 4, kEach = 25;
  std::vector<std::jthread> tasks;
  std::atomic<int> failures{0};
  for (int t = 0; t < kTasks; ++t) {
    tasks.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        provider::Message m{.Role = provider::kRoleUser, .Content = fmt::format("{}:{}", t, i)};
        if (!store_->Append(kBg, id, {&m, 1})) failures++;
      }
    });
  }
  // Clearing the jthreads joins them all before the results are checked.
  tasks.clear();
  EXPECT_EQ(failures, 0);
  auto c = store_->Load(kBg, id);
  ASSERT_TRUE(c);
  ASSERT_EQ(c->Messages.size(), static_cast<size_t>(kTasks * kEach));
  std::vector<int> next(kTasks, 0);
  for (const auto& m : c->Messages) {
    // The first character of a message is its task digit, which works while kTasks stays below 10.
    // next[t] checks each task's own order, however the tasks interleaved.
    int t = m.Message.Content[0] - '0';
    EXPECT_EQ(m.Message.Content, fmt::format("{}:{}", t, next[t]++));
  }
}

TEST_P(StoreTest, SessionLockSerialisesRuns) {
  auto first = store_->Lock(kBg, "s1");
  ASSERT_TRUE(first) << first.error().Message();
  auto other = store_->Lock(kBg, "s2");  // another session is free
  ASSERT_TRUE(other);

  std::atomic<bool> got{false};
  // Only one lock on "s1" may be held at a time, so this thread blocks until first is released.
  std::jthread waiter([&] {
    auto second = store_->Lock(kBg, "s1");
    EXPECT_TRUE(second);
    got = true;
  });
  // After 200ms, got still being false shows the waiter was blocked.
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(got);
  // Resetting the held handle releases "s1" and lets the waiter through.
  first->reset();
  waiter.join();
  EXPECT_TRUE(got);

  // A waiter whose run is cancelled stops waiting.
  auto held = store_->Lock(kBg, "s3");
  ASSERT_TRUE(held);
  // "s3" stays held, so this wait can only end when the 200ms deadline passes.
  auto [ctx, cancel] = WithTimeout(kBg, 200ms);
  auto late = store_->Lock(ctx, "s3");
  ASSERT_FALSE(late);
  EXPECT_TRUE(late.error().Is(ErrDeadlineExceeded())) << late.error().Message();
}

// Each test is named after its backend.
INSTANTIATE_TEST_SUITE_P(Backends, StoreTest, ::testing::Values("sqlite", "postgres"),
                         [](const auto& info) { return info.param; });

// An empty document decodes to an empty state. A newer version is refused with an upgrade message,
// and a JSON array is refused outright.
TEST(StateDocument, RoundTripAndNewerVersion) {
  MemoryState s = SampleState(99);
  auto back = DecodeState(EncodeState(s));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, s);
  EXPECT_EQ(*DecodeState(""), MemoryState{});

  auto newer = DecodeState(R"({"version": 2, "input_tokens": 5})");
  ASSERT_FALSE(newer);
  EXPECT_EQ(newer.error().Message(), "memory state version 2 is newer than this navri reads (1); upgrade navri");
  EXPECT_FALSE(DecodeState("[1]"));
}

TEST(Location, ParsesSettings) {
  struct Case {
    std::string setting;
    Location::Kind kind;
    std::string target;  // "" when the setting is refused
  };
  // A target of "" together with kind kNone marks a refused setting, except "none", which parses
  // to kNone.
  const Case cases[] = {
      {"", Location::Kind::kSQLite, "/home/u/.navri/sessions.db"},
      {"sqlite", Location::Kind::kSQLite, "/home/u/.navri/sessions.db"},
      {"sqlite:/tmp/x/../s.db", Location::Kind::kSQLite, "/tmp/s.db"},
      {"none", Location::Kind::kNone, ""},
      {"postgres://u:pw@db:5432/navri", Location::Kind::kPostgres, "postgres://u:pw@db:5432/navri"},
      {"postgresql://db/navri", Location::Kind::kPostgres, "postgresql://db/navri"},
      {"sqlite:", Location::Kind::kNone, ""},
      {"mysql://db", Location::Kind::kNone, ""},
  };
  for (const auto& c : cases) {
    // The second argument is the default path used for "" and for a bare "sqlite".
    auto loc = ParseLocation(c.setting, "/home/u/.navri/sessions.db");
    if (c.target.empty() && c.kind == Location::Kind::kNone && c.setting != "none") {
      EXPECT_FALSE(loc) << c.setting;
      continue;
    }
    ASSERT_TRUE(loc) << c.setting << ": " << loc.error().Message();
    EXPECT_EQ(loc->kind, c.kind) << c.setting;
    EXPECT_EQ(loc->target, c.target) << c.setting;
  }
  // Describe hides the password of a PostgreSQL URL and keeps the rest. A URL without a password
  // is returned unchanged.
  EXPECT_EQ(Describe({Location::Kind::kPostgres, "postgres://u:secret@db:5432/n?sslmode=require"}),
            "postgres://u:***@db:5432/n?sslmode=require");
  EXPECT_EQ(Describe({Location::Kind::kPostgres, "postgres://u@db/n"}), "postgres://u@db/n");
}

// Takes the first non-blank line, trimmed. It cuts 100 characters to 80 plus "..." and turns a tab
// into a space.
TEST(Title, FirstLineCut) {
  EXPECT_EQ(TitleFrom("\n  hello there \nmore"), "hello there");
  EXPECT_EQ(TitleFrom(std::string(100, 'a')), std::string(80, 'a') + "...");
  EXPECT_EQ(TitleFrom("tab\there"), "tab here");
}

}  // namespace
}  // namespace navri::store
