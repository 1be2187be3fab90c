/*
 * Checks history::Builder, which turns a flat message list into the messages sent to the model
 * within a token Budget. Build splits the list into exchanges at each user message and keeps the
 * last RecencyK as recent. It asks the Retriever to rank the older exchanges against the newest
 * user message and puts the picks above RelevanceMin up front as a user message followed by an
 * acknowledgement. It may also prepend the fact timeline and condensed summaries, and it shortens
 * tool results when room is short. The fakes record what Build hands to the retriever and the
 * summarizer, and a debug callback collects log lines that tests match whole or by prefix.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "memory/history/builder.h"
#include "memory/search/keyword.h"
#include "base/json.h"
#include "base/text.h"
#include "support/messages.h"
#include <fmt/ranges.h>

namespace navri::memory::history {
namespace {

using provider::Message;
using provider::ToolCall;
using namespace testing::messages;

// Returns scripted results and remembers the candidates it was shown.
class FakeRetriever : public search::Retriever, public search::Describer {
 public:
  // The query, n and candidate ids are recorded before the fail check, so a test sees what was
  // offered even when Rank errors. Scores come back in the order of results, and ids not among the
  // candidates are dropped.
  Result<std::vector<search::ScoredCandidate>> Rank(const Context&, std::string_view query,
                                                    std::span<const search::Candidate> cands, int n) override {
    last_query = std::string(query);
    last_n = n;
    ids.clear();
    for (const auto& c : cands) ids.push_back(c.ID);
    if (fail) return Fail("index offline");
    std::vector<search::ScoredCandidate> out;
    for (const auto& [id, score] : results) {
      for (const auto& c : cands) {
        if (c.ID == id) out.push_back({c, score});
      }
    }
    return out;
  }
  // This name shows up in the "retriever=" debug line.
  std::string Describe() const override { return "FakeRetriever"; }

  std::vector<std::pair<std::string, double>> results;
  bool fail = false;
  std::vector<std::string> ids;
  std::string last_query;
  int last_n = 0;
};

class FakeSummarizer : public summarize::Summarizer {
 public:
  // Only EmergencyOverview is scripted; the other methods just return an error.
  Result<std::string> CondenseHistory(const Context&, std::string_view, int64_t, int64_t) override {
    return Fail("unused");
  }
  // Counts calls and keeps the text and both token figures, so a test can check what was sent or
  // that nothing was.
  Result<std::string> EmergencyOverview(const Context&, std::string_view text, int64_t in, int64_t out) override {
    ++calls;
    got_text = std::string(text);
    got_in = in;
    got_out = out;
    if (fail) return Fail("model down");
    return std::string("overview");
  }
  Result<std::string> SummarizeExchange(const Context&, std::string_view) override { return Fail("unused"); }
  Result<std::string> SummarizeHistory(const Context&, std::string_view, int64_t, int64_t) override {
    return Fail("unused");
  }
  int calls = 0;
  bool fail = false;
  std::string got_text;
  int64_t got_in = 0, got_out = 0;
};

class BuilderTest : public ::testing::Test {
 protected:
  tokenizer::Tokenizer tok_ = tokenizer::New("o200k_base").value();
  TokenCache tokens_{tok_};
  facts::Timeline timeline_{tok_, 1500};
  std::shared_ptr<FakeRetriever> retriever_ = std::make_shared<FakeRetriever>();
  std::shared_ptr<FakeSummarizer> summarizer_ = std::make_shared<FakeSummarizer>();
  // Recent exchanges 3, up to 3 picks with no score floor, a tool-result compression threshold of
  // 100 tokens and an emergency target of 50.
  BuilderConfig cfg_{.RecencyK = 3, .RelevanceTopN = 3, .RelevanceMin = 0, .CompressThreshold = 100,
                    .EmergencyCompressTo = 50};
  std::vector<std::string> debug_;

  // Each Builder shares the fixture's token cache, timeline and summarizer, and appends its debug
  // lines to debug_.
  Builder Make(std::shared_ptr<search::Retriever> r) {
    Builder b(summarizer_, std::move(r), &tokens_, &timeline_, cfg_);
    b.SetDebug([this](std::string_view line) { debug_.emplace_back(line); });
    return b;
  }
  Builder Make() { return Make(retriever_); }
  // A budget that leaves exactly room tokens for the messages.
  static Budget Room(int64_t room) { return Budget{.Total = room}; }
  bool Logged(std::string_view prefix) const {
    for (const auto& l : debug_) {
      if (l.starts_with(prefix)) return true;
    }
    return false;
  }
};

// With no user message, the input comes back unchanged even with a Total of 1, so no budget check
// runs.
TEST_F(BuilderTest, WithoutUserMessagesTheListComesBackUnchanged) {
  std::vector<Message> in = {A("hello"), T("x", "stray"), {.Role = "system", .Content = "s"}};
  auto got = Make().Build(Context::Background(), in, Budget{.Total = 1});
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, in);
}

// Three exchanges do not exceed RecencyK, so all are recent and the retriever is never called.
// Messages before the first user message and system messages are dropped, while assistant
// reasoning and tool results are kept.
TEST_F(BuilderTest, FewExchangesAreAllRecentAndRebuilt) {
  Message a = A("", {Call("c1")});
  a.Reasoning = "because";
  std::vector<Message> in = {A("before any user is dropped"), U("one"), a, T("c1", "data"),
                             {.Role = "system", .Content = "not carried"}, U("two"), A("ok"), U("three")};
  auto got = Make().Build(Context::Background(), in, Budget{.Total = 100000});
  ASSERT_TRUE(got);
  std::vector<Message> want = {U("one"), a, T("c1", "data"), U("two"), A("ok"), U("three")};
  EXPECT_EQ(*got, want);
  EXPECT_TRUE(retriever_->ids.empty());
  EXPECT_TRUE(Logged("relevance search: skipped (no old exchanges)"));
}

TEST_F(BuilderTest, DebugLinesOfAFullBuild) {
  std::vector<Message> in;
  for (int i = 0; i < 5; ++i) {
    in.push_back(U(fmt::format("question {}", i)));
    in.push_back(A(fmt::format("answer {}", i)));
  }
  retriever_->results = {{"ex-1", 0.5}, {"ex-0", 0.1}};
  cfg_.RelevanceMin = 0.2;
  auto got = Make().Build(Context::Background(), in, Budget{.Total = 1000, .System = 10, .Tools = 20,
                                                            .MaxCompletion = 100, .SafetyMargin = 50});
  ASSERT_TRUE(got);
  EXPECT_EQ(retriever_->ids, (std::vector<std::string>{"ex-0", "ex-1"}));
  EXPECT_EQ(retriever_->last_query, "question 4");
  EXPECT_EQ(retriever_->last_n, 3);
  std::string t1 = "User: question 1\nNavri: answer 1\n";
  EXPECT_EQ(Contents(*got), (std::vector<std::string>{"[Предыдущий контекст]\n" + t1, "Принято.", "question 2",
                                                      "answer 2", "question 3", "answer 3", "question 4", "answer 4"}));
  // Reserved is system 10 + tools 20 + completion 100 + safety 50 = 180, leaving 820.
  int64_t avail = 1000 - 180;
  int64_t pick = tok_.CountTokens(t1);
  // An exchange costs its two messages' tokens plus 8 of overhead. A pick costs only its rendered
  // text, as the expected line shows.
  int64_t ex = tok_.CountTokens("question 2") + tok_.CountTokens("answer 2") + 8;
  int64_t newest = tok_.CountTokens("question 4") + tok_.CountTokens("answer 4") + 8;
  std::vector<std::string> want = {
      "context builder: retriever=FakeRetriever",
      "context builder: exchanges=5, recency_k=3, relevance_top_n=3, relevance_min=0.20",
      fmt::format("context budget: total=1000, system=10, tools=20, completion=100, safety=50, reserved=180, "
                  "available={}",
                  avail),
      "context split: old=2 exchanges, recent=3 exchanges (last 3)",
      "relevance search: query=\"question 4\", candidates=2",
      "relevance result: id=ex-1 score=0.500 " + t1,
      "relevance result: id=ex-0 score=0.100 User: question 0\nNavri: answer 0\n",
      "relevance skip: id=ex-0 score=0.100 < min=0.20",
      "relevance picks: 1 из 2 кандидатов",
      fmt::format("context assembled: messages=8, relevance_tokens=~{} (1 picks), recency_tokens=~{} (3/3 exchanges), "
                  "compressed_tools=0, remaining={}",
                  pick, newest + 2 * ex, avail - pick - newest - 2 * ex),
  };
  EXPECT_EQ(debug_, want);
}

// A failing retriever and a null retriever both leave no picks; Build still succeeds with the last
// three exchanges.
TEST_F(BuilderTest, RetrieverTroubleLeavesNoPicks) {
  std::vector<Message> in;
  for (int i = 0; i < 5; ++i) in.push_back(U(fmt::format("q{}", i)));
  retriever_->fail = true;
  auto got = Make().Build(Context::Background(), in, Budget{.Total = 1000});
  ASSERT_TRUE(got);
  EXPECT_EQ(Contents(*got), (std::vector<std::string>{"q2", "q3", "q4"}));
  EXPECT_TRUE(Logged("relevance search: error=index offline"));

  debug_.clear();
  ASSERT_TRUE(Make(nullptr).Build(Context::Background(), in, Budget{.Total = 1000}));
  EXPECT_TRUE(Logged("relevance search: skipped (no retriever)"));
  EXPECT_TRUE(Logged("context builder: retriever=none"));
}

// Reserved 50 + 50 equals the Total of 100, which is an error however small the messages are.
TEST_F(BuilderTest, BudgetExceeded) {
  std::vector<Message> in = {U("hi")};
  auto got = Make().Build(Context::Background(), in, Budget{.Total = 100, .System = 50, .MaxCompletion = 50});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "context budget exceeded: reserved 100, total 100");
  // A reply allowed to shrink leaves room for the request.
  auto shrunk = Make().Build(Context::Background(), in,
                             Budget{.Total = 100, .System = 50, .MaxCompletion = 50, .MinCompletion = 40});
  ASSERT_TRUE(shrunk);
  EXPECT_EQ(Contents(*shrunk), (std::vector<std::string>{"hi"}));
}

// The asserts pin that Words(n) is n tokens in this tokenizer. In a recent exchange that is not
// the last one, results over 100 tokens become notes with their line count and tool name. The
// 101-word result plus two lines gives "~3" and "exec". The 100-token result stays, so the
// threshold is strict. Id "9" has no matching call and is named "tool". The newest exchange's
// 300-word result stays whole.
TEST_F(BuilderTest, ToolResultNotesInOlderRecentExchanges) {
  std::string t100 = Words(100), t101 = Words(101);
  ASSERT_EQ(tok_.CountTokens(t100), 100);
  ASSERT_EQ(tok_.CountTokens(t101), 101);
  std::string newest_result = Words(300);
  std::vector<Message> in = {U("a"), A("", {Call("1", "exec"), Call("2", "read")}), T("1", t101 + "\nx\ny"),
                             T("2", t100), T("9", t101), A("done"),
                             U("b"), A("", {Call("3")}), T("3", newest_result)};
  auto got = Make().Build(Context::Background(), in, Budget{.Total = 100000});
  ASSERT_TRUE(got);
  EXPECT_EQ(Contents(*got), (std::vector<std::string>{
                                "a", "", "[exec: результат ~3 строк, данные использованы в ответе выше]", t100,
                                "[tool: результат ~1 строк, данные использованы в ответе выше]", "done", "b", "",
                                newest_result}));
  EXPECT_TRUE(Logged("tool compression: 2 tool result(s) compressed in non-last exchanges (threshold=100 tokens)"));
}

// With 200 tokens, the big recent exchange is skipped while the smaller ones stay. Pick ex-0 does
// not fit, and ex-1 is then not tried even though it would fit.
TEST_F(BuilderTest, PicksStopAtTheFirstMisfitWhileRecentExchangesAreSkipped) {
  std::string big = Words(400, "big");
  std::vector<Message> in = {U("old zero " + big), U("old one"), U("old two"),
                             U("recent big " + big), U("recent small"), U("newest")};
  retriever_->results = {{"ex-0", 0.9}, {"ex-1", 0.8}};
  auto got = Make().Build(Context::Background(), in, Room(200));
  ASSERT_TRUE(got);
  EXPECT_EQ(Contents(*got), (std::vector<std::string>{"recent small", "newest"}));
  EXPECT_TRUE(Logged("relevance budget overflow: need ~"));
  EXPECT_TRUE(Logged("recency: exchange 0 needs ~"));
}

TEST_F(BuilderTest, TimelineCostsItsTokensPlusEight) {
  std::vector<facts::Fact> fs = {{.Type = "requirement", .Content = "ship it", .Timestamp = {}, .ExchangeID = 0}};
  timeline_.Add(fs);
  // The timeline is injected as a user message plus an acknowledgement and costs its own tokens
  // plus 8.
  int64_t cost = timeline_.TotalTokens() + 8;
  std::vector<Message> in = {U("q")};

  const int64_t q = tokens_.Estimated(std::vector<Message>{U("q")});
  auto fits = Make().Build(Context::Background(), in, Room(q + cost));
  ASSERT_TRUE(fits);
  EXPECT_EQ(Contents(*fits), (std::vector<std::string>{timeline_.Render(), "Принято.", "q"}));
  EXPECT_EQ((*fits)[0].Role, "user");
  EXPECT_TRUE(Logged("timeline injected: 1 facts, ~"));

  debug_.clear();
  // One token less and the timeline is skipped whole, with the shortfall logged.
  auto skipped = Make().Build(Context::Background(), in, Room(q + cost - 1));
  ASSERT_TRUE(skipped);
  EXPECT_EQ(Contents(*skipped), (std::vector<std::string>{"q"}));
  EXPECT_TRUE(Logged(fmt::format("timeline skipped: needs ~{} tokens, available={}", cost, cost - 1)));
}

// The newest exchange is squeezed only as far as the room requires: results
// are cut to a common size (earlier turns first), never replaced by notes,
// and the user's request is never cut.
TEST_F(BuilderTest, NewestExchangeIsSqueezedInLevels) {
  // Turn one: three results of 300 tokens; turn two: one of 1000.
  Message a1 = A("", {Call("a"), Call("b"), Call("c")});
  Message a2 = A("next", {Call("d", "exec")});
  std::vector<Message> in = {U("do the work"), a1, T("a", Words(300, "a")), T("b", Words(300, "b")),
                             T("c", Words(300, "c")), a2, T("d", Words(1000, "d"))};
  // full is the whole exchange's estimate and user is the request alone; both bound the room in
  // the cases below.
  const int64_t full = tokens_.Estimated(in);
  const int64_t user = tokens_.Estimated(std::vector<Message>{U("do the work")});
  // Every result at the floor of 50 tokens, and the last turn alone at it.
  auto at_floor = [&](std::vector<Message> m) {
    for (auto& x : m) {
      if (x.Role == "tool") x.Content = tok_.TruncateText(x.Content, 50);
    }
    return tokens_.Estimated(m);
  };
  const int64_t all_floor = at_floor(in);
  const int64_t last_floor = at_floor({U("do the work"), a2, T("d", Words(1000, "d"))});
  // The levels as room shrinks: full - 300 cuts the earlier results only. full - 1000 also cuts
  // the newest result. Below all_floor the intermediate turn is dropped, leaving 3 messages. Below
  // last_floor only the request remains. Below the request's own size, Build returns an error.
  struct Case {
    int64_t room, user_room;
    std::string level;  // "" for the error
    size_t messages;
    bool d_whole;       // the last turn's result is sent whole
  } cases[] = {
      {full - 300, 0, "level 1", 7, true},
      {full - 1000, 0, "level 2", 7, false},
      {all_floor - 1, 0, "level 3", 3, false},
      {last_floor, 0, "level 3", 3, false},
      {last_floor - 1, 0, "level 4", 1, false},
      {3, user, "level 4", 1, false},
      {3, user - 1, "", 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.room);
    debug_.clear();
    Budget b = Room(c.room);
    // The room with the full reply is Total - MaxCompletion = c.room. With the reply shrunk to
    // MinCompletion 1, it is Total - 1 = c.user_room.
    if (c.user_room > 0) {
      // The room for the exchange stays c.room; the reply may give up the rest.
      b.MinCompletion = 1;
      b.MaxCompletion = 1 + c.user_room - c.room;
      b.Total = c.room + b.MaxCompletion;
    }
    auto got = Make().Build(Context::Background(), in, b);
    if (c.level.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Message(),
                fmt::format("message too long: ~{} tokens, the window leaves room for ~{}", user - 4, c.user_room - 4));
      EXPECT_NE(got.error().As<provider::ContextOverflowError>(), nullptr);
      continue;
    }
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_TRUE(Logged("recency: last exchange needs ~"));
    EXPECT_TRUE(Logged("exchange compress: " + c.level)) << fmt::format("{}", fmt::join(debug_, "\n"));
    ASSERT_EQ(got->size(), c.messages);
    EXPECT_EQ(got->front(), U("do the work"));
    if (c.messages > 1) {
      // Only when more than the request remains must the result fit the room; the request alone
      // may exceed it, as with a room of 3.
      EXPECT_LE(tokens_.Estimated(*got), c.room);
    }
    EXPECT_EQ(got->back().Content == Words(1000, "d"), c.d_whole);
    for (const auto& m : *got) {
      if (m.Role != "tool") continue;
      // A cut keeps the result's opening and says so; nothing becomes a note.
      std::string_view w = m.ToolCallID;
      // A cut result still starts with its first words, shown as the call id twice, and never
      // turns into a note.
      EXPECT_TRUE(m.Content.starts_with(std::string(w) + " " + std::string(w))) << m.Content;
      EXPECT_FALSE(text::Contains(m.Content, "результат ~"));
    }
  }
  // Level 1 cuts the earlier results to one size and keeps the newest whole.
  debug_.clear();
  auto l1 = Make().Build(Context::Background(), in, Room(full - 300));
  ASSERT_TRUE(l1);
  // At level 1 the two earlier results are cut to within one token of each other, each between 150
  // and 300 tokens.
  int64_t a = tok_.CountTokens((*l1)[2].Content), c = tok_.CountTokens((*l1)[4].Content);
  EXPECT_LT(a, 300);
  EXPECT_NEAR(a, c, 1);
  EXPECT_GT(a, 150);
  debug_.clear();
  ASSERT_TRUE(Make().Build(Context::Background(), in, Room(last_floor)));
  EXPECT_TRUE(Logged("exchange compress: level 3 (last turn only), dropped 1 intermediate turns"));
}

// A result record is cut inside its content and stays a record.
TEST_F(BuilderTest, CutResultRecordStaysARecord) {
  // The cut happens inside the "content" field, so the record stays valid JSON, keeps is_error and
  // ends with the truncation marker. The JSON wrapping lets the total go about ten tokens over the
  // limit of 60.
  std::string record = DumpJSON(OrderedJson{{"content", Words(400, "line\nx")}, {"is_error", true}});
  std::string cut = CutToolResult(tok_, record, 60);
  auto j = ParseJSON(cut);
  ASSERT_TRUE(j) << cut;
  EXPECT_TRUE((*j)["is_error"].get<bool>());
  EXPECT_TRUE((*j)["content"].get<std::string>().ends_with(tokenizer::kTruncationMarker));
  EXPECT_LE(tok_.CountTokens(cut), 70);
  // Content that is not a record is cut exactly as TruncateText would cut it.
  EXPECT_EQ(CutToolResult(tok_, "plain text " + Words(100), 10), tok_.TruncateText("plain text " + Words(100), 10));
}

// The summaries of condensed ranges go with every request, ahead of relevance
// picks; when room is short the latest (which covers the most) is kept.
TEST_F(BuilderTest, CondensationSummariesArePinned) {
  auto pair = [](std::string s) {
    return std::vector<Message>{U("[Condensed context]\n" + s), A("I have reviewed the condensed context.")};
  };
  std::vector<Message> in;
  for (auto& m : pair(Words(50, "first"))) in.push_back(m);
  for (auto& m : pair(Words(50, "second"))) in.push_back(m);
  for (int i = 0; i < 6; ++i) {
    in.push_back(U(fmt::format("question {}", i)));
    in.push_back(A(fmt::format("answer {}", i)));
  }
  retriever_->results = {{"ex-0", 0.9}};
  // The two condensed pairs lead the input; the extra argument 2 matches their count. Six question
  // exchanges leave ex-0..ex-2 as candidates, and summaries are never offered.
  auto got = Make().Build(Context::Background(), in, Room(10000), 2);
  ASSERT_TRUE(got);
  auto c = Contents(*got);
  ASSERT_GE(c.size(), 6u);
  EXPECT_TRUE(c[0].ends_with(Words(50, "first")));
  EXPECT_TRUE(c[2].ends_with(Words(50, "second")));
  EXPECT_EQ(c[4], "[Предыдущий контекст]\nUser: question 0\nNavri: answer 0\n");
  // Candidates are the older exchanges only, never the summaries.
  EXPECT_EQ(retriever_->ids, (std::vector<std::string>{"ex-0", "ex-1", "ex-2"}));

  // Room for the newest exchange and one summary: the latest stays.
  const int64_t newest = tokens_.Estimated(std::vector<Message>{U("question 5"), A("answer 5")});
  const int64_t one = tokens_.Estimated(pair(Words(50, "second")));
  debug_.clear();
  // The room holds the newest exchange and one summary pair plus 2 tokens, so summary 1 is skipped
  // and the later summary is kept.
  auto tight = Make().Build(Context::Background(), in, Room(newest + one + 2), 2);
  ASSERT_TRUE(tight);
  EXPECT_EQ(Contents(*tight), (std::vector<std::string>{"[Condensed context]\n" + Words(50, "second"),
                                                       "I have reviewed the condensed context.", "question 5",
                                                       "answer 5"}));
  EXPECT_TRUE(Logged("condensed summary 1 skipped: needs ~"));
}

TEST_F(BuilderTest, EmergencyOverviewCollectsToolData) {
  // The read result (21 chars) and the result with no matching call (30 chars) are collected. The
  // 20-char exec result is left out, and the no-match one is labelled "tool".
  std::vector<Message> in = {U("q"), A("", {Call("1", "read"), Call("2", "exec")}), T("1", std::string(21, 'r')),
                             T("2", std::string(20, 'e')), T("3", std::string(30, 'x'))};
  std::vector<const Message*> refs;
  for (const auto& m : in) refs.push_back(&m);
  auto b = Make();
  // The 1000 and 300 token figures reach the summarizer unchanged.
  EXPECT_EQ(b.EmergencyOverview(Context::Background(), refs, 1000, 300), "overview");
  EXPECT_EQ(summarizer_->got_text,
            "--- read ---\n" + std::string(21, 'r') + "\n\n--- tool ---\n" + std::string(30, 'x') + "\n\n");
  EXPECT_EQ(summarizer_->got_in, 1000);
  EXPECT_EQ(summarizer_->got_out, 300);
  EXPECT_TRUE(Logged("emergency overview: ok, overview_tokens=~"));

  summarizer_->fail = true;
  // A summarizer error gives an empty overview and is logged, not returned.
  EXPECT_EQ(b.EmergencyOverview(Context::Background(), refs, 1000, 300), "");
  EXPECT_TRUE(Logged("emergency overview: error=model down"));

  std::vector<Message> small = {U("q"), A("", {Call("1")}), T("1", std::string(20, 's'))};
  refs.clear();
  for (const auto& m : small) refs.push_back(&m);
  summarizer_->calls = 0;
  // With only a 20-char result there is nothing to collect, so the summarizer is not called at
  // all.
  EXPECT_EQ(b.EmergencyOverview(Context::Background(), refs, 1000, 300), "");
  EXPECT_EQ(summarizer_->calls, 0);
  EXPECT_TRUE(Logged("emergency overview: no tool data to summarize"));
}

TEST_F(BuilderTest, KeywordRetrieverBringsBackTheMatchingExchange) {
  std::vector<Message> in = {U("configure nginx proxy"), A("done"), U("weather today"), A("sunny"),
                             U("x"), U("y"), U("how is the nginx proxy doing")};
  // With the real KeywordRetriever, the exchange that shares "nginx proxy" with the newest request
  // is put up front. The unrelated one is not.
  auto got = Make(std::make_shared<search::KeywordRetriever>()).Build(Context::Background(), in, Budget{.Total = 10000});
  ASSERT_TRUE(got);
  EXPECT_EQ(Contents(*got)[0], "[Предыдущий контекст]\nUser: configure nginx proxy\nNavri: done\n");
  EXPECT_EQ(got->back().Content, "how is the nginx proxy doing");
}

}  // namespace
}  // namespace navri::memory::history
