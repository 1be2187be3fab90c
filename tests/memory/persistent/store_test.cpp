#include "memory/persistent/store.h"

#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "base/json.h"
#include "support/temp_dir.h"

namespace navri::memory::persistent {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::shared_ptr<Store> Open(const std::string& path) {
  auto s = NewStore(path);
  if (!s) {
    ADD_FAILURE() << s.error().Message();
    return std::make_shared<Store>(path);
  }
  return *s;
}

std::vector<std::string> Contents(const std::vector<Memory>& ms) {
  std::vector<std::string> out;
  for (const auto& m : ms) out.push_back(m.Content);
  return out;
}

TEST(StoreTest, FileAppearsWithFirstAddAndReadsBack) {
  testing::TempDir tmp;
  std::string path = tmp.Path("project/.navri/memory.json");
  auto s = Open(path);
  EXPECT_EQ(s->Len(), 0u);
  EXPECT_FALSE(fs::exists(tmp.Path("project")));

  ASSERT_TRUE(s->Add({.Content = "Use tabs", .Category = "convention", .Tags = {"style"}}));
  Memory with_session{.ID = "fixed", .Content = "Deploy on Fridays is forbidden", .Category = "decision",
                      .CreatedAt = TimePoint(1700000000123456789ns), .SessionID = "s1"};
  ASSERT_TRUE(s->Add(with_session));

  std::string text = tmp.Read("project/.navri/memory.json");
  EXPECT_TRUE(text.starts_with("{\n  \"version\": 1,\n  \"memories\": [\n    {\n      \"id\": ")) << text;
  auto doc = ParseJSON(text).value();
  ASSERT_EQ(doc["memories"].size(), 2u);
  EXPECT_FALSE(doc["memories"][0].contains("session_id"));
  EXPECT_EQ(doc["memories"][0]["tags"], Json::array({"style"}));
  EXPECT_EQ(doc["memories"][0]["id"].get<std::string>().size(), 36u);
  EXPECT_FALSE(doc["memories"][1].contains("tags"));
  EXPECT_FALSE(fs::exists(path + ".tmp"));

  auto again = Open(path);
  EXPECT_EQ(again->List(), s->List());
  EXPECT_EQ(again->List()[1], with_session);
}

TEST(StoreTest, NearDuplicatesReplaceWithinACategory) {
  testing::TempDir tmp;
  auto s = Open(tmp.Path("m.json"));
  ASSERT_TRUE(s->Add({.Content = "The user prefers tabs for indentation", .Category = "preference"}));
  std::string first_id = s->List()[0].ID;
  ASSERT_TRUE(s->Add({.Content = "User prefers tabs for indentation", .Category = "preference"}));
  ASSERT_EQ(s->Len(), 1u);
  EXPECT_EQ(s->List()[0].Content, "User prefers tabs for indentation");
  EXPECT_NE(s->List()[0].ID, first_id);

  ASSERT_TRUE(s->Add({.Content = "User prefers tabs for indentation", .Category = "fact"}));
  EXPECT_EQ(s->Len(), 2u);

  // 7 shared words of 10 in all: exactly 0.7 is not a duplicate.
  ASSERT_TRUE(s->Add({.Content = "w1 w2 w3 w4 w5 w6 w7 x1 x2 x3", .Category = "convention"}));
  ASSERT_TRUE(s->Add({.Content = "w1 w2 w3 w4 w5 w6 w7", .Category = "convention"}));
  EXPECT_EQ(s->Len(), 4u);
  EXPECT_DOUBLE_EQ(Overlap(Words("w1 w2 w3 w4 w5 w6 w7 x1 x2 x3"), Words("w1 w2 w3 w4 w5 w6 w7")), 0.7);
}

TEST(StoreTest, Words) {
  struct Case {
    std::string in;
    std::vector<std::string> want;
  };
  std::vector<Case> cases = {
      {"Hello, WORLD! hello", {"hello", "world"}},
      {"a b c x1 42", {"x1", "42"}},
      {"Привет, Ёжик! я", {"привет", "ёжик", "я"}},
      {"café_bar snake_case", {"caf", "bar", "snake", "case"}},
      {"?!...", {}},
      {"bad\xff" "bytes", {"bad", "bytes"}},
  };
  for (const auto& c : cases) EXPECT_EQ(Words(c.in), c.want) << c.in;
  EXPECT_EQ(Overlap({}, {"a"}), 0);
}

TEST(StoreTest, Retrieve) {
  testing::TempDir tmp;
  auto s = Open(tmp.Path("m.json"));
  auto now = std::chrono::system_clock::now();
  ASSERT_TRUE(s->Add({.Content = "old build uses ninja", .Category = "fact", .CreatedAt = now - 2000h}));
  ASSERT_TRUE(s->Add({.Content = "release notes go to the wiki", .Category = "decision", .CreatedAt = now - 1h}));
  ASSERT_TRUE(s->Add({.Content = "team style", .Category = "convention", .CreatedAt = now - 10h, .Tags = {"ninja"}}));
  ASSERT_TRUE(s->Add({.Content = "future dated", .Category = "other", .CreatedAt = now + 24h}));

  // Overlap dominates; then the bonuses decide among the rest.
  EXPECT_EQ(Contents(s->Retrieve("How do I run ninja?", 2)),
            (std::vector<std::string>{"team style", "old build uses ninja"}));
  EXPECT_EQ(Contents(s->Retrieve("unrelated words", 10)),
            (std::vector<std::string>{"team style", "release notes go to the wiki", "future dated", "old build uses ninja"}));
  // No usable words: the newest first.
  EXPECT_EQ(Contents(s->Retrieve("? a !", 3)),
            (std::vector<std::string>{"future dated", "release notes go to the wiki", "team style"}));
  EXPECT_TRUE(s->Retrieve("ninja", 0).empty());
  EXPECT_TRUE(Open(tmp.Path("empty.json"))->Retrieve("ninja", 5).empty());
}

TEST(StoreTest, RemoveClearAndErrors) {
  testing::TempDir tmp;
  std::string path = tmp.Path("m.json");
  auto s = Open(path);
  auto missing = s->Remove("nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "memory \"nope\" not found");
  EXPECT_FALSE(fs::exists(path));

  ASSERT_TRUE(s->Add({.ID = "a", .Content = "alpha one", .Category = "fact"}));
  ASSERT_TRUE(s->Add({.ID = "b", .Content = "beta two", .Category = "fact"}));
  ASSERT_TRUE(s->Add({.ID = "c", .Content = "gamma three", .Category = "fact"}));
  ASSERT_TRUE(s->Remove("b"));
  EXPECT_EQ(Contents(Open(path)->List()), (std::vector<std::string>{"alpha one", "gamma three"}));

  ASSERT_TRUE(s->Clear());
  EXPECT_TRUE(ParseJSON(tmp.Read("m.json")).value()["memories"].is_null());
  EXPECT_EQ(Open(path)->Len(), 0u);

  tmp.Write("bad.json", "{\"memories\": [");
  auto bad = NewStore(tmp.Path("bad.json"));
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Message().starts_with("persistent store load: parse " + tmp.Path("bad.json") + ": "))
      << bad.error().Message();
  tmp.Write("types.json", R"({"version":1,"memories":[{"id":1}]})");
  EXPECT_EQ(NewStore(tmp.Path("types.json")).error().Message(),
            "persistent store load: parse " + tmp.Path("types.json") + ": \"id\": expected string");
  EXPECT_FALSE(NewStore(tmp.path()));  // a directory is not a memory file

