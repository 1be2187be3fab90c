/*
 * Tests the HTTP helpers the provider clients share, mostly as tables of inputs run through one
 * call each and compared with the expected fields or message. ParseAPIError turns a failed status
 * and body into either a plain api error or a ContextOverflowError carrying input and limit sizes.
 * PayloadError and EventError spot failures inside stream events. ExtractThinkBlocks and
 * SplitLoneClose move think-tagged text into reasoning. A character split across two events is
 * rejoined through MapRawBytes and RestoreRawBytes. ListModels is exercised against the fake model
 * server for its request, bodies and failures.
 */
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

// An overflow needs both the input-token phrase and the maximum-context phrase with positive
// numbers; a zero count, a limit too large for int64, a missing phrase or different capitals all
// fall back to a plain api error.
TEST(ParseAPIErrorTest, OverflowWhenBothPhrasesNamePositiveNumbers) {
  struct Case {
    int status;
    std::string body;
    bool overflow;
    int64_t input, limit;
  };
  // Input and limit are left at zero in rows where no overflow is expected.
  const Case cases[] = {
      {400, R"({"error":{"message":"This model's maximum context length is 512 tokens. However, your request has 900 input tokens."}})",
       true, 900, 512},
      {400, "plain: has 900 input tokens; the maximum context length is 512", true, 900, 512},
      {400, "the request has 900 input tokens", false},
      {400, "has 0 input tokens, maximum context length is 512", false},
      {400, "has 900 input tokens, maximum context length is 99999999999999999999", false},
      {400, "Has 900 input tokens, Maximum context length is 512", false},
      // An overflow is one whatever the status: llama.cpp answered it with 500 for a while.
      {413, "has 900 input tokens, maximum context length is 512", true, 900, 512},
      {500, "has 900 input tokens, maximum context length is 512", true, 900, 512},
  };
  // The overflow message also gives available as limit minus input, which goes negative here: 512
  // - 900 = -388.
  for (const auto& c : cases) {
    Error e = ParseAPIError(c.status, c.body);
    const auto* o = e.As<ContextOverflowError>();
    ASSERT_EQ(o != nullptr, c.overflow) << c.body;
    if (o != nullptr) {
      EXPECT_EQ(o->InputTokens, c.input);
      EXPECT_EQ(o->MaxContext, c.limit);
      EXPECT_EQ(e.Message(), fmt::format("context overflow: {} input tokens, context limit {}, available {}", c.input,
                                         c.limit, c.limit - c.input));
    } else {
      // A plain api error keeps the status and the body unchanged.
      EXPECT_EQ(e.Message(), fmt::format("api error {}: {}", c.status, c.body));
    }
  }
  // The body is quoted exactly as received, white space and all.
  EXPECT_EQ(ParseAPIError(502, " bad gateway\n").Message(), "api error 502:  bad gateway\n");
}

