/*
 * Tests the embedding providers against a fake model server that answers queued replies in order
 * for a given method and path and records the requests it gets. New picks a provider from a
 * configured name, NoopProvider stands in when none is chosen, and the OpenAI provider is checked
 * for its request body and headers, how it learns the vector dimension, and its error messages.
 * Probe reports the dimension. It uses a configured value without any request, otherwise it runs
 * one embedding call. Each OpenAI test queues its replies before calling Embed, then reads the
 * server's last request to check what was sent.
 */
#include <gtest/gtest.h>

#include <thread>

#include "embedding/embedding.h"
#include "support/fake_model_server.h"

namespace navri::embedding {
namespace {

using testsupport::FakeModelServer;
using testsupport::JSONReply;
using testsupport::Reply;

// Two vectors of three numbers each, so a provider that learns the dimension from this reply
// should report 3.
const std::string kTwoVectors = R"({"object":"list","data":[{"embedding":[1,0.5,-2]},{"embedding":[0,1,0]}]})";

// The cases show how New reads the name. "  OpenAI " is trimmed and matched without regard to
// case. A "custom:" name brings its own URL, which replaces the base and comes back lowercased. A
// trailing slash on the base is dropped. An empty or unknown name gives the "none" provider, not a
// failure.
TEST(New, ChoosesProviderByName) {
  struct Case {
    std::string name;
    std::string base;
    std::string want_kind;  // "none" or the base URL of the OpenAI provider
  } cases[] = {
      {"openai", "http://h/v1/", "http://h/v1"},
      {"  OpenAI ", "http://h/v1", "http://h/v1"},
      {"custom: HTTP://Emb.Local/V1 ", "http://unused", "http://emb.local/v1"},
      {"", "http://h", "none"},
      {"none", "http://h", "none"},
      {"cohere", "http://h", "none"},
  };
  for (const auto& c : cases) {
    // The model is "m", the key is empty, no dimension is configured (0) and there are no options.
    auto p = New(c.name, c.base, "m", "", 0, {});
    if (c.want_kind == "none") {
      EXPECT_EQ(p->Name(), "none") << c.name;
      continue;
    }
    // The cast fails for any provider other than OpenAIProvider, so a null result means New chose
    // the wrong kind.
    auto* o = dynamic_cast<OpenAIProvider*>(p.get());
    ASSERT_NE(o, nullptr) << c.name;
    EXPECT_EQ(o->BaseURL(), c.want_kind) << c.name;
    EXPECT_EQ(o->Name(), "openai");
  }
  // A configured dimension is reported as is. A negative one is reported as 0, the same as
  // unknown.
  EXPECT_EQ(New("openai", "http://h", "m", "", 384, {})->Dimensions(), 384);
  EXPECT_EQ(New("openai", "http://h", "m", "", -1, {})->Dimensions(), 0);
}

// NoopProvider gives one empty vector per input text instead of an error, and Probe on it reports
// 0.
TEST(Noop, EmptyVectorsWithoutFailing) {
  NoopProvider p;
  std::vector<std::string> texts{"a", "b"};
  auto got = p.Embed(Context::Background(), texts);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->size(), 2u);
  EXPECT_TRUE((*got)[0].empty());
  EXPECT_EQ(Probe(Context::Background(), p).value(), 0);
}

// Two replies are queued: the first sets the dimension, and the second, with a different vector
// length, shows that the dimension does not change afterwards.
TEST(OpenAI, RequestAndDimensionDetection) {
  FakeModelServer server;
  server.Queue("POST", "/v1/embeddings", JSONReply(kTwoVectors));
  server.Queue("POST", "/v1/embeddings", JSONReply(R"({"data":[{"embedding":[1,2]}]})"));
  // The content-type entry clashes with the header the provider sets itself. The later check
  // expects "text/x", so the extra headers are applied last. Header names are compared without
  // regard to case.
  std::vector<OpenAIOption> opts{WithAPIKey("sk-1"), WithHeaders({{"x-team", "a"}, {"content-type", "text/x"}})};
  // The base URL ends in a slash, and the checked target is still the plain /v1/embeddings path.
  auto p = NewOpenAI(server.BaseURL() + "/", "emb-model", opts);
  // The dimension stays unknown (0) until a reply with a vector arrives.
  EXPECT_EQ(p->Dimensions(), 0);

  // The non-ASCII text has to reach the JSON body unchanged, as the body check below confirms.
  std::vector<std::string> texts{"hello", "мир"};
  auto got = p->Embed(Context::Background(), texts);
  ASSERT_TRUE(got) << got.error().Message();
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ((*got)[0], (Vector{1.0f, 0.5f, -2.0f}));
  EXPECT_EQ(p->Dimensions(), 3);

  auto req = server.LastRequest();
  EXPECT_EQ(req.Target, "/v1/embeddings");
  EXPECT_EQ(req.JSON(), Json::parse(R"({"model":"emb-model","input":["hello","мир"]})"));
  EXPECT_EQ(req.Header("Authorization"), "Bearer sk-1");
  EXPECT_EQ(req.Header("X-Team"), "a");
  EXPECT_EQ(req.Header("Content-Type"), "text/x");  // extra headers win

  // The dimension is learnt once.
  ASSERT_TRUE(p->Embed(Context::Background(), texts));
  EXPECT_EQ(p->Dimensions(), 3);

  // Nothing to embed: no request.
  EXPECT_TRUE(p->Embed(Context::Background(), {}).value().empty());
  EXPECT_EQ(server.RequestCount(), 2u);
}

// A base that already ends in /embeddings is used as the endpoint with nothing appended. No API
// key was given, so no Authorization header is sent.
TEST(OpenAI, URLAlreadyEndingInEmbeddingsIsKept) {
  FakeModelServer server;
  server.Queue("POST", "/v1/embeddings", JSONReply(kTwoVectors));
  auto p = NewOpenAI(server.BaseURL() + "/embeddings", "m");
  std::vector<std::string> texts{"x"};
  ASSERT_TRUE(p->Embed(Context::Background(), texts));
  EXPECT_EQ(server.LastRequest().Target, "/v1/embeddings");
  EXPECT_FALSE(server.LastRequest().HasHeader("Authorization"));
}

TEST(OpenAI, FailuresAreErrorsWithinTheLimit) {
  FakeModelServer server;
  Reply stall = JSONReply("{");
  // The reply's headers never arrive. Only the 300 ms timeout below can end this call.
  stall.HeadDelay = testsupport::kForever;
  // 100 MB, written without being held: only the start is read.
  Reply huge_error = JSONReply("", 500);
  // A single 1 MiB chunk with a count of 100 gives the roughly 100 MB body from the comment above.
  // The expected message holds only its first 4096 bytes and then "...".
  huge_error.Body = {{std::string(1 << 20, 'e'), Duration::zero(), 100}};
  Reply huge_answer = JSONReply("");
  // A valid start of an answer is followed by padding that runs past the 32 MiB answer limit named
  // in the expected message.
  huge_answer.Body = {{R"({"data":[{"embedding":[)"}, {std::string(1 << 20, ' '), Duration::zero(), 100}};
  struct Case {
    const char* name;
    Reply reply;
    std::string want_prefix;
  } cases[] = {
      {"huge error", huge_error, "embed: api error 500: " + std::string(4096, 'e') + "..."},
      {"huge answer", huge_answer, "embed: answer larger than 32 MiB"},
      {"status", JSONReply(R"({"error":"overloaded"})", 503), R"(embed: api error 503: {"error":"overloaded"})"},
      {"malformed", JSONReply(R"({"data":[{"embedding":[1,)"), "embed: decode response: "},
      {"wrong types", JSONReply(R"({"data":[{"embedding":["a"]}]})"), "embed: decode response: "},
      {"not an object", JSONReply("[]"), "embed: decode response: "},
      {"stall", stall, "embed: "},
  };
  // With a 300 ms timeout, the stalled case fails fast. Each case must finish within 5 s and give
  // a message shorter than 8192 bytes.
  std::vector<OpenAIOption> opts{WithTimeout(std::chrono::milliseconds(300))};
  auto p = NewOpenAI(server.BaseURL(), "m", opts);
  std::vector<std::string> texts{"x"};
  for (auto& c : cases) {
    server.Queue("POST", "/v1/embeddings", c.reply);
    auto start = Clock::now();
    auto got = p->Embed(Context::Background(), texts);
    ASSERT_FALSE(got) << c.name;
    EXPECT_TRUE(got.error().Message().starts_with(c.want_prefix)) << c.name << ": " << got.error().Message().substr(0, 200);
    EXPECT_LT(got.error().Message().size(), 8192u) << c.name;
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(5)) << c.name;
  }
  // None of the failed calls set the dimension.
  EXPECT_EQ(p->Dimensions(), 0);

