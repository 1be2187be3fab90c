#include <gtest/gtest.h>

#include <fmt/format.h>

#include <atomic>
#include <thread>

#include "base/text.h"
#include "memory/history/store.h"
#include "support/fake_model_server.h"
#include "support/scripted_provider.h"
#include "support/messages.h"

namespace navri::memory::history {
namespace {

using provider::Message;
using provider::ToolCall;
using namespace testing::messages;
using testing::ScriptedProvider;
using testing::ScriptedReply;

StoreConfig Wiring(int64_t window) {
  return StoreConfig{.ContextSize = window, .MaxCompletionRatio = 0.25, .SafetyMarginPct = 10,
                     .MinCompletionTokens = 128, .EmergencyCompressTo = 50, .SummarizeMaxTokens = 768,
                     .OverviewMaxTokens = 768, .CondenseThresholdPct = 75};
}

// A summarizer model that answers condensation and overview requests by their instruction.
std::shared_ptr<ScriptedProvider> Model(std::string summary = "SUMMARY", std::string overview = "OVERVIEW") {
  auto p = std::make_shared<ScriptedProvider>();
  p->SetResponder([summary, overview](const provider::ChatParams& params) {
    bool condense = params.System.find("## Goal") != std::string::npos;
    return testing::TextReply(condense ? summary : overview);
  });
  return p;
}

class StoreTest : public ::testing::Test {
 protected:
  tokenizer::Tokenizer tok_ = tokenizer::New("o200k_base").value();
  std::vector<std::string> debug_;
  std::vector<std::string> logged_;

  std::unique_ptr<Store> Make(StoreConfig cfg, std::shared_ptr<provider::Provider> model = nullptr,
                              std::shared_ptr<embedding::Provider> embedder = nullptr) {
    log::Options opts;
    opts.level = log::kDebug;
    log::Logger logger(std::make_shared<log::TextHandler>(
        [this](std::string_view line) -> Result<void> {
          logged_.emplace_back(line);
          return {};
        },
        opts));
    auto s = NewStore(cfg, tok_, logger, std::move(model), "m", std::move(embedder), BuilderConfig{});
    s->SetDebug([this](std::string_view line) { debug_.emplace_back(line); });
    return s;
  }
  bool Logged(std::string_view prefix) const {
    for (const auto& l : debug_) {
      if (l.starts_with(prefix)) return true;
    }
    return false;
  }
  const Context ctx_ = Context::Background();
};

TEST_F(StoreTest, ReplyBudgetFromTheWindow) {
  struct Case {
    int64_t window, completion, margin;
  } cases[] = {{8192, 1365, 819}, {12000, 2000, 1200}, {65536, 4096, 6553}, {131072, 4096, 13107}, {600, 128, 200}};
  for (const auto& c : cases) {
    debug_.clear();
    auto s = Make(Wiring(c.window));
    EXPECT_EQ(s->MaxCompletion(), c.completion) << c.window;
    EXPECT_EQ(s->SafetyMargin(), c.margin) << c.window;
    s->Append(U("hi"));
    ASSERT_TRUE(s->BuildContext(ctx_, {"sys", {}})) << c.window;
    EXPECT_TRUE(Logged(fmt::format("context budget: total={}, system=1, tools=0, completion={}, safety={},", c.window,
                                   c.completion, c.margin)))
        << c.window;
  }
}

TEST_F(StoreTest, EmptyStoreMeasuresSystemAndToolsAlone) {
  auto s = Make(Wiring(8192));
  std::vector<provider::ToolDefinition> defs = {{"read", "Read a file", R"({"type":"object"})"}};
  ContextRequest req{Words(3000), defs};
  auto got = s->BuildContext(ctx_, req);
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->Messages.empty());
  int64_t input = 3000 + tok_.CountToolDefsTokens(defs);
  EXPECT_EQ(s->InputTokens(), input);
  EXPECT_EQ(got->MaxTokens, std::min<int64_t>(1365, 8192 - input - 819));
  EXPECT_TRUE(Logged(fmt::format("build context: entries=0, effective=0, trimmed=0, input_tokens=~{}, max_tokens={}",
                                 input, got->MaxTokens)));