// Each server's own words for a request that does not fit, from its source,
// documentation or bug reports; structured sizes win over the words.
TEST(ParseAPIErrorTest, EveryServersOverflowWording) {
  // Each row names the server whose wording it reproduces.
  struct Case {
    std::string server;
    int status;
    std::string body;
    int64_t input, limit;  // -1: not an overflow
    // Sizes the body does not give read as 0; with only the window known, both fields read it,
    // 4096 and 4096.
    std::string message;   // when the sizes are not both known
  };
  // Structured sizes win over numbers in the message; when the message gives both a requested
  // total and a messages count, the count is taken as input, so 9591 rather than 19591, and input
  // plus max_tokens yields 8.
  const Case cases[] = {
      {"llama.cpp exceed_context_size_error", 400,
       R"({"error":{"code":400,"message":"the request exceeds the available context size, try increasing it","type":"exceed_context_size_error","n_prompt_tokens":1407,"n_ctx":256}})",
       1407, 256},
      {"llama.cpp, the same with status 500", 500,
       R"({"error":{"code":500,"message":"the request exceeds the available context size. try increasing the context size or enable context shift","type":"exceed_context_size_error","n_prompt_tokens":14429,"n_ctx":8192}})",
       14429, 8192},
      {"llama.cpp before the sizes were added", 400,
       R"({"error":{"code":400,"message":"the request exceeds the available context size. try increasing the context size or enable context shift","type":"invalid_request_error"}})",
       0, 0,
       "context overflow: the request exceeds the available context size. try increasing the context size or enable "
       "context shift"},
      {"llama.cpp with only the window", 400,
       R"({"error":{"message":"prompt too long","type":"exceed_context_size_error","n_ctx":4096}})", 4096, 4096,
       "context overflow: prompt too long"},
      {"llama.cpp batch error is no overflow", 500,
       R"({"error":{"code":500,"message":"input is too large to process. increase the physical batch size","type":"server_error"}})",
       -1, -1},
      {"Ollama", 400, R"({"error":"the input length exceeds the context length"})", 0, 0,
       "context overflow: the input length exceeds the context length"},
      {"LM Studio", 400,
       R"({"error":"Trying to keep the first 111490 tokens when context the overflows. However, the model is loaded with context length of only 32768 tokens, which is not enough. Try to load the model with a larger context length, or provide a shorter input"})",
       111490, 32768},
      {"LM Studio's MLX engine", 400, R"({"error":{"message":"Context size has been exceeded."}})", 0, 0,
       "context overflow: Context size has been exceeded."},
      {"SGLang", 400,
       R"({"object":"error","message":"The input (61709 tokens) is longer than the model's context length (40960 tokens).","type":"BadRequestError","param":null,"code":400})",
       61709, 40960},
      {"SGLang, allowed length", 400,
       R"({"object":"error","message":"Input length (160062 tokens) exceeds the maximum allowed length (59862 tokens).","type":"BadRequestError","param":null,"code":400})",
       160062, 59862},
      {"vLLM, messages and completion", 400,
       R"({"object":"error","message":"This model's maximum context length is 16384 tokens. However, you requested 19591 tokens (9591 in the messages, 10000 in the completion). Please reduce the length of the messages or completion.","type":"BadRequestError","param":null,"code":400})",
       9591, 16384},
      {"vLLM, requested only", 400,
       R"({"object":"error","message":"This model's maximum context length is 131072 tokens. However, you requested 351430 tokens. Please reduce the length of the messages or completion.","type":"BadRequestError","param":null,"code":400})",
       351430, 131072},
      {"vLLM, input plus max_tokens", 400,
       R"({"error":{"message":"This model's maximum context length is 2048 tokens. However, your request has 8 input tokens plus 2045 'max_tokens'. Please reduce one or the other.","type":"BadRequestError","param":"input_tokens, max_tokens","code":400}})",
       8, 2048},
      {"vLLM, prompt too long for the model", 400,
       R"({"object":"error","message":"The prompt (total length 25938) is too long to fit into the model (context length 4096).","type":"BadRequestError","code":400})",
       25938, 4096},
      {"OpenAI", 400,
       R"({"error":{"message":"This model's maximum context length is 8192 tokens. However, your messages resulted in 9000 tokens. Please reduce the length of the messages.","type":"invalid_request_error","param":"messages","code":"context_length_exceeded"}})",
       9000, 8192},
      {"an error event as the whole body", 400, "data: {\"error\":{\"message\":\"x\",\"n_prompt_tokens\":9,\"n_ctx\":4}}\n\n",
       9, 4},
  };
  // A negative input marks a row that must stay a plain api error; otherwise the sizes are
  // checked, and the message only when the row gives one.
  for (const auto& c : cases) {
    Error e = ParseAPIError(c.status, c.body);
    const auto* o = e.As<ContextOverflowError>();
    if (c.input < 0) {
      EXPECT_EQ(o, nullptr) << c.server;
      EXPECT_EQ(e.Message(), fmt::format("api error {}: {}", c.status, c.body)) << c.server;
      continue;
    }
    ASSERT_NE(o, nullptr) << c.server << ": " << e.Message();
    EXPECT_EQ(o->InputTokens, c.input) << c.server;
    EXPECT_EQ(o->MaxContext, c.limit) << c.server;
    if (!c.message.empty()) {
      EXPECT_EQ(e.Message(), c.message) << c.server;
    }
  }
}