  // An answer without vectors is not an error; the dimension stays unknown.
  server.Queue("POST", "/v1/embeddings", JSONReply(R"({"data":null})"));
  EXPECT_TRUE(p->Embed(Context::Background(), texts).value().empty());
  server.Queue("POST", "/v1/embeddings", JSONReply(R"({"data":[{"embedding":[]}]})"));
  // A single empty vector leaves the dimension unknown, so Probe reports 0 rather than failing.
  EXPECT_EQ(Probe(Context::Background(), *p).value(), 0);
}

// A second thread cancels the context after 100 ms while the server holds the reply back forever.
TEST(OpenAI, CancellationEndsAStalledCall) {
  FakeModelServer server;
  Reply stall = JSONReply("{}");
  stall.HeadDelay = testsupport::kForever;
  server.Queue("POST", "/v1/embeddings", stall);
  auto p = NewOpenAI(server.BaseURL(), "m");
  auto [ctx, cancel] = WithCancel(Context::Background());
  // The cancel function is copied into the thread, so the thread does not depend on the structured
  // binding.
  std::thread t([c = cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    c();
  });
  std::vector<std::string> texts{"x"};
  auto got = p->Embed(ctx, texts);
  // The thread is joined before the checks, so the cancel has run and the thread is finished
  // whatever the outcome.
  t.join();
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Is(ErrCanceled())) << got.error().Message();
}

