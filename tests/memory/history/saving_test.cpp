#include <gtest/gtest.h>

#include <fmt/format.h>

#include "memory/history/store.h"
#include "store/sqlite.h"
#include "support/messages.h"
#include "support/scripted_provider.h"
#include "support/temp_dir.h"

namespace navri::memory::history {
namespace {

using namespace testing::messages;
using testing::ScriptedProvider;

StoreConfig Wiring(int64_t window) {
  return StoreConfig{.ContextSize = window, .MaxCompletionRatio = 0.25, .SafetyMarginPct = 10,
                     .MinCompletionTokens = 128, .EmergencyCompressTo = 50, .SummarizeMaxTokens = 768,
                     .OverviewMaxTokens = 768, .CondenseThresholdPct = 75};
}

class SavingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = store::OpenSQLite(ctx, store::SQLiteOptions{.path = dir.Path("sessions.db")});
    ASSERT_TRUE(opened) << opened.error().Message();
    db = std::move(*opened);
  }
  std::unique_ptr<Store> Make(std::shared_ptr<provider::Provider> model = nullptr) {
    log::Logger logger(std::make_shared<log::TextHandler>(
        [this](std::string_view line) -> Result<void> {
          logged.emplace_back(line);
          return {};
        },
        log::Options{}));
    return NewStore(Wiring(32768), tok, logger, std::move(model), "m", nullptr, BuilderConfig{});
  }
  SaveTarget Target(std::string id, bool exists = false) {
    return SaveTarget{.DB = db, .ID = std::move(id), .Model = "m", .Project = "/p", .Exists = exists};
  }
  std::unique_ptr<Store> Reloaded(const std::string& id) {
    auto c = db->Load(ctx, id);
    EXPECT_TRUE(c) << c.error().Message();
    auto s = Make();
    if (c) s->Restore(*c);
    return s;
  }

  testing::TempDir dir;
  std::shared_ptr<store::Store> db;
  tokenizer::Tokenizer tok = tokenizer::New("o200k_base").value();
  std::vector<std::string> logged;
  const Context ctx = Context::Background();
};

// A conversation with everything the memory keeps besides messages: two
// condensations, facts, a server window learned from an overflow.
TEST_F(SavingTest, ARestoredMemoryBehavesAsTheOriginal) {
  auto model = std::make_shared<ScriptedProvider>();
  model->SetResponder([](const provider::ChatParams&) { return testing::TextReply("SUMMARY"); });
  auto s = Make(model);
  s->SaveTo(Target("c1"));
  for (int i = 0; i < 6; ++i) {
    s->Append(U(fmt::format("question {}", i)));
    s->Append(A("", {Call(fmt::format("r{}", i), "exec", R"({"command":"make"})")}));
    s->Append(T(fmt::format("r{}", i), Words(300, fmt::format("data{}", i))));
    s->Append(A(fmt::format("answer {}", i)));
    ASSERT_TRUE(s->BuildContext(ctx, {"sys", {}}));
    if (i == 2 || i == 4) {
      ASSERT_TRUE(s->Summarize(ctx));
    }
  }
  provider::ContextOverflowError overflow(s->InputTokens() * 11 / 10, 4096);
  ASSERT_TRUE(s->HandleOverflow(ctx, {"sys", {}}, overflow));
  s->Append(U("and now?"));
  ASSERT_EQ(s->Condensations().size(), 2u);
  ASSERT_GT(s->Timeline().Len(), 0u);

  auto r = Reloaded("c1");
  EXPECT_EQ(r->Messages(), s->Messages());
  EXPECT_EQ(r->OriginalMessages(), s->OriginalMessages());
  EXPECT_EQ(r->InputTokens(), s->InputTokens());
  EXPECT_EQ(r->Window(), s->Window());
  EXPECT_EQ(r->Timeline().Render(), s->Timeline().Render());
  EXPECT_EQ(store::EncodeState(r->State()), store::EncodeState(s->State()));
  // The next request is the same from both.
  auto want = s->BuildContext(ctx, {"sys", {}});
  auto got = r->BuildContext(ctx, {"sys", {}});
  ASSERT_TRUE(want && got);
  EXPECT_EQ(got->Messages, want->Messages);
  EXPECT_EQ(got->MaxTokens, want->MaxTokens);
  EXPECT_EQ(r->InputTokens(), s->InputTokens());
}

TEST_F(SavingTest, EachMessageIsSavedAsItComesAndClearStartsANewConversation) {
  auto s = Make();
  s->SaveTo(Target("c2"));
  s->Append(U("first request\nsecond line"));
  auto info = db->Info(ctx, "c2");
  ASSERT_TRUE(info) << info.error().Message();
  EXPECT_EQ(info->MessageCount, 1);
  EXPECT_EQ(info->Title, "first request");
  EXPECT_EQ(info->Model, "m");
  EXPECT_EQ(info->Project, "/p");
  s->Append(A("", {Call("1")}));
  s->Append(T("1", "result"));
  EXPECT_EQ(db->Info(ctx, "c2")->MessageCount, 3);

  // A rewrite replaces the saved messages.
  s->SetMessages({U("fresh"), A("ok")});
  EXPECT_EQ(Contents(Reloaded("c2")->OriginalMessages()), (std::vector<std::string>{"fresh", "ok"}));

  // Clearing keeps the old conversation and saves the next under a new id.
  s->SetMessages({});
  EXPECT_NE(s->SessionID(), "c2");
  EXPECT_EQ(db->Info(ctx, "c2")->MessageCount, 2);
  EXPECT_FALSE(db->Info(ctx, s->SessionID()));  // nothing said yet: nothing saved
  s->Append(U("new topic"));
  EXPECT_EQ(db->Info(ctx, s->SessionID())->Title, "new topic");
}

// A save that fails is reported and logged; the conversation goes on.
TEST_F(SavingTest, AFailedSaveKeepsTheMessage) {
  auto s = Make();
  s->SaveTo(Target("c3"));
  std::vector<std::string> errors;
  s->OnSaveError([&](const Error& e) { errors.push_back(e.Message()); });
  s->Append(U("q"));
  ASSERT_TRUE(db->Delete(ctx, "c3"));
  s->Append(A("the answer"));
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_TRUE(errors[0].starts_with("save message: ")) << errors[0];
  EXPECT_EQ(Contents(s->OriginalMessages()), (std::vector<std::string>{"q", "the answer"}));
  ASSERT_FALSE(logged.empty());
  EXPECT_NE(logged.back().find("conversation not saved"), std::string::npos) << logged.back();
}

}  // namespace
}  // namespace navri::memory::history