  // A system text that leaves no room for a short exchange: no request can
  // succeed, and the error says what would be needed.
  auto full = s->BuildContext(ctx_, {Words(7500), {}});
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().Message(),
            "the model's window of 8192 tokens cannot hold a request: navri's instructions and tool definitions take "
            "~7500, with a short exchange ~8511; raise the window to 16384 or more (llama.cpp: -c 16384; Ollama: "
            "num_ctx; LM Studio: the model's context length) and --context-size with it");
  const auto* small = full.error().As<memory::WindowTooSmallError>();
  ASSERT_NE(small, nullptr);
  EXPECT_EQ(small->Window, 8192);
  EXPECT_EQ(small->Needed, 7500 + 64 + 128 + 819);
}

TEST_F(StoreTest, BuilderErrorsPassThrough) {
  auto s = Make(Wiring(8192));
  s->Append(U(Words(1000)));
  auto got = s->BuildContext(ctx_, {Words(6500), {}});
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Message().starts_with("message too long: ~")) << got.error().Message();
}

TEST_F(StoreTest, ProactiveCondensationWhenDue) {
  auto cfg = Wiring(8192);
  cfg.CondenseThresholdPct = 1;  // 81 tokens
  std::string long_text = Words(100);
  struct Case {
    const char* name;
    std::vector<Message> msgs;
    bool condensed;
  } cases[] = {
      {"five entries", {U(long_text), A("a"), U("b"), A("c"), U("d")}, false},
      {"last user at position 2", {U(long_text), A("a"), U("b"), A("c"), A("d"), A("e")}, false},
      {"due", {U(long_text), A("a"), U("b"), A("c"), U("d"), A("e")}, true},
  };
  for (const auto& c : cases) {
    debug_.clear();
    auto model = Model();
    auto s = Make(cfg, model);
    for (const auto& m : c.msgs) s->Append(m);
    auto got = s->BuildContext(ctx_, {"", {}});
    ASSERT_TRUE(got) << c.name;
    EXPECT_EQ(model->CallCount(), c.condensed ? 1u : 0u) << c.name;
    EXPECT_EQ(s->Condensations().size(), c.condensed ? 1u : 0u) << c.name;
  }
  // The due case condensed entries [0, 4) and sends the summary pair first.
  EXPECT_TRUE(Logged("proactive condensation: tokens="));
  EXPECT_TRUE(Logged(fmt::format("condense: entries [0, 4), summary_tokens=~{}", tok_.CountTokens("SUMMARY"))));
}

TEST_F(StoreTest, FailedProactiveCondensationDoesNotStopTheBuild) {
  auto cfg = Wiring(8192);
  cfg.CondenseThresholdPct = 1;
  std::vector<Message> msgs = {U(Words(100)), A("a"), U("b"), A("c"), U("d"), A("e")};
  struct Case {
    const char* name;
    ScriptedReply reply;
    std::string want;
  } cases[] = {
      {"error", testing::ErrorReply(Error("bad gateway")), "proactive condensation failed: condense: bad gateway"},
      {"empty", testing::TextReply(""), "proactive condensation failed: condense: empty summary"},
      {"stall", {.BlockUntilDone = true}, "proactive condensation failed: condense: "},
  };
  for (auto& c : cases) {
    debug_.clear();
    auto model = std::make_shared<ScriptedProvider>();
    model->SetFallback(c.reply);
    auto s = Make(cfg, model);
    for (const auto& m : msgs) s->Append(m);
    auto [tctx, cancel] = WithTimeout(ctx_, std::chrono::milliseconds(200));
    auto got = s->BuildContext(tctx, {"", {}});
    ASSERT_TRUE(got) << c.name;
    EXPECT_EQ(Contents(got->Messages).back(), "e") << c.name;
    EXPECT_TRUE(Logged(c.want)) << c.name;
    EXPECT_TRUE(s->Condensations().empty());
  }
}