// With WithDimensions(768), Probe answers 768 and makes no request. Without it, Probe embeds the
// single input "probe" and takes the length of the returned vector. A failure comes back wrapped
// with the "embedding probe: " prefix.
TEST(Probe, ConfiguredDetectedOrFailed) {
  FakeModelServer server;
  std::vector<OpenAIOption> dims{WithDimensions(768)};
  EXPECT_EQ(Probe(Context::Background(), *NewOpenAI(server.BaseURL(), "m", dims)).value(), 768);
  EXPECT_EQ(server.RequestCount(), 0u);

  server.Queue("POST", "/v1/embeddings", JSONReply(kTwoVectors));
  auto p = NewOpenAI(server.BaseURL(), "m");
  EXPECT_EQ(Probe(Context::Background(), *p).value(), 3);
  EXPECT_EQ(server.LastRequest().JSON()["input"], Json::parse(R"(["probe"])"));

  server.Queue("POST", "/v1/embeddings", JSONReply("oops", 500));
  // This is a new provider with no learnt dimension, so Probe has to call the server and meets the
  // queued 500.
  auto fresh = NewOpenAI(server.BaseURL(), "m");
  auto err = Probe(Context::Background(), *fresh);
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().Message(), "embedding probe: embed: api error 500: oops");
}

}  // namespace
}  // namespace navri::embedding