// An error object with a message, a string error, and a top-level error object all count; an error
// without a message is dumped as JSON, while a null error, a chunk whose text merely says error,
// or a non-object gives nothing.
TEST(PayloadErrorTest, ErrorShapesInsideAReply) {
  struct Case {
    std::string payload;
    std::string error;  // "" for an ordinary chunk
  };
  const Case cases[] = {
      {R"({"error":{"message":"boom","type":"server_error"}})", "server error: boom"},
      {R"({"error":"model not found"})", "server error: model not found"},
      {R"({"object":"error","message":"bad request","code":400})", "server error: bad request"},
      {R"({"error":{"code":503}})", R"(server error: {"code":503})"},
      {R"({"error":null,"choices":[]})", ""},
      {R"({"choices":[{"delta":{"content":"error"}}]})", ""},
      {"[1]", ""},
  };
  for (const auto& c : cases) {
    // Json::parse throws on invalid text, so every payload here must be valid JSON.
    auto err = PayloadError(Json::parse(c.payload));
    ASSERT_EQ(err.has_value(), !c.error.empty()) << c.payload;
    if (err) {
      EXPECT_EQ(err->Message(), c.error) << c.payload;
    }
  }
  // EventError works on raw event text: text that is not JSON is quoted whole, and an object with
  // a message contributes its message.
  EXPECT_EQ(EventError("not json at all").Message(), "server error: not json at all");
  EXPECT_EQ(EventError(R"({"code":500,"message":"slot busy"})").Message(), "server error: slot busy");
}

// Each block's text is trimmed and blocks are joined by newlines, so two empty blocks give "\n"; a
// trailing unclosed block still counts, a stray close and uppercase tags stay in the text, and an
// inner open tag stays inside the thinking.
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

// Text before a lone close is trimmed and appended to existing reasoning after a newline; the text
// after the close keeps its leading newlines, and content that contains an opening tag is left
// untouched.
TEST(SplitLoneCloseTest, TextBeforeALoneCloseIsReasoning) {
  struct Case {
    std::string content, reasoning;
    std::string wantContent, wantReasoning;
  };
  const Case cases[] = {
      {" plan \n</think>\n\nanswer", "", "\n\nanswer", "plan"},
      {"more</think>answer", "from the field", "answer", "from the field\nmore"},
      {"<think>a</think>b</think>c", "", "<think>a</think>b</think>c", ""},
      {"no tags", "", "no tags", ""},
  };
  for (const auto& c : cases) {
    std::string content = c.content, reasoning = c.reasoning;
    SplitLoneClose(content, reasoning);
    EXPECT_EQ(content, c.wantContent) << c.content;
    EXPECT_EQ(reasoning, c.wantReasoning) << c.content;
  }
}

// The absent completion count becomes 0; StreamOptions asks the server to send usage with the
// stream.
TEST(UsageTest, MissingMembersReadAsZero) {
  auto u = Usage::FromJSON(Json{{"prompt_tokens", 7}, {"total_tokens", 9}}).ToProviderUsage();
  EXPECT_EQ(u, (provider::Usage{7, 0, 9}));
  EXPECT_EQ(DumpJSON(StreamOptions()), R"({"include_usage":true})");
}

