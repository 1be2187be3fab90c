#include <gtest/gtest.h>

#include <fmt/format.h>

#include "memory/history/builder.h"
#include "memory/search/keyword.h"

namespace navri::memory::history {
namespace {

using provider::Message;
using provider::ToolCall;

Message U(std::string c) { return {.Role = "user", .Content = std::move(c)}; }
Message A(std::string c, std::vector<ToolCall> calls = {}) {
  return {.Role = "assistant", .Content = std::move(c), .ToolCalls = std::move(calls)};
}
Message T(std::string id, std::string c) { return {.Role = "tool", .Content = std::move(c), .ToolCallID = std::move(id)}; }
ToolCall Call(std::string id, std::string name = "read") { return {.ID = std::move(id), .Name = std::move(name), .Arguments = "{}"}; }

// " wN" words: one token each.
std::string Words(int n, std::string_view tag = "w") {
  std::string s;
  for (int i = 0; i < n; ++i) s += fmt::format("{}{}", i == 0 ? "" : " ", tag);
  return s;
}

std::vector<std::string> Contents(const std::vector<Message>& ms) {
  std::vector<std::string> out;
  for (const auto& m : ms) out.push_back(m.Content);
  return out;
}

// Returns scripted results and remembers the candidates it was shown.
class FakeRetriever : public search::Retriever, public search::Describer {
 public:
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
  std::string Describe() const override { return "FakeRetriever"; }

  std::vector<std::pair<std::string, double>> results;
  bool fail = false;
  std::vector<std::string> ids;
  std::string last_query;
  int last_n = 0;
};

class FakeSummarizer : public summarize::Summarizer {
 public:
  Result<std::string> CondenseHistory(const Context&, std::string_view, int64_t, int64_t) override {
    return Fail("unused");
  }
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
  tokenizer::Tokenizer tok = tokenizer::New("o200k_base").value();
  TokenCache tokens{tok};
  facts::Timeline timeline{tok, 1500};
  std::shared_ptr<FakeRetriever> retriever = std::make_shared<FakeRetriever>();
  std::shared_ptr<FakeSummarizer> summarizer = std::make_shared<FakeSummarizer>();
  BuilderConfig cfg{.RecencyK = 3, .RelevanceTopN = 3, .RelevanceMin = 0, .CompressThreshold = 100,
                    .EmergencyCompressTo = 50};
  std::vector<std::string> debug;

