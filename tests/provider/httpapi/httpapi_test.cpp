#include "provider/httpapi/httpapi.h"

#include <gtest/gtest.h>

#include "base/text.h"
#include "provider/httpapi/sse.h"
#include "support/fake_model_server.h"

namespace navri::provider::httpapi {
namespace {

using testsupport::FakeModelServer;
using testsupport::JSONReply;
using testsupport::TextReply;

TEST(ParseAPIErrorTest, OverflowOnlyFor400WithBothPositiveNumbers) {
  struct Case {
    int status;
    std::string body;
    bool overflow;
    int64_t input, limit;
  };
  const Case cases[] = {
      {400, R"({"error":{"message":"This model's maximum context length is 512 tokens. However, your request has 900 input tokens."}})",
       true, 900, 512},
      {400, "plain: has 900 input tokens; the maximum context length is 512", true, 900, 512},
      {400, "the request has 900 input tokens", false},
      {400, "has 0 input tokens, maximum context length is 512", false},
      {400, "has 900 input tokens, maximum context length is 99999999999999999999", false},
      {400, "Has 900 input tokens, Maximum context length is 512", false},
      {413, "has 900 input tokens, maximum context length is 512", false},
      {500, "has 900 input tokens, maximum context length is 512", false},
  };
  for (const auto& c : cases) {
    Error e = ParseAPIError(c.status, c.body);
    const auto* o = e.As<ContextOverflowError>();
    ASSERT_EQ(o != nullptr, c.overflow) << c.body;
    if (o != nullptr) {
      EXPECT_EQ(o->InputTokens, c.input);
      EXPECT_EQ(o->MaxContext, c.limit);
    } else {
      EXPECT_EQ(e.Message(), fmt::format("api error {}: {}", c.status, c.body));
    }
  }
  // The body is quoted exactly as received, white space and all.
  EXPECT_EQ(ParseAPIError(502, " bad gateway\n").Message(), "api error 502:  bad gateway\n");
}

TEST(ExtractThinkBlocksTest, Cases) {
  struct Case {
    std::string in, thinking, text;
  };
  const Case cases[] = {
      {"<think> a </think>Hello <think>b</think>world", "a\nb", "Hello world"},
      {"Answer<think>unfinished", "unfinished", "Answer"},
      {"no tags here ", "", "no tags here "},
      {"x<think>a<think>b</think>c", "a<think>b", "xc"},
      {"stray </think> stays", "", "stray </think> stays"},
      {"<think></think>a<think> </think>b", "\n", "ab"},
      {" <THINK>upper</THINK> ", "", " <THINK>upper</THINK> "},
  };
  for (const auto& c : cases) {
    auto got = ExtractThinkBlocks(c.in);
    EXPECT_EQ(got.Thinking, c.thinking) << c.in;
    EXPECT_EQ(got.Text, c.text) << c.in;
  }
}

TEST(UsageTest, MissingMembersReadAsZero) {
  auto u = Usage::FromJSON(Json{{"prompt_tokens", 7}, {"total_tokens", 9}}).ToProviderUsage();
  EXPECT_EQ(u, (provider::Usage{7, 0, 9}));
  EXPECT_EQ(DumpJSON(StreamOptions()), R"({"include_usage":true})");
}

TEST(RawBytesTest, CharacterCutBetweenEventsMeetsAgain) {
  const std::string word = "Привет";
  // An event that ends inside a character is not valid UTF-8 on its own.
  std::string first = "{\"c\":\"" + word.substr(0, 3) + "\"}";
  std::string second = "{\"c\":\"" + word.substr(3) + "\"}";
  std::string joined;
  for (const auto& ev : {first, second}) {
    ASSERT_FALSE(IsValidJSON(ev));
    auto mapped = MapRawBytes(ev);
    ASSERT_TRUE(mapped);
    auto j = ParseJSON(*mapped);
    ASSERT_TRUE(j);
    std::string c = j->at("c");
    RestoreRawBytes(c);
    joined += c;
  }
  EXPECT_EQ(joined, word);
  EXPECT_FALSE(MapRawBytes("valid ✓"));

  EXPECT_EQ(CompleteUTF8Prefix("ab"), 2u);
  EXPECT_EQ(CompleteUTF8Prefix(word.substr(0, 3)), 2u);
  EXPECT_EQ(CompleteUTF8Prefix("x\xF0\x9F\x98"), 1u);
  EXPECT_EQ(CompleteUTF8Prefix("x\xFF"), 2u);  // not a character at all: nothing to wait for
}

class ListModelsTest : public ::testing::Test {
 protected:
  Result<std::vector<ModelInfo>> List(const std::string& key, const ExtraHeaders& extra = {}) {
    return ListModels(Context::Background(), server.BaseURL(), key, extra, http::Client(kExchangeTimeout));
  }
  FakeModelServer server;
};

TEST_F(ListModelsTest, ServerOrderAndHeaders) {
  server.SetModels({"zeta", "alpha", "text-embedding-3", "alpha"});
  auto got = List("sk-1", {{"x-custom", "v"}});
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, (std::vector<ModelInfo>{{"zeta"}, {"alpha"}, {"text-embedding-3"}, {"alpha"}}));
  auto req = server.LastRequest();
  EXPECT_EQ(req.Method, "GET");
  EXPECT_EQ(req.Target, "/v1/models");
  EXPECT_EQ(req.Header("Authorization"), "Bearer sk-1");
  EXPECT_EQ(req.Header("X-Custom"), "v");
  EXPECT_FALSE(req.HasHeader("Content-Type"));
  EXPECT_TRUE(req.Body.empty());
}

TEST_F(ListModelsTest, ExtraHeaderReplacesBearerAndNoKeyNoHeader) {
  server.SetModels({"m"});
  ASSERT_TRUE(List("", {}));
  EXPECT_FALSE(server.LastRequest().HasHeader("Authorization"));
  ASSERT_TRUE(List("sk-1", {{"authorization", "Token abc"}}));
  auto req = server.LastRequest();
  EXPECT_EQ(req.Header("Authorization"), "Token abc");
  int count = 0;
  for (const auto& [k, v] : req.Headers) count += navri::text::EqualFold(k, "authorization");
  EXPECT_EQ(count, 1);
}

TEST_F(ListModelsTest, BodiesAndFailures) {
  struct Case {
    testsupport::Reply reply;
    std::vector<ModelInfo> want;
    std::string error;  // prefix; empty: success
  };
  const Case cases[] = {
      {JSONReply(R"({"object":"list","data":[]})"), {}, ""},
      {JSONReply(R"({"object":"list"})"), {}, ""},
      {JSONReply(R"({"data":[{"id":"a","owned_by":"x"},{"object":"model"}]})"), {{"a"}, {""}}, ""},
      {TextReply("overloaded", 503), {}, "list models: api error 503: overloaded"},
      {JSONReply("{\"data\":[", 200), {}, "unmarshal response: "},
      {JSONReply(R"({"data":"a,b"})"), {}, "unmarshal response: "},
      {JSONReply(R"({"data":[{"id":7}]})"), {}, "unmarshal response: "},
  };
  for (const auto& c : cases) {
    server.Queue("GET", "/v1/models", c.reply);
    auto got = List("");
    if (c.error.empty()) {
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got);
      EXPECT_TRUE(got.error().Message().starts_with(c.error)) << got.error().Message();
    }
  }
}

TEST(ListModelsErrorsTest, TransportAndURL) {
  http::Client client(kExchangeTimeout);
  auto bad = ListModels(Context::Background(), "http://[::1", "", {}, client);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Message().starts_with("create request: ")) << bad.error().Message();

  int port;
  {
    FakeModelServer gone;  // a port that nobody listens on any more
    port = gone.Port();
  }
  auto refused = ListModels(Context::Background(), fmt::format("http://127.0.0.1:{}/v1", port), "", {}, client);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Message().starts_with("http request: ")) << refused.error().Message();
}

}  // namespace
}  // namespace navri::provider::httpapi