// Each letter of the word takes two bytes in UTF-8, so three bytes end halfway through the second
// letter and neither half parses alone.
TEST(RawBytesTest, CharacterCutBetweenEventsMeetsAgain) {
  const std::string word = "Привет";
  // An event that ends inside a character is not valid UTF-8 on its own.
  std::string first = "{\"c\":\"" + word.substr(0, 3) + "\"}";
  std::string second = "{\"c\":\"" + word.substr(3) + "\"}";
  std::string joined;
  for (const auto& ev : {first, second}) {
    ASSERT_FALSE(IsValidJSON(ev));
    // MapRawBytes makes the invalid bytes parseable and RestoreRawBytes puts them back after
    // parsing, so concatenating both halves yields the whole word again.
    auto mapped = MapRawBytes(ev);
    ASSERT_TRUE(mapped);
    auto j = ParseJSON(*mapped);
    ASSERT_TRUE(j);
    std::string c = j->at("c");
    RestoreRawBytes(c);
    joined += c;
  }
  EXPECT_EQ(joined, word);
  // Text that is already valid UTF-8 needs no mapping and gets an empty result.
  EXPECT_FALSE(MapRawBytes("valid ✓"));

  // Returns how many leading bytes end on a whole character; with three bytes of the word that is
  // 2, the last byte held back for the next event.
  EXPECT_EQ(CompleteUTF8Prefix("ab"), 2u);
  EXPECT_EQ(CompleteUTF8Prefix(word.substr(0, 3)), 2u);
  EXPECT_EQ(CompleteUTF8Prefix("x\xF0\x9F\x98"), 1u);
  // A byte that cannot begin any character counts as complete, so it is never held back.
  EXPECT_EQ(CompleteUTF8Prefix("x\xFF"), 2u);  // not a character at all: nothing to wait for
}

// Each test gets its own fake server; List uses a background context and a client with the
// exchange timeout.
class ListModelsTest : public ::testing::Test {
 protected:
  Result<std::vector<ModelInfo>> List(const std::string& key, const ExtraHeaders& extra = {}) {
    return ListModels(Context::Background(), server_.BaseURL(), key, extra, http::Client(kExchangeTimeout));
  }
  FakeModelServer server_;
};

// Server order, duplicates and non-chat model names are kept as sent.
TEST_F(ListModelsTest, ServerOrderAndHeaders) {
  server_.SetModels({"zeta", "alpha", "text-embedding-3", "alpha"});
  auto got = List("sk-1", {{"x-custom", "v"}});
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, (std::vector<ModelInfo>{{"zeta"}, {"alpha"}, {"text-embedding-3"}, {"alpha"}}));
  auto req = server_.LastRequest();
  EXPECT_EQ(req.Method, "GET");
  EXPECT_EQ(req.Target, "/v1/models");
  EXPECT_EQ(req.Header("Authorization"), "Bearer sk-1");
  EXPECT_EQ(req.Header("X-Custom"), "v");
  // A bodyless GET carries no Content-Type.
  EXPECT_FALSE(req.HasHeader("Content-Type"));
  EXPECT_TRUE(req.Body.empty());
}

// No key means no Authorization header; an extra header named authorization in any case replaces
// the bearer header instead of adding a second, which the case-insensitive count checks.
TEST_F(ListModelsTest, ExtraHeaderReplacesBearerAndNoKeyNoHeader) {
  server_.SetModels({"m"});
  ASSERT_TRUE(List("", {}));
  EXPECT_FALSE(server_.LastRequest().HasHeader("Authorization"));
  ASSERT_TRUE(List("sk-1", {{"authorization", "Token abc"}}));
  auto req = server_.LastRequest();
  EXPECT_EQ(req.Header("Authorization"), "Token abc");
  int count = 0;
  for (const auto& [k, v] : req.Headers) count += navri::text::EqualFold(k, "authorization");
  EXPECT_EQ(count, 1);
}

// A missing data member gives an empty list and an entry without an id gives an empty id; a
// non-success status becomes a list models api error, and truncated or wrongly typed JSON an
// unmarshal error.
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
    // One reply queued per case, consumed by the single call that follows.
    server_.Queue("GET", "/v1/models", c.reply);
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

// A URL that cannot be parsed fails before any connection is tried, with its own prefix distinct
// from transport failures.
TEST(ListModelsErrorsTest, TransportAndURL) {
  http::Client client(kExchangeTimeout);
  auto bad = ListModels(Context::Background(), "http://[::1", "", {}, client);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Message().starts_with("create request: ")) << bad.error().Message();

  int port;
  {
    // The server is destroyed at the end of this block, so the remembered port refuses the later
    // connection.
    FakeModelServer gone;  // a port that nobody listens on any more
    port = gone.Port();
  }
  auto refused = ListModels(Context::Background(), fmt::format("http://127.0.0.1:{}/v1", port), "", {}, client);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Message().starts_with("http request: ")) << refused.error().Message();
}

}  // namespace
}  // namespace navri::provider::httpapi