  // A save that fails keeps the change in memory.
  auto unsaved = Open(tmp.Path("blocker/sub/memory.json"));
  std::string blocker = tmp.Write("blocker", "x");
  auto r = unsaved->Add({.Content = "kept", .Category = "fact"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "mkdir " + blocker + "/sub: mkdir " + blocker + ": not a directory");
  EXPECT_EQ(unsaved->Len(), 1u);
}

TEST(StoreTest, TimeText) {
  struct Case {
    std::string in;
    int64_t unix_nanos;
  };
  std::vector<Case> cases = {
      {"2024-03-01T12:00:00Z", 1709294400000000000},
      {"2024-03-01T12:00:00.5Z", 1709294400500000000},
      {"2024-03-01T15:00:00.123456789+03:00", 1709294400123456789},
      {"2024-03-01T07:30:00-04:30", 1709294400000000000},
  };
  for (const auto& c : cases) {
    auto t = ParseTime(c.in);
    ASSERT_TRUE(t) << c.in;
    EXPECT_EQ(t->time_since_epoch().count(), c.unix_nanos) << c.in;
    EXPECT_EQ(ParseTime(FormatTime(*t)).value(), *t);
  }
  for (std::string bad : {"2024-02-30T00:00:00Z", "2024-03-01 12:00:00Z", "2024-03-01T12:00:00", "0001-01-01T00:00:00Z",
                          "2024-03-01T12:00:00.Z", "yesterday"}) {
    EXPECT_FALSE(ParseTime(bad)) << bad;
  }
}

TEST(StoreTest, ConcurrentUse) {
  testing::TempDir tmp;
  auto s = Open(tmp.Path("m.json"));
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i) {
        ASSERT_TRUE(s->Add({.Content = fmt::format("thread{} item{} distinct", t, i), .Category = "fact"}));
        (void)s->Retrieve("item distinct", 5);
        (void)s->List();
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(s->Len(), 100u);
  EXPECT_EQ(Open(tmp.Path("m.json"))->Len(), 100u);
}

}  // namespace
}  // namespace navri::memory::persistent
