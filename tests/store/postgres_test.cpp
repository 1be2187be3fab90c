// The PostgreSQL store against the real server scripts/test starts: locks
// shared by separate instances, layout versions, and a server that goes away
// and comes back.
#include "store/postgres.h"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "base/subprocess.h"
#include "store_test_util.h"

namespace navri::store {
namespace {

using namespace std::chrono_literals;
using testing::Exchange;

const Context kBg = Context::Background();

class PostgresTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto url = testing::PostgresURL();
    if (!url) GTEST_SKIP() << "NAVRI_TEST_POSTGRES_URL is not set (scripts/test sets it)";
    db_ = std::make_unique<testing::ScratchDatabase>(*url);
  }

  // A store as one service instance has it: its own connections.
  std::unique_ptr<Store> Instance() {
    auto s = OpenPostgres(kBg, PostgresOptions{.url = db_->url()});
    EXPECT_TRUE(s) << s.error().Message();
    return s ? std::move(*s) : nullptr;
  }

  // Stops or starts the test server (scripts/test passes a script for it).
  static void Server(const std::string& verb) {
    auto ctl = testing::Env("NAVRI_TEST_POSTGRES_CTL");
    ASSERT_TRUE(ctl) << "NAVRI_TEST_POSTGRES_CTL is not set";
    auto out = process::Run(kBg, process::Options{.argv = {*ctl, verb}, .timeout = 60s});
    ASSERT_TRUE(out);
    ASSERT_EQ(out->exit_code, 0) << verb << ": " << out->out << out->err;
  }

  std::unique_ptr<testing::ScratchDatabase> db_;
};

TEST_F(PostgresTest, LockSerialisesInstances) {
  auto one = Instance(), two = Instance();
  ASSERT_TRUE(one && two);
  auto held = one->Lock(kBg, "shared-session");
  ASSERT_TRUE(held) << held.error().Message();

  std::atomic<bool> got{false};
  std::jthread waiter([&] {
    auto l = two->Lock(kBg, "shared-session");
    EXPECT_TRUE(l) << l.error().Message();
    got = true;
  });
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(got);
  held->reset();
  waiter.join();
  EXPECT_TRUE(got);
}

TEST_F(PostgresTest, LayoutVersions) {
  // Instances starting together on an empty database create the tables once.
  std::vector<std::unique_ptr<Store>> stores(3);
  {
    std::vector<std::jthread> openers;
    for (auto& s : stores) openers.emplace_back([&] { s = Instance(); });
  }
  for (const auto& s : stores) ASSERT_TRUE(s);
  ASSERT_TRUE(stores[0]->Create(kBg, {.ID = "kept"}));

  ASSERT_TRUE(db_->Exec("UPDATE navri_schema SET version = 9"));
  auto newer = OpenPostgres(kBg, PostgresOptions{.url = db_->url()});
  ASSERT_FALSE(newer);
  EXPECT_EQ(newer.error().Message(), "open session database " + db_->url() +
                                         ": the database was written by a newer navri (layout version 9, this one "
                                         "knows up to 3); upgrade navri");
  auto left = db_->Exec("SELECT (SELECT version FROM navri_schema) || ' ' || (SELECT id FROM navri_sessions)");
  ASSERT_TRUE(left);
  EXPECT_EQ(left->Text(0, 0), "9 kept");
}

TEST_F(PostgresTest, ServerGoneThenBack) {
  auto store = Instance(), other = Instance();
  ASSERT_TRUE(store && other);
  std::string id = store->Create(kBg, {.ID = "s"})->ID;
  ASSERT_TRUE(store->Append(kBg, id, Exchange(0)));

  // A run waiting for a lock when the server goes is told so at once.
  auto held = other->Lock(kBg, id);
  ASSERT_TRUE(held);
  std::optional<Error> waiter_error;
  std::jthread waiter([&] {
    auto l = store->Lock(kBg, id);
    if (!l) waiter_error = l.error();
  });
  std::this_thread::sleep_for(300ms);
  Server("stop");
  waiter.join();
  ASSERT_TRUE(waiter_error);
  EXPECT_NE(waiter_error->As<UnavailableError>(), nullptr) << waiter_error->Message();

  for (const Result<void>& r : {store->Append(kBg, id, Exchange(1)), testing::Done(store->Load(kBg, id))}) {
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().As<UnavailableError>(), nullptr) << r.error().Message();
    EXPECT_NE(r.error().Message().find(": session store unavailable: "), std::string::npos) << r.error().Message();
  }

  Server("start");
  held->reset();  // its connection died with the server
  ASSERT_TRUE(store->Append(kBg, id, Exchange(2))) << "reconnects";
  auto c = store->Load(kBg, id);
  ASSERT_TRUE(c) << c.error().Message();
  ASSERT_EQ(c->Messages.size(), 8u);  // the failed append left nothing
  EXPECT_EQ(c->Messages[4].Message.Content, "request 2");
  EXPECT_TRUE(other->Lock(kBg, id));
}

}  // namespace
}  // namespace navri::store
