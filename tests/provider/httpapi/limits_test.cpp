/*
 * Tests the limits the HTTP layer puts on model calls: which redirects a call follows, which
 * headers survive a move to another host, how much of an oversized error body is read and
 * reported, and when the answer meter cuts off a streamed answer. The tests drive PostJSON,
 * PostStream and ListModels against a FakeModelServer. Replies queued for one method and path are
 * used in the order they were queued, so each Queue call must line up with the request meant to
 * receive it. The one-hop rules are also checked directly through http::CheckAPIRedirect, with no
 * server involved.
 */
#include "provider/httpapi/limits.h"

#include <gtest/gtest.h>

#include "base/text.h"
#include "provider/httpapi/endpoint.h"
#include "provider/httpapi/httpapi.h"
#include "support/fake_model_server.h"

namespace navri::provider::httpapi {
namespace {

using testsupport::FakeModelServer;
using testsupport::RecordedRequest;
using testsupport::Reply;

// Builds a redirect reply: the body text and status come from TextReply, and the target goes in a
// Location header, which may be absolute or, as for /v2/models below, a path the client resolves
// against the URL it asked.
Reply Redirect(int status, std::string location) {
  Reply r = testsupport::TextReply("moved", status);
  r.Headers.emplace_back("Location", std::move(location));
  return r;
}

// A model server (or the proxy before it) that moved: calls follow it as far
// as that is safe, and say why when they do not.
TEST(RedirectTest, ModelServerCallsFollowWhatIsSafe) {
  FakeModelServer server;
  const std::string here = "http://127.0.0.1:" + std::to_string(server.Port());
  const std::string other_host = "http://localhost:" + std::to_string(server.Port());
  // The three POST replies for /v1 are taken in turn by the three chat calls below: a 307 on the
  // same host that is followed, a 308 to the other host that is followed without credentials, and
  // a 302 that is refused.
  server.Queue("POST", "/v1/chat/completions", Redirect(307, here + "/v2/chat/completions"));
  server.Queue("POST", "/v2/chat/completions", testsupport::JSONReply(R"({"ok":1})"));
  server.Queue("POST", "/v1/chat/completions", Redirect(308, other_host + "/v2/chat/completions"));
  server.Queue("POST", "/v2/chat/completions", testsupport::SSEReply({"x"}));
  server.Queue("POST", "/v1/chat/completions", Redirect(302, here + "/v2/chat/completions"));
  server.Queue("GET", "/v1/models", Redirect(301, "/v2/models"));
  server.Queue("GET", "/v2/models", testsupport::JSONReply(R"({"data":[{"id":"m"}]})"));
  // Handle answers every request to this path, unlike Queue, so the path redirects to itself
  // without end and only the client's redirect cap stops the call.
  server.Handle("GET", "/loop/models", [&](const RecordedRequest&) { return Redirect(308, here + "/loop/models"); });

  // Two extra headers: X-Api-Key looks like a key and must be dropped when the host changes, while
  // X-Title must be forwarded there.
  auto headers = std::make_shared<const ExtraHeaders>(ExtraHeaders{{"X-Api-Key", "k2"}, {"X-Title", "t"}});
  Settings s = MakeSettings(here + "/v1", {WithAPIKey("sk"), WithExtraHeaders(headers)});

  // The 307 keeps the host, so the method, the body and the bearer header built from the key "sk"
  // all reach /v2 unchanged, as the checks below show.
  auto blocking = PostJSON(Context::Background(), s, "/chat/completions", R"({"n":1})");
  ASSERT_TRUE(blocking) << blocking.error().Message();
  EXPECT_EQ(blocking->Text, R"({"ok":1})");
  RecordedRequest moved = server.LastRequest();
  EXPECT_EQ(moved.Method, "POST");
  EXPECT_EQ(moved.Body, R"({"n":1})");
  EXPECT_EQ(moved.Header("Authorization"), "Bearer sk");

  std::string streamed;
  auto stream = PostStream(Context::Background(), s, "/chat/completions", R"({"n":2})", [&](std::string_view d) {
    streamed.append(d);
    return Result<bool>(true);
  });
  ASSERT_TRUE(stream) << stream.error().Message();
  EXPECT_EQ(streamed, "data: x\n\ndata: [DONE]\n\n");
  moved = server.LastRequest();
  EXPECT_EQ(moved.Body, R"({"n":2})");
  // Another host gets neither the key nor a key-like extra header.
  EXPECT_FALSE(moved.HasHeader("Authorization"));
  EXPECT_FALSE(moved.HasHeader("X-Api-Key"));
  EXPECT_EQ(moved.Header("X-Title"), "t");

  // The third queued reply is a 302. Following it would not keep the POST body, so the call fails,
  // and the error names the URL asked, the status and the refused target.
  auto refused = PostJSON(Context::Background(), s, "/chat/completions", R"({"n":3})");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(),
            "http request: Post \"" + here + "/v1/chat/completions\": redirect 302 to \"" + here +
                "/v2/chat/completions\" not followed: only 307 and 308 keep the request body");

  // ListModels sends a GET, for which a 301 is followed; the relative "/v2/models" resolves to the
  // same host, so the key and headers may go along.
  auto models = ListModels(Context::Background(), here + "/v1", "sk", *headers, s.HTTP);
  ASSERT_TRUE(models) << models.error().Message();
  EXPECT_EQ(*models, (std::vector<ModelInfo>{{"m"}}));