TEST_F(StoreTest, TwoCondensationsStackOldestFirst) {
  auto model = std::make_shared<ScriptedProvider>();
  model->Add(testing::TextReply("S1"));
  model->Add(testing::TextReply("S2"));
  auto s = Make(Wiring(8192), model);
  for (const auto& m : {U("q1"), A("a1"), U("q2"), A("a2"), U("q3")}) s->Append(m);
  ASSERT_TRUE(s->Summarize(ctx_));
  for (const auto& m : {A("a3"), U("q4")}) s->Append(m);
  ASSERT_TRUE(s->Summarize(ctx_));

  ASSERT_EQ(s->Condensations().size(), 2u);
  const auto& c1 = s->Condensations()[0];
  const auto& c2 = s->Condensations()[1];
  EXPECT_EQ(std::tuple(c1.ID, c1.StartIndex, c1.EndIndex), std::tuple(1, 0, 4));
  EXPECT_EQ(std::tuple(c2.ID, c2.StartIndex, c2.EndIndex), std::tuple(2, 4, 6));
  EXPECT_EQ(c1.OriginalTokens,
            tok_.CountTokens("q1") + tok_.CountTokens("a1") + tok_.CountTokens("q2") + tok_.CountTokens("a2") + 16);
  EXPECT_EQ(c2.SummaryTokens, tok_.CountTokens("S2"));

  std::string ack = std::string(kCondensedReply);
  EXPECT_EQ(Contents(s->Messages()),
            (std::vector<std::string>{"[Condensed context]\nS1", ack, "[Condensed context]\nS2", ack, "q4"}));
  EXPECT_EQ(Contents(s->OriginalMessages()),
            (std::vector<std::string>{"q1", "a1", "q2", "a2", "q3", "a3", "q4"}));

  // The first summary was written from the two exchanges; the second from a text holding the first summary.
  auto calls = model->Calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].Params.Messages[0].Content, "User: q1\nNavri: a1\n\n\nUser: q2\nNavri: a2\n\n\n");
  EXPECT_EQ(calls[0].Params.MaxTokens, 768);
  EXPECT_EQ(calls[1].Params.Messages[0].Content,
            "User: [Condensed context]\nS1\nNavri: " + ack + "\n\n\nUser: q3\nNavri: a3\n\n\n");
}

TEST_F(StoreTest, SummarizeEdgeCases) {
  {
    auto model = Model();
    auto s = Make(Wiring(8192), model);
    for (const auto& m : {U("only"), A("a"), A("b")}) s->Append(m);
    EXPECT_TRUE(s->Summarize(ctx_));
    EXPECT_EQ(model->CallCount(), 0u);
    EXPECT_TRUE(s->Condensations().empty());
  }
  {
    auto s = Make(Wiring(8192));
    for (const auto& m : {U("q1"), A("a1"), U("q2")}) s->Append(m);
    auto r = s->Summarize(ctx_);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "condense: empty summary");
  }
  {
    auto model = std::make_shared<ScriptedProvider>();
    model->Add(testing::ErrorReply(Error("timeout")));
    auto s = Make(Wiring(8192), model);
    for (const auto& m : {U("q1"), A("a1"), U("q2")}) s->Append(m);
    auto r = s->Summarize(ctx_);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "condense: timeout");
    EXPECT_EQ(s->Messages().size(), 3u);
  }
}

TEST_F(StoreTest, CondenseIgnoresEmptyAndOutOfRangeSpans) {
  auto s = Make(Wiring(8192));
  for (const auto& m : {U("q1"), A("a1"), U("q2")}) s->Append(m);
  s->Condense("x", 2, 2);
  s->Condense("x", 2, 1);
  s->Condense("x", -1, 2);
  s->Condense("x", 0, 4);
  EXPECT_TRUE(s->Condensations().empty());
  EXPECT_EQ(s->Messages().size(), 3u);
  s->Condense("kept", 0, 2);
  ASSERT_EQ(s->Condensations().size(), 1u);
  EXPECT_EQ(s->Condensations()[0].ID, 1);
  EXPECT_EQ(Contents(s->Messages()), (std::vector<std::string>{"[Condensed context]\nkept",
                                                                std::string(kCondensedReply), "q2"}));
}

