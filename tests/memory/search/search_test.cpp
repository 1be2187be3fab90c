/*
 * Tests keyword feature extraction and the two retrievers built on it. KeywordTokens, FileNames
 * and Identifiers turn text into sorted word sets. KeywordRetriever scores each candidate by word
 * overlap plus file-name and identifier bonuses. HybridRetriever adds cosine similarity of
 * embedding vectors fetched over HTTP. An EmbeddingsEndpoint serves fixed vectors from a fake
 * model server. With it the hybrid tests can check the score blend, the per-text vector cache, and
 * the fallback to keyword-only ranking when the endpoint fails or stalls.
 */
#include <gtest/gtest.h>

#include <map>

#include "memory/search/hybrid.h"
#include "memory/search/keyword.h"
#include "support/fake_model_server.h"

namespace navri::memory::search {
namespace {

using Set = std::vector<std::string>;

// The cases show several rules: tokens are lowercased, sorted and deduplicated ("Baz" and "baz"
// give one "baz"); one-letter words and stop words drop out, in Russian as well as English; inner
// underscores stay ("parse_args"); edge underscores and dashes are trimmed ("--flag__" gives
// "flag"); and ';' stays inside a token ("ok;go").
TEST(KeywordFeatures, Tokens) {
  struct Case {
    std::string in;
    Set want;
  } cases[] = {
      {"", {}},
      {"a b c", {}},
      {"the and для и сделай", {}},
      {"Fix(parse_args),[x] foo.bar\tBaz\nbaz", {"bar", "baz", "fix", "foo", "parse_args"}},
      {"--flag__ _x_ -", {"flag"}},
      {"ПРИВЕТ мир ok;go", {"ok;go", "мир", "привет"}},
      {"Сделай  Проверь", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(KeywordTokens(c.in), c.want) << c.in;
  // Pins the stop-word list at exactly 36 entries, so changing the list shows up here before it
  // silently changes rankings.
  EXPECT_EQ(StopWords().size(), 36u);
}

// The cases show these rules: a path prefix is kept and the result is lowercased ("src/App.tsx");
// trailing punctuation or a ":10" position is dropped; an extension must end at a word boundary
// ("a.go_x", "pkg.json5"); an uppercase extension, a bare ".md" and a Cyrillic stem all give
// nothing.
TEST(KeywordFeatures, FileNames) {
  struct Case {
    std::string in;
    Set want;
  } cases[] = {
      {"edit config.yaml now", {"config.yaml"}},
      {"see src/App.tsx and lib/x.ts.", {"lib/x.ts", "src/app.tsx"}},
      {"x.json.bak", {"x.json"}},
      {"pkg.json5 a.go_x A.GO .md", {}},
      {"(main.go), util.py;notes.md", {"main.go", "notes.md", "util.py"}},
      {"a.b.go", {"a.b.go"}},
      {"файл.go", {}},
      {"v1.2-beta/run.rs:10", {"v1.2-beta/run.rs"}},
  };
  for (const auto& c : cases) EXPECT_EQ(FileNames(c.in), c.want) << c.in;
}

// Kept words here all have at least three characters and do not start with a digit; "foo-bar" is
// rejected, and dotted names are kept even in Cyrillic ("ф.ы"), while plain Cyrillic words are
// not.
TEST(KeywordFeatures, Identifiers) {
  struct Case {
    std::string in;
    Set want;
  } cases[] = {
      {"ParseArgs _ok x1 ab 9lives foo-bar", {"_ok", "parseargs"}},
      {"config.yaml a.b Ф.Ы", {"a.b", "config.yaml", "ф.ы"}},
      {"пример функция", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(Identifiers(c.in), c.want) << c.in;
}

// Flattens a ranking to (ID, score) pairs so that a whole ranking, order included, can be compared
// with one EXPECT_EQ.
std::vector<std::pair<std::string, double>> Ids(const std::vector<ScoredCandidate>& r) {
  std::vector<std::pair<std::string, double>> out;
  for (const auto& s : r) out.emplace_back(s.Candidate.ID, s.Score);
  return out;
}

TEST(KeywordRetriever, Scores) {
  KeywordRetriever kr;
  auto ctx = Context::Background();
  std::vector<Candidate> cands = {
      {.ID = "files", .Content = "update config.yaml please", .Summary = ""},
      {.ID = "summary-wins", .Content = "config.yaml", .Summary = "nothing shared"},
      {.ID = "empty", .Content = "", .Summary = ""},
      {.ID = "words", .Content = "please update", .Summary = ""},
  };
  // The candidate with a non-empty Summary is left out even though its Content names config.yaml,
  // so the summary is what gets scored. "words" shares no token with the query and "empty" has
  // none; zero-score candidates are dropped, not returned.
  auto got = kr.Rank(ctx, "fix config.yaml", cands, 5);
  ASSERT_TRUE(got);
  // files: tokens {update, config, yaml, please} vs {fix, config, yaml}: 2/5, plus 0.3 and 0.2.
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ((*got)[0].Candidate.ID, "files");
  // Jaccard: intersection {config, yaml} is 2, union {update, config, yaml, please, fix} is 5; the
  // 0.3 is for the shared file name config.yaml and the 0.2 for config.yaml as a shared
  // identifier, giving 0.9.
  EXPECT_DOUBLE_EQ((*got)[0].Score, 2.0 / 5 + 0.3 + 0.2);

  // A query made only of one-letter and stop words has no tokens, so the result is an empty
  // ranking, not an error.
  EXPECT_TRUE(kr.Rank(ctx, "a и the b", cands, 5).value().empty());
  EXPECT_EQ(kr.Describe(), "KeywordRetriever (Jaccard + file/function bonus, no embedding)");
}

TEST(KeywordRetriever, OrderAndLimit) {
  KeywordRetriever kr;
  std::vector<Candidate> cands;
  for (int i = 0; i < 12; ++i) cands.push_back({.ID = std::to_string(i), .Content = "alpha", .Summary = ""});
  cands.push_back({.ID = "best", .Content = "alpha beta", .Summary = ""});
  // Thirteen candidates with limit 0: the default caps the result at 10. Each plain "alpha"
  // candidate scores 1/2 + 0.2 = 0.7, below "best".
  auto got = kr.Rank(Context::Background(), "alpha beta", cands, 0).value();
  ASSERT_EQ(got.size(), 10u);  // n = 0 means 10
  EXPECT_EQ(got[0].Candidate.ID, "best");
  EXPECT_DOUBLE_EQ(got[0].Score, 1.0 + 2 * 0.2);  // both words are identifiers too
  // The swap rule moves the first equal entry to the back of the tie.
  std::vector<std::pair<size_t, double>> e = {{0, 0.5}, {1, 0.5}, {2, 0.9}, {3, 0.5}};
  OrderByScore(e);
  // Trace: 0.9 moves to the front, and among the three 0.5 ties index 1 comes before index 0 while
  // index 3 stays last. Any test that depends on tie order must follow this exact rule, not input
  // order.
  EXPECT_EQ(e, (std::vector<std::pair<size_t, double>>{{2, 0.9}, {1, 0.5}, {0, 0.5}, {3, 0.5}}));
}

TEST(KeywordRetriever, RememberedWordSetsGiveTheSameScores) {
  KeywordRetriever kr;
  auto ctx = Context::Background();
  std::vector<Candidate> cands = {{.ID = "a", .Content = "parse main.go flags", .Summary = ""},
                                  {.ID = "b", .Content = "write the parser tests", .Summary = ""}};
  auto first = Ids(kr.Rank(ctx, "parse flags in main.go", cands, 3).value());
  ASSERT_FALSE(first.empty());
  // The second ranking uses remembered word sets for the same texts and must give identical IDs
  // and scores.
  EXPECT_EQ(Ids(kr.Rank(ctx, "parse flags in main.go", cands, 3).value()), first);
  // A ranking over texts larger than what is remembered starts afresh; later rankings still agree.
  std::string huge = std::string(9u << 20, 'f') + " flags";
  std::vector<Candidate> big = {{.ID = "huge", .Content = huge, .Summary = ""}};
  EXPECT_EQ(kr.Rank(ctx, "flags", big, 1).value().size(), 1u);
  // After the reset caused by the huge text, the original query must still reproduce the first
  // ranking exactly.
  EXPECT_EQ(Ids(kr.Rank(ctx, "parse flags in main.go", cands, 3).value()), first);
}

TEST(Cosine, Cases) {
  struct Case {
    std::vector<float> a, b;
    double want;
  } cases[] = {
      {{1, 0}, {1, 0}, 1},   {{1, 0}, {0, 1}, 0},      {{1, 0}, {-1, 0}, 0}, {{1, 1}, {1, 0}, 1 / std::sqrt(2.0)},
      {{}, {}, 0},           {{1, 0}, {1, 0, 0}, 0},   {{0, 0}, {1, 0}, 0},  {{1e-11f, 0}, {1e-11f, 0}, 0},
  };
  // The cases show that opposite vectors clamp to 0 instead of -1, and that a length mismatch,
  // empty vectors, a zero vector or norms as tiny as 1e-11 all give 0 rather than NaN; {1,1}
  // against {1,0} gives 1/sqrt(2).
  for (const auto& c : cases) EXPECT_NEAR(CosineSimilarity(c.a, c.b), c.want, 1e-9);
}

// An embeddings endpoint that maps each known text to a fixed vector.
class EmbeddingsEndpoint {
 public:
  // The handler captures this, so it reads vectors_; server_ is declared after vectors_, so it is
  // destroyed first and the map outlives any request. Embeddings are returned in the order of the
  // request's "input" array.
  explicit EmbeddingsEndpoint(std::map<std::string, std::vector<float>> vectors) : vectors_(std::move(vectors)) {
    server_.Handle("POST", "/v1/embeddings", [this](const testsupport::RecordedRequest& req) {
      Json data = Json::array();
      Json body = req.JSON();
      for (const auto& t : body["input"]) {
        auto it = vectors_.find(t.get<std::string>());
        Json item = Json::object();
        // Unknown texts get the z-axis vector, which is orthogonal to every known vector in these
        // tests (all have z = 0), so they score cosine 0.
        item["embedding"] = it == vectors_.end() ? std::vector<float>{0, 0, 1} : it->second;
        data.push_back(item);
      }
      return testsupport::JSONReply(DumpJSON(Json{{"data", data}}));
    });
  }
  std::string URL() const { return server_.BaseURL(); }
  testsupport::FakeModelServer& server() { return server_; }

 private:
  std::map<std::string, std::vector<float>> vectors_;
  testsupport::FakeModelServer server_;
};

// Only "kw" shares a word with the query "deploy"; "sem" matches only through its vector, and
// "far" has the opposite vector.
std::vector<Candidate> Cands() {
  return {{.ID = "kw", .Content = "deploy script", .Summary = ""},
          {.ID = "sem", .Content = "ship to production", .Summary = ""},
          {.ID = "far", .Content = "unrelated", .Summary = ""}};
}

TEST(HybridRetriever, BlendsEmbeddingsWithKeywords) {
  EmbeddingsEndpoint ep({{"deploy", {1, 0, 0}},
                         {"release", {0.6f, 0.8f, 0}},
                         {"deploy script", {0, 1, 0}},
                         {"ship to production", {1, 0, 0}},
                         {"unrelated", {-1, 0, 0}}});
  auto h = NewHybrid(embedding::NewOpenAI(ep.URL(), "m"), 0.7f, 0.3f);
  // Before the first ranking the vector dimension is unknown, so Describe reports keyword-only
  // with dim=0; after one successful request it reports dim=3.
  EXPECT_EQ(h->Describe(), "HybridRetriever (keyword-only: embedding=openai dim=0, vec_w=0.70, kw_w=0.30)");
  // Unlike KeywordRetriever, the hybrid ranking keeps zero-score candidates: "far" is returned
  // with 0 because the limit is 3.
  auto got = h->Rank(Context::Background(), "deploy", Cands(), 3);
  ASSERT_TRUE(got);
  // sem: 0.7 x 1; kw: 0.7 x 0 + (0.5 / 0.5) x 0.3; far: cosine clamped to 0.
  EXPECT_EQ(Ids(*got), (std::vector<std::pair<std::string, double>>{
                           {"sem", 0.7f * 1.0f}, {"kw", 0.7f * 0.0f + (0.5f / 0.5f) * 0.3f}, {"far", 0.0}}));
  EXPECT_EQ(h->Describe(), "HybridRetriever (embedding=openai dim=3, vec_w=0.70, kw_w=0.30)");
  // The first request batches the query and every candidate text into one input array, query
  // first.
  EXPECT_EQ(ep.server().LastRequest().JSON()["input"],
            Json::parse(R"(["deploy","deploy script","ship to production","unrelated"])"));

  // No keyword match: every candidate scores 0.7 x cosine.
  auto only = h->Rank(Context::Background(), "release", Cands(), 2).value();
  // "release" is {0.6, 0.8, 0}: its cosine is 0.8 with kw's {0,1,0} and 0.6 with sem's {1,0,0};
  // limit 2 drops far.
  EXPECT_EQ(Ids(only), (std::vector<std::pair<std::string, double>>{{"kw", 0.7f * 0.8f}, {"sem", 0.7f * 0.6f}}));
  // Vectors are kept per text: only the new query was embedded, and a
  // ranking with nothing new asks for nothing.
  EXPECT_EQ(ep.server().LastRequest().JSON()["input"], Json::parse(R"(["release"])"));
  EXPECT_EQ(Ids(h->Rank(Context::Background(), "release", Cands(), 2).value()), Ids(only));
  // Exactly two requests in total: the first batch and the one for "release"; the third ranking
  // was served entirely from kept vectors.
  EXPECT_EQ(ep.server().RequestCount(), 2u);
}

TEST(HybridRetriever, FallsBackToKeywords) {
  auto ctx = Context::Background();
  // The reference ranking that every fallback below must reproduce exactly, scores included.
  auto keyword = KeywordRetriever().Rank(ctx, "deploy script", Cands(), 1).value();

  auto noop = NewHybrid(std::make_shared<embedding::NoopProvider>(), 0, 0);
  // Weights of 0 are replaced by the 0.70/0.30 defaults, as Describe shows.
  EXPECT_EQ(noop->Describe(), "HybridRetriever (keyword-only: embedding=none dim=0, vec_w=0.70, kw_w=0.30)");
  EXPECT_EQ(Ids(noop->Rank(ctx, "deploy script", Cands(), 1).value()), Ids(keyword));

  testsupport::FakeModelServer server;
  testsupport::Reply stall = testsupport::JSONReply("{}");
  stall.HeadDelay = testsupport::kForever;
  // Each reply is bad in its own way: a 500 status, truncated JSON, an empty data list, a wrong
  // count with an empty vector, and a reply whose headers never arrive.
  std::vector<testsupport::Reply> bad = {testsupport::JSONReply("{}", 500), testsupport::JSONReply("{\"data\":[1"),
                                         testsupport::JSONReply(R"({"data":[]})"),
                                         testsupport::JSONReply(R"({"data":[{"embedding":[]},{"embedding":[1]}]})"),
                                         stall};
  // The 300 ms timeout ends the stalled reply, so the last iteration finishes and falls back like
  // the others.
  std::vector<embedding::OpenAIOption> opts{embedding::WithTimeout(std::chrono::milliseconds(300))};
  auto h = NewHybrid(embedding::NewOpenAI(server.BaseURL(), "m", opts), 0.7f, 0.3f);
  for (size_t i = 0; i < bad.size(); ++i) {
    // One reply is queued per ranking, so each iteration meets exactly one failure mode.
    server.Queue("POST", "/v1/embeddings", bad[i]);
    auto got = h->Rank(ctx, "deploy script", Cands(), 1);
    ASSERT_TRUE(got) << i;
    EXPECT_EQ(Ids(*got), Ids(keyword)) << i;
  }
}

}  // namespace
}  // namespace navri::memory::search