  Builder Make(std::shared_ptr<search::Retriever> r) {
    Builder b(summarizer, std::move(r), &tokens, &timeline, cfg);
    b.SetDebug([this](std::string_view line) { debug.emplace_back(line); });
    return b;
  }
  Builder Make() { return Make(retriever); }
  // A budget that leaves exactly room tokens once the query is reserved.
  Budget Room(std::string_view query, int64_t room) const {
    return Budget{.Total = tok.CountTokens(query) + room};
  }
  bool Logged(std::string_view prefix) const {
    for (const auto& l : debug) {
      if (l.starts_with(prefix)) return true;
    }
    return false;
  }
};

TEST_F(BuilderTest, WithoutUserMessagesTheListComesBackUnchanged) {
  std::vector<Message> in = {A("hello"), T("x", "stray"), {.Role = "system", .Content = "s"}};
  auto got = Make().Build(Context::Background(), in, Budget{.Total = 1});
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, in);
}

TEST_F(BuilderTest, FewExchangesAreAllRecentAndRebuilt) {
  Message a = A("", {Call("c1")});
  a.Reasoning = "because";
  std::vector<Message> in = {A("before any user is dropped"), U("one"), a, T("c1", "data"),
                             {.Role = "system", .Content = "not carried"}, U("two"), A("ok"), U("three")};
  auto got = Make().Build(Context::Background(), in, Budget{.Total = 100000});
  ASSERT_TRUE(got);
  std::vector<Message> want = {U("one"), a, T("c1", "data"), U("two"), A("ok"), U("three")};
  EXPECT_EQ(*got, want);
  EXPECT_TRUE(retriever->ids.empty());
  EXPECT_TRUE(Logged("relevance search: skipped (no old exchanges)"));
}

TEST_F(BuilderTest, DebugLinesOfAFullBuild) {
  std::vector<Message> in;
  for (int i = 0; i < 5; ++i) {
    in.push_back(U(fmt::format("question {}", i)));
    in.push_back(A(fmt::format("answer {}", i)));
  }
  retriever->results = {{"ex-1", 0.5}, {"ex-0", 0.1}};
  cfg.RelevanceMin = 0.2;
  auto got = Make().Build(Context::Background(), in, Budget{.Total = 1000, .System = 10, .Tools = 20,
                                                            .MaxCompletion = 100, .SafetyMargin = 50});
  ASSERT_TRUE(got);
  EXPECT_EQ(retriever->ids, (std::vector<std::string>{"ex-0", "ex-1"}));
  EXPECT_EQ(retriever->last_query, "question 4");
  EXPECT_EQ(retriever->last_n, 3);
  std::string t1 = "User: question 1\nNavri: answer 1\n";
  EXPECT_EQ(Contents(*got), (std::vector<std::string>{"[Предыдущий контекст]\n" + t1, "Принято.", "question 2",
                                                      "answer 2", "question 3", "answer 3", "question 4", "answer 4"}));
  int64_t q = tok.CountTokens("question 4");
  int64_t avail = 1000 - (q + 180);
  int64_t pick = tok.CountTokens(t1);
  int64_t ex = tok.CountTokens("question 2") + tok.CountTokens("answer 2") + 8;
  int64_t newest = tok.CountTokens("question 4") + tok.CountTokens("answer 4") + 8;
  std::vector<std::string> want = {
      "context builder: retriever=FakeRetriever",
      "context builder: exchanges=5, recency_k=3, relevance_top_n=3, relevance_min=0.20",
      fmt::format("context budget: total=1000, system=10, tools=20, completion=100, safety=50, reserved={}, "
                  "available={}",
                  q + 180, avail),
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
  EXPECT_EQ(debug, want);
}

TEST_F(BuilderTest, RetrieverTroubleLeavesNoPicks) {
  std::vector<Message> in;
  for (int i = 0; i < 5; ++i) in.push_back(U(fmt::format("q{}", i)));
  retriever->fail = true;
  auto got = Make().Build(Context::Background(), in, Budget{.Total = 1000});
  ASSERT_TRUE(got);
  EXPECT_EQ(Contents(*got), (std::vector<std::string>{"q2", "q3", "q4"}));
  EXPECT_TRUE(Logged("relevance search: error=index offline"));

  debug.clear();
  ASSERT_TRUE(Make(nullptr).Build(Context::Background(), in, Budget{.Total = 1000}));
  EXPECT_TRUE(Logged("relevance search: skipped (no retriever)"));
  EXPECT_TRUE(Logged("context builder: retriever=none"));
}

TEST_F(BuilderTest, BudgetExceeded) {
  std::vector<Message> in = {U("hi")};
  auto got = Make().Build(Context::Background(), in, Budget{.Total = 100, .System = 50, .MaxCompletion = 49});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), fmt::format("context budget exceeded: reserved {}, total 100", 99 + tok.CountTokens("hi")));
}