TEST_F(StoreTest, OverflowRetryAtExactly256) {
  auto s = Make(Wiring(8192), Model());
  for (const auto& m : {U("q1"), A("a1"), U("q2")}) s->Append(m);
  provider::ContextOverflowError retry(7936, 8192);
  auto got = s->HandleOverflow(ctx_, {"sys", {}}, retry);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->MaxTokens, 256);
  EXPECT_EQ(s->InputTokens(), 1 + tok_.CountMessagesTokens(got->Messages));
  EXPECT_EQ(Contents(got->Messages), (std::vector<std::string>{"q1", "a1", "q2"}));
  EXPECT_TRUE(Logged("overflow recovery: retry with max_tokens=256"));
  ASSERT_EQ(logged_.size(), 1u);
  EXPECT_NE(logged_[0].find("context overflow from API, attempting recovery"), std::string::npos);
  EXPECT_NE(logged_[0].find("actual_input=7936 max_context=8192 available=256"), std::string::npos) << logged_[0];
}

TEST_F(StoreTest, OverflowEmergencyAt255LeavesStoredMessagesAlone) {
  auto model = Model("SUM", "OVER");
  auto s = Make(Wiring(8192), model);
  std::vector<Message> msgs = {U("q1"), A("", {{.ID = "r", .Name = "read", .Arguments = "{}"}}),
                               T("r", Words(400)), A("a1"), U("q2"),
                               A("", {{.ID = "e", .Name = "exec", .Arguments = "{}"}}), T("e", Words(300)),
                               T("stray", Words(10))};
  for (const auto& m : msgs) s->Append(m);
  provider::ContextOverflowError emergency(7937, 8192);
  auto got = s->HandleOverflow(ctx_, {"sys", {}}, emergency);
  ASSERT_TRUE(got) << got.error().Message();

  EXPECT_EQ(s->OriginalMessages(), msgs);
  std::string cut = tok_.TruncateText(Words(300), 50);
  // The overview goes before the newest request; the list ends where the conversation does.
  EXPECT_EQ(Contents(got->Messages),
            (std::vector<std::string>{"[Condensed context]\nSUM", std::string(kCondensedReply),
                                      "[Обзор собранных данных]\nOVER", "Принято.", "q2", "", cut, Words(10)}));
  EXPECT_EQ(got->Messages.back().Role, "tool");
  int64_t input = 1 + tok_.CountMessagesTokens(got->Messages);
  EXPECT_EQ(s->InputTokens(), input);
  EXPECT_EQ(got->MaxTokens, std::min<int64_t>(1365, 8192 - input - 819));
  for (const char* line : {"overflow recovery: condensed old entries", "overflow recovery: emergency compress (non-destructive)",
                           "overflow recovery: rebuilt context, input_tokens=~"}) {
    EXPECT_TRUE(Logged(line)) << line;
  }
  auto calls = model->Calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1].Params.MaxTokens, 768);
  EXPECT_EQ(calls[1].Params.Messages[0].Content, "--- exec ---\n" + Words(300) + "\n\n");
}