  // The self-redirecting path ends in an error once ten redirects have been followed; only the
  // phrase is checked, not the full message.
  auto loop = ListModels(Context::Background(), here + "/loop", "", {}, s.HTTP);
  ASSERT_FALSE(loop);
  EXPECT_NE(loop.error().Message().find("stopped after 10 redirects"), std::string::npos) << loop.error().Message();
}

TEST(RedirectTest, RulesForOneHop) {
  struct Case {
    std::string method;
    int status;
    std::string from, to;
    std::string error;  // part of the refusal; "" when followed
  };
  const Case cases[] = {
      {"POST", 307, "http://a/v1/x", "http://b/v1/x", ""},
      {"POST", 308, "https://a/v1/x", "https://b/v1/x", ""},
      {"POST", 301, "http://a/v1/x", "http://a/v2/x", "only 307 and 308 keep the request body"},
      {"POST", 303, "http://a/v1/x", "http://a/v2/x", "only 307 and 308 keep the request body"},
      {"GET", 301, "http://a/v1/models", "http://a/v2/models", ""},
      {"GET", 302, "http://a/v1/models", "https://a/v2/models", ""},
      {"GET", 303, "HTTPS://a/v1/models", "http://a/v2/models", "it leaves https"},
      {"POST", 307, "https://a/v1/x", "http://a/v1/x", "it leaves https"},
  };
  for (const auto& c : cases) {
    auto r = http::CheckAPIRedirect(c.method, c.status, c.from, c.to);
    // Labels each row, so a failing expectation names the method, status and both URLs.
    std::string what = fmt::format("{} {} {} -> {}", c.method, c.status, c.from, c.to);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << what << ": " << r.error().Message();
    } else {
      ASSERT_FALSE(r) << what;
      EXPECT_NE(r.error().Message().find(c.error), std::string::npos) << what << ": " << r.error().Message();
    }
  }
}

// A megabyte error page is neither kept nor reported whole; the start that
// overflow detection needs is.
TEST(ErrorBodyTest, OnlyTheStartIsReadAndReported) {
  FakeModelServer server;
  // The overflow text comes first, so it lies inside the start that is read; the parsed input
  // count, 900, is then checked on the typed error.
  const std::string overflow = "has 900 input tokens; maximum context length is 512 ";
  // The 4 << 20 bytes of padding, 4 MiB, make the body far larger than the part the client keeps.
  server.Queue("POST", "/v1/chat/completions", testsupport::TextReply(overflow + std::string(4 << 20, 'x'), 400));
  server.Queue("POST", "/v1/chat/completions", testsupport::TextReply(std::string(4 << 20, 'y'), 502));
  server.Queue("GET", "/v1/models", testsupport::TextReply(std::string(1 << 20, 'z'), 500));
  Settings s = MakeSettings(server.BaseURL(), {});

  auto first = PostStream(Context::Background(), s, "/chat/completions", "{}",
                          [](std::string_view) { return Result<bool>(true); });
  ASSERT_FALSE(first);
  // As<ContextOverflowError> is non-null only when the error was recognised as a context overflow;
  // the failure message prints just the first 200 characters.
  const auto* o = first.error().As<ContextOverflowError>();
  ASSERT_NE(o, nullptr) << first.error().Message().substr(0, 200);
  EXPECT_EQ(o->InputTokens, 900);

  auto second = PostJSON(Context::Background(), s, "/chat/completions", "{}");
  ASSERT_FALSE(second);
  // Only the first kMaxErrorBody bytes of the 502 body appear in the message, followed by a marker
  // naming the 4096-byte cut.
  EXPECT_EQ(second.error().Message(), "api error 502: " + std::string(kMaxErrorBody, 'y') + " ... [cut at 4096 bytes]");

  auto models = ListModels(Context::Background(), server.BaseURL(), "", {}, s.HTTP);
  ASSERT_FALSE(models);
  // ListModels adds its own "list models: " prefix in front of the same cut error text.
  EXPECT_EQ(models.error().Message(),
            "list models: api error 500: " + std::string(kMaxErrorBody, 'z') + " ... [cut at 4096 bytes]");
}

// Eight 1 MiB deltas of one kind reach the 8 MiB cap exactly and still pass Check. Each kind is
// counted apart, so the 22-byte tail of the other kind passes too. One more byte of the capped
// kind makes Check fail with a message naming that kind. Every delta is still forwarded, so the
// total is 8 MiB plus 22 plus 1, which is the 23 added bytes.
TEST(AnswerMeterTest, StopsTheStreamPastTheCap) {
  struct Case {
    bool reasoning;
    std::string want;
  };
  const Case cases[] = {{false, "model answer stopped at 8 MiB of text; the rest was not read"},
                        {true, "model answer stopped at 8 MiB of reasoning; the rest was not read"}};
  for (const auto& c : cases) {
    size_t forwarded = 0;
    // The meter wraps a callback; forwarded adds up the content size of each delta the meter
    // passes on.
    AnswerMeter meter([&](const ChatDelta& d) { forwarded += d.Content.size(); });
    StreamCallback cb = meter.Callback();
    const std::string piece(1 << 20, 'a');
    for (int i = 0; i < 8; ++i) cb(ChatDelta{piece, c.reasoning});
    cb(ChatDelta{"tail of the other kind", !c.reasoning});
    EXPECT_TRUE(meter.Check(true));
    cb(ChatDelta{"!", c.reasoning});
    auto stopped = meter.Check(true);
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error().Message(), c.want);
    EXPECT_EQ(forwarded, (8u << 20) + 23u);
  }
}

}  // namespace
}  // namespace navri::provider::httpapi