TEST_F(BuilderTest, ToolResultNotesInOlderRecentExchanges) {
  std::string t100 = Words(100), t101 = Words(101);
  ASSERT_EQ(tok.CountTokens(t100), 100);
  ASSERT_EQ(tok.CountTokens(t101), 101);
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

TEST_F(BuilderTest, PicksStopAtTheFirstMisfitWhileRecentExchangesAreSkipped) {
  std::string big = Words(400, "big");
  std::vector<Message> in = {U("old zero " + big), U("old one"), U("old two"),
                             U("recent big " + big), U("recent small"), U("newest")};
  retriever->results = {{"ex-0", 0.9}, {"ex-1", 0.8}};
  auto got = Make().Build(Context::Background(), in, Room("newest", 200));
  ASSERT_TRUE(got);
  EXPECT_EQ(Contents(*got), (std::vector<std::string>{"recent small", "newest"}));
  EXPECT_TRUE(Logged("relevance budget overflow: need ~"));
  EXPECT_TRUE(Logged("recency: exchange 0 needs ~"));
}

TEST_F(BuilderTest, TimelineCostsItsTokensPlusEight) {
  std::vector<facts::Fact> fs = {{.Type = "requirement", .Content = "ship it", .Timestamp = {}, .ExchangeID = 0}};
  timeline.Add(fs);
  int64_t cost = timeline.TotalTokens() + 8;
  std::vector<Message> in = {U("q")};

  auto fits = Make().Build(Context::Background(), in, Room("q", cost + 5));
  ASSERT_TRUE(fits);
  EXPECT_EQ(Contents(*fits), (std::vector<std::string>{timeline.Render(), "Принято.", "q"}));
  EXPECT_EQ((*fits)[0].Role, "user");
  EXPECT_TRUE(Logged("timeline injected: 1 facts, ~"));

  debug.clear();
  auto skipped = Make().Build(Context::Background(), in, Room("q", cost - 1));
  ASSERT_TRUE(skipped);
  EXPECT_EQ(Contents(*skipped), (std::vector<std::string>{"q"}));
  EXPECT_TRUE(Logged(fmt::format("timeline skipped: needs ~{} tokens, available={}", cost, cost - 1)));
}

TEST_F(BuilderTest, NewestExchangeIsSqueezedInLevels) {
  // Turn one: three results of 300 tokens; turn two: one of 1000.
  Message a1 = A("", {Call("a"), Call("b"), Call("c")});
  Message a2 = A("next", {Call("d", "exec")});
  std::vector<Message> in = {U("do the work"), a1, T("a", Words(300)), T("b", Words(300)), T("c", Words(300)), a2,
                             T("d", Words(1000))};
  std::string note = "[read: результат ~1 строк, данные использованы в ответе выше]";
  std::string cut = tok.TruncateText(Words(1000), 50);
  std::vector<Message> l1 = {U("do the work"), a1, T("a", note), T("b", note), T("c", note), a2, T("d", Words(1000))};
  std::vector<Message> l2 = l1;
  l2.back().Content = cut;
  std::vector<Message> l3 = {U("do the work"), a2, T("d", cut)};
  int64_t s1 = tokens.Estimated(l1), s2 = tokens.Estimated(l2), s3 = tokens.Estimated(l3);
  ASSERT_LT(s1, tokens.Estimated(in));
  struct Case {
    int64_t room;
    std::string level;
    std::vector<Message> want;
  } cases[] = {
      {s1, "level 1", l1},
      {s1 - 1, "level 2", l2},
      {s2, "level 2", l2},
      {s2 - 1, "level 3", l3},
      {s3, "level 3", l3},
      {s3 - 1, "level 4", {U("do the work")}},
      {6, "level 4", {U(tok.TruncateText("do the work", 2))}},
      {3, "level 4", {U(tok.TruncateText("do the work", 1))}},
  };
  for (const auto& c : cases) {
    debug.clear();
    auto got = Make().Build(Context::Background(), in, Room("do the work", c.room));
    ASSERT_TRUE(got) << c.room;
    EXPECT_EQ(*got, c.want) << c.room;
    EXPECT_TRUE(Logged("recency: last exchange needs ~")) << c.room;
    EXPECT_TRUE(Logged("exchange compress: " + c.level)) << c.room;
  }
  EXPECT_TRUE(Logged("exchange compress: level 4 (user message only)"));
  debug.clear();
  ASSERT_TRUE(Make().Build(Context::Background(), in, Room("do the work", s3)));
  EXPECT_TRUE(Logged("exchange compress: level 3 (last turn only), dropped 1 intermediate turns"));
}

TEST_F(BuilderTest, EmergencyOverviewCollectsToolData) {
  std::vector<Message> in = {U("q"), A("", {Call("1", "read"), Call("2", "exec")}), T("1", std::string(21, 'r')),
                             T("2", std::string(20, 'e')), T("3", std::string(30, 'x'))};
  std::vector<const Message*> refs;
  for (const auto& m : in) refs.push_back(&m);
  auto b = Make();
  EXPECT_EQ(b.EmergencyOverview(Context::Background(), refs, 1000, 300), "overview");
  EXPECT_EQ(summarizer->got_text,
            "--- read ---\n" + std::string(21, 'r') + "\n\n--- tool ---\n" + std::string(30, 'x') + "\n\n");
  EXPECT_EQ(summarizer->got_in, 1000);
  EXPECT_EQ(summarizer->got_out, 300);
  EXPECT_TRUE(Logged("emergency overview: ok, overview_tokens=~"));

  summarizer->fail = true;
  EXPECT_EQ(b.EmergencyOverview(Context::Background(), refs, 1000, 300), "");
  EXPECT_TRUE(Logged("emergency overview: error=model down"));

  std::vector<Message> small = {U("q"), A("", {Call("1")}), T("1", std::string(20, 's'))};
  refs.clear();
  for (const auto& m : small) refs.push_back(&m);
  summarizer->calls = 0;
  EXPECT_EQ(b.EmergencyOverview(Context::Background(), refs, 1000, 300), "");
  EXPECT_EQ(summarizer->calls, 0);
  EXPECT_TRUE(Logged("emergency overview: no tool data to summarize"));
}

TEST_F(BuilderTest, KeywordRetrieverBringsBackTheMatchingExchange) {
  std::vector<Message> in = {U("configure nginx proxy"), A("done"), U("weather today"), A("sunny"),
                             U("x"), U("y"), U("how is the nginx proxy doing")};
  auto got = Make(std::make_shared<search::KeywordRetriever>()).Build(Context::Background(), in, Budget{.Total = 10000});
  ASSERT_TRUE(got);
  EXPECT_EQ(Contents(*got)[0], "[Предыдущий контекст]\nUser: configure nginx proxy\nNavri: done\n");
  EXPECT_EQ(got->back().Content, "how is the nginx proxy doing");
}

}  // namespace
}  // namespace navri::memory::history