// A server with a window smaller than the configured one: the overview and
// the rebuilt list are bounded by what it reported, and later requests are
// built for it from the start.
TEST_F(StoreTest, OverflowRecoveryIsBuiltForTheServersWindow) {
  auto model = Model("SUM", "OVER");
  auto s = Make(Wiring(32768), model);
  for (int i = 0; i < 6; ++i) {
    s->Append(U(fmt::format("question {}", i)));
    s->Append(A("", {{.ID = fmt::format("r{}", i), .Name = "read", .Arguments = "{}"}}));
    s->Append(T(fmt::format("r{}", i), Words(2000, fmt::format("data{}", i))));
  }
  auto first = s->BuildContext(ctx_, {"sys", {}});
  ASSERT_TRUE(first);
  const int64_t refused = s->InputTokens();
  ASSERT_GT(refused, 4000);
  // The server counts 10% more than we do and holds 4,096 tokens.
  provider::ContextOverflowError overflow(refused * 11 / 10, 4096);
  auto got = s->HandleOverflow(ctx_, {"sys", {}}, overflow);
  ASSERT_TRUE(got) << got.error().Message();
  int64_t projected = (s->InputTokens() * 11 + 9) / 10;
  EXPECT_LE(projected + got->MaxTokens, 4096 - 409);
  EXPECT_LT(projected, overflow.InputTokens);
  EXPECT_NE(got->Messages.back().Role, "assistant");
  EXPECT_EQ(s->Window(), 4096);
  // The overview request asked for a reply and an input the server can hold.
  auto calls = model->Calls();
  ASSERT_FALSE(calls.empty());
  const auto& ov = calls.back().Params;
  EXPECT_LE(ov.MaxTokens, 1024);
  EXPECT_LE((tok_.CountTokens(ov.System) + tok_.CountTokens(ov.Messages[0].Content) + 16) * 11 / 10 + ov.MaxTokens,
            4096);

  // The next request is built for the server's window, and fits it.
  debug_.clear();
  s->Append(T("r5", "late result"));
  auto next = s->BuildContext(ctx_, {"sys", {}});
  ASSERT_TRUE(next);
  const double ratio = static_cast<double>(overflow.InputTokens) / static_cast<double>(refused);
  EXPECT_TRUE(Logged(fmt::format("context budget: total={},", static_cast<int64_t>(4096 / ratio)))) << debug_[2];
  EXPECT_LE((s->InputTokens() * 11 + 9) / 10 + next->MaxTokens, 4096 - 409);
}

TEST_F(StoreTest, OverflowEmergencyWithoutModelAndWithoutRoom) {
  auto s = Make(Wiring(8192));
  for (const auto& m : {U("q1"), A("a1"), U("q2")}) s->Append(m);
  auto got = s->HandleOverflow(ctx_, {"sys", {}}, provider::ContextOverflowError(9000, 8192));
  ASSERT_TRUE(got);
  EXPECT_EQ(Contents(got->Messages), (std::vector<std::string>{"q1", "a1", "q2"}));
  EXPECT_TRUE(Logged("overflow recovery: condensation failed: condense: empty summary"));

  // A window the server reports too small for the system text cannot be
  // recovered from; the error quotes the server.
  auto full = Make(Wiring(8192));
  for (const auto& m : {U("q1"), A("a1"), U("q2")}) full->Append(m);
  auto r = full->HandleOverflow(ctx_, {Words(3000), {}},
                                provider::ContextOverflowError(3500, 3072, "prompt too long for 3072"));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Message().starts_with("the model's window of 3072 tokens cannot hold a request: ")) << r.error().Message();
  EXPECT_TRUE(text::Contains(r.error().Message(), "; the server said: prompt too long for 3072;")) << r.error().Message();
}

// Automatic condensation is tried once per user turn however many requests
// the turn makes; after N failures in a row the next 2^N - 1 turns go
// without; a hung summarizer fails at its time limit. An explicit request,
// and the emergency path of an overflow, still try in a skipped turn.
TEST_F(StoreTest, FailedCondensationBacksOff) {
  auto cfg = Wiring(8192);
  cfg.CondenseThresholdPct = 1;
  cfg.SummarizeTimeout = std::chrono::milliseconds(200);
  struct Case {
    const char* name;
    ScriptedReply reply;
  } cases[] = {{"error", testing::ErrorReply(Error("bad gateway"))}, {"hang", {.BlockUntilDone = true}}};
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    debug_.clear();
    auto model = std::make_shared<ScriptedProvider>();
    model->SetFallback(c.reply);
    auto s = Make(cfg, model);
    for (const auto& m : {U(Words(100)), A("a"), U("b"), A("c"), U("d"), A("e")}) s->Append(m);
    std::vector<size_t> per_turn;
    for (int turn = 0; turn < 8; ++turn) {
      const size_t before = model->CallCount();
      s->Append(U(fmt::format("more {}", turn)));
      for (int request = 0; request < 3; ++request) ASSERT_TRUE(s->BuildContext(ctx_, {"", {}}));
      per_turn.push_back(model->CallCount() - before);
    }
    EXPECT_EQ(per_turn, (std::vector<size_t>{1, 0, 1, 0, 0, 0, 1, 0}));
    EXPECT_TRUE(Logged("proactive condensation: skipped (tried this turn, or 3 failures in a row until turn "));

    // Turn 8 of the store's count is skipped; asking still tries.
    size_t before = model->CallCount();
    EXPECT_FALSE(s->Summarize(ctx_));
    EXPECT_EQ(model->CallCount(), before + 1);
    debug_.clear();
    before = model->CallCount();
    // Whether the rebuild then fits does not matter here.
    (void)s->HandleOverflow(ctx_, {"", {}}, provider::ContextOverflowError(8192, 8192));
    EXPECT_TRUE(Logged("overflow recovery: condensation failed: ")) << c.name;
    EXPECT_GE(model->CallCount(), before + 1);
  }
}

// Facts come from whole exchanges, tool calls and results included, once a
// later request has closed them; the open exchange adds nothing yet.
TEST_F(StoreTest, FactsAreExtractedPerExchange) {
  auto s = Make(Wiring(8192));
  s->Append(U("build the parser"));
  s->Append(A("", {{.ID = "1", .Name = "read", .Arguments = R"({"path":"src/parse.go"})"}}));
  ASSERT_TRUE(s->BuildContext(ctx_, {"", {}}));
  EXPECT_EQ(s->Timeline().Len(), 0u);

  // A result record: lines are counted in its content, not its JSON text.
  s->Append(T("1", R"({"content":"a\nb\nc"})"));
  s->Append(A("", {{.ID = "2", .Name = "exec", .Arguments = R"({"command":"make"})"}}));
  s->Append(T("2", R"({"content":"make: *** no rule","is_error":true})"));
  ASSERT_TRUE(s->BuildContext(ctx_, {"", {}}));
  EXPECT_EQ(s->Timeline().Len(), 0u);

  s->Append(A("done"));
  s->Append(U("now test it"));
  auto got = s->BuildContext(ctx_, {"", {}});
  ASSERT_TRUE(got);
  std::vector<std::string> facts;
  for (const auto& f : s->Timeline().Facts()) facts.push_back(f.Type + ": " + f.Content);
  EXPECT_EQ(facts, (std::vector<std::string>{"requirement: build the parser", "finding: прочитан parse.go (3 строк)",
                                             "action: не удалось: команда make", "error: exec: make: *** no rule"}));
  EXPECT_TRUE(Logged(fmt::format("timeline: 4 facts, ~{} tokens", s->Timeline().TotalTokens())));
  // The timeline leads the context.
  EXPECT_EQ(got->Messages[0].Content, s->Timeline().Render());
  EXPECT_EQ(got->Messages[1].Content, "Принято.");

  // Further builds of the same open exchange add nothing.
  ASSERT_TRUE(s->BuildContext(ctx_, {"", {}}));
  EXPECT_EQ(s->Timeline().Len(), 4u);
  s->Append(A("tested"));
  s->Append(U("thanks"));
  ASSERT_TRUE(s->BuildContext(ctx_, {"", {}}));
  ASSERT_EQ(s->Timeline().Len(), 5u);
  EXPECT_EQ(s->Timeline().Facts()[4].Type, "context");
  EXPECT_EQ(s->Timeline().Facts()[4].ExchangeID, 1);

  // Replaced conversations are regrouped from the start.
  s->SetMessages({U("fresh start"), A("ok"), U("next")});
  EXPECT_EQ(s->Timeline().Len(), 0u);
  ASSERT_TRUE(s->BuildContext(ctx_, {"", {}}));
  ASSERT_EQ(s->Timeline().Len(), 1u);
  EXPECT_EQ(s->Timeline().Facts()[0].Type, "requirement");
}

// The tail a caller sends after the messages is measured like the system text.
TEST_F(StoreTest, TailCountsLikeTheSystemText) {
  auto s = Make(Wiring(8192));
  s->Append(U("hi"));
  ContextRequest req{"sys", {}, Words(500)};
  auto got = s->BuildContext(ctx_, req);
  ASSERT_TRUE(got);
  EXPECT_TRUE(Logged("context budget: total=8192, system=505, "));
  EXPECT_EQ(s->InputTokens(), 505 + tok_.CountMessagesTokens(got->Messages));
}

TEST_F(StoreTest, SetMessagesEmptyClearsAllButInputTokens) {
  auto s = Make(Wiring(8192), Model());
  for (const auto& m : {U("q1"), A("a1"), U("q2")}) s->Append(m);
  ASSERT_TRUE(s->Summarize(ctx_));
  ASSERT_TRUE(s->BuildContext(ctx_, {"", {}}));
  int64_t last = s->InputTokens();
  ASSERT_GT(last, 0);
  s->SetMessages({});
  EXPECT_TRUE(s->Entries().empty());
  EXPECT_TRUE(s->Condensations().empty());
  EXPECT_EQ(s->Timeline().Len(), 0u);
  EXPECT_TRUE(s->Messages().empty());
  EXPECT_EQ(s->InputTokens(), last);
  // Numbers restart.
  for (const auto& m : {U("q1"), A("a1"), U("q2")}) s->Append(m);
  ASSERT_TRUE(s->Summarize(ctx_));
  EXPECT_EQ(s->Condensations()[0].ID, 1);
  EXPECT_EQ(s->Entries()[2].Index, 2);
}

TEST_F(StoreTest, InputTokensIsReadableWhileARunBuilds) {
  auto s = Make(Wiring(8192));
  s->SetDebug(nullptr);
  std::atomic<bool> stop{false};
  std::thread reader([&] {
    while (!stop.load()) EXPECT_GE(s->InputTokens(), 0);
  });
  for (int i = 0; i < 200; ++i) {
    s->Append(U(fmt::format("question {}", i)));
    ASSERT_TRUE(s->BuildContext(ctx_, {"sys", {}}));
    s->Append(A("answer"));
  }
  stop.store(true);
  reader.join();
  EXPECT_GT(s->InputTokens(), 0);
}

TEST_F(StoreTest, EmbeddingsTroubleFallsBackToKeywords) {
  testsupport::FakeModelServer server;
  testsupport::Reply stall = testsupport::JSONReply("{}");
  stall.HeadDelay = testsupport::kForever;
  server.Queue("POST", "/v1/embeddings", testsupport::JSONReply("not json"));
  server.Queue("POST", "/v1/embeddings", stall);
  std::vector<embedding::OpenAIOption> opts{embedding::WithTimeout(std::chrono::milliseconds(300))};
  auto s = Make(Wiring(8192), nullptr, embedding::NewOpenAI(server.BaseURL(), "emb", opts));
  for (const auto& m : {U("configure nginx proxy"), A("done"), U("weather"), A("sunny"), U("x"), U("y"),
                        U("is the nginx proxy up")}) {
    s->Append(m);
  }
  for (int i = 0; i < 2; ++i) {
    debug_.clear();
    auto got = s->BuildContext(ctx_, {"", {}});
    ASSERT_TRUE(got);
    EXPECT_TRUE(Logged("context builder: retriever=HybridRetriever (keyword-only: embedding=openai dim=0"));
    EXPECT_TRUE(Logged("relevance result: id=ex-0 "));
    EXPECT_EQ(got->Messages.back().Content, "is the nginx proxy up");
  }
  EXPECT_EQ(server.RequestCount(), 2u);
}

}  // namespace
}  // namespace navri::memory::history
