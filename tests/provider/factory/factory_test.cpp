/*
 * Checks the provider factory and the failures that its two clients must report alike. New chooses
 * the raw client only for the exact name raw and the openai client for any other name, and it
 * passes only the options that were given. The parameterised suite runs every failure case against
 * both clients through a fake model server that replays queued replies. Error messages,
 * context-overflow typing, cancellation and deadline handling therefore have to read the same
 * whichever protocol is used.
 */
#include "provider/factory/factory.h"

#include <gtest/gtest.h>

#include <thread>

#include "provider/openai/client.h"
#include "provider/raw/client.h"
#include "support/fake_model_server.h"

namespace navri::provider::factory {
namespace {

using namespace std::chrono_literals;
using testsupport::Ending;
using testsupport::FakeModelServer;
using testsupport::JSONReply;
using testsupport::Reply;
using testsupport::SSEReply;
using testsupport::StreamReply;
using testsupport::TextReply;
namespace chunk = testsupport::chunk;

// Reads the settings back from whichever client New built. Anything that is not raw is cast to
// openai::Client by reference, and that cast throws std::bad_cast if it fails.
const httpapi::Settings& SettingsOf(Provider& p) {
  if (auto* r = dynamic_cast<raw::Client*>(&p)) return r->Settings();
  return dynamic_cast<openai::Client&>(p).Settings();
}

// Case matters: Raw and RAW get the openai client, as do empty and unknown names. Both clients can
// list models.
TEST(FactoryTest, OnlyExactlyRawSelectsTheTextProtocol) {
  const std::pair<std::string, bool> cases[] = {
      {"raw", true}, {"Raw", false}, {"RAW", false}, {"openai", false}, {"", false}, {"anthropic", false},
  };
  for (const auto& [name, isRaw] : cases) {
    auto p = New(name, "http://127.0.0.1:1/v1", "m", "", nullptr);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(dynamic_cast<raw::Client*>(p.get()) != nullptr, isRaw) << name;
    EXPECT_EQ(dynamic_cast<openai::Client*>(p.get()) != nullptr, !isRaw) << name;
    EXPECT_NE(dynamic_cast<ModelLister*>(p.get()), nullptr) << name;
  }
}

TEST(FactoryTest, OptionsOnlyForWhatIsGiven) {
  // An empty model and key stay empty, and an empty header set is stored as null rather than kept.
  auto bare = New("openai", "http://x/v1", "", "", std::make_shared<httpapi::ExtraHeaders>());
  EXPECT_EQ(SettingsOf(*bare).BaseURL, "http://x/v1");
  EXPECT_EQ(SettingsOf(*bare).Model, "");
  EXPECT_EQ(SettingsOf(*bare).APIKey, "");
  EXPECT_EQ(SettingsOf(*bare).Headers, nullptr);

  auto headers = std::make_shared<httpapi::ExtraHeaders>(httpapi::ExtraHeaders{{"X-A", "1"}});
  auto full = New("raw", "http://x/v1", "m", "k", headers);
  EXPECT_EQ(SettingsOf(*full).Model, "m");
  EXPECT_EQ(SettingsOf(*full).APIKey, "k");
  EXPECT_EQ(SettingsOf(*full).Headers, headers);  // shared, not copied
}

// With no default model, each request carries the model named in the call, or an empty string when
// the call names none.
TEST(FactoryTest, EmptyDefaultModelSendsTheCallsModel) {
  FakeModelServer server;
  server.QueueChat(JSONReply(testsupport::ChatCompletionBody("a")));
  server.QueueChat(JSONReply(testsupport::ChatCompletionBody("b")));
  auto p = New("openai", server.BaseURL(), "", "", nullptr);
  ASSERT_TRUE(p->Chat(Context::Background(), {.Model = "per-call"}));
  EXPECT_EQ(server.LastRequest().JSON()["model"], "per-call");
  ASSERT_TRUE(p->Chat(Context::Background(), {}));
  EXPECT_EQ(server.LastRequest().JSON()["model"], "");
}

// Failures look the same through both clients.
class ClientFailureTest : public ::testing::TestWithParam<std::string> {
 protected:
  // Builds the client named by the test parameter for url, with model m and no key or headers.
  std::unique_ptr<Provider> Client(const std::string& url) { return New(GetParam(), url, "m", "", nullptr); }
  FakeModelServer server_;
};

TEST_P(ClientFailureTest, ServerAndStreamFailures) {
  // With a limit of 4096 and 5000 input tokens, the room available is 4096 - 5000 = -904, which
  // the expected message reports.
  const std::string overflow =
      R"({"error":{"message":"This model's maximum context length is 4096 tokens. However, your request has 5000 input tokens."}})";
  // A single event line of more than 70000 bytes, past the 65536-byte limit that the case name
  // gives.
  std::string long_line = "data: " + chunk::Content(std::string(70000, 'x')) + "\n\n";
  struct Case {
    std::string name;
    Reply reply;
    bool stream;
    std::string error;  // the whole message, or its prefix when it ends in ": "
    bool overflow = false;
  };
  // Status errors keep the body. A 200 reply whose content type the client cannot read is reported
  // with its status, type and body. A dropped connection is matched only by prefix, because the
  // rest of that message comes from the transport.
  const Case cases[] = {
      {"400 overflow, streamed", JSONReply(overflow, 400), true,
       "context overflow: 5000 input tokens, context limit 4096, available -904", true},
      {"400 overflow, blocking", JSONReply(overflow, 400), false,
       "context overflow: 5000 input tokens, context limit 4096, available -904", true},
      {"400 plain", JSONReply(R"({"error":"bad request"})", 400), true, R"(api error 400: {"error":"bad request"})"},
      {"500", TextReply("boom\n", 500), false, "api error 500: boom\n"},
      {"500 streamed", TextReply("boom", 500), true, "api error 500: boom"},
      {"line over 65536 bytes", StreamReply({{long_line}}), true, "read sse stream: token too long"},
      {"dropped mid-stream",
       [] {
         // Two chunks arrive, then half an event, and then the connection drops.
         Reply r = SSEReply({chunk::Content("partial "), chunk::Content("answer")}, false);
         r.Body.push_back({"data: {\"choi"});
         r.End = Ending::kDrop;
         return r;
       }(),
       true, "read sse stream: "},
      {"200 text/html, blocking",
       [] {
         Reply r = TextReply("<html>login</html>", 200);
         r.Headers = {{"Content-Type", "text/html"}};
         return r;
       }(),
       false, "unexpected response: status 200, content type \"text/html\", body \"<html>login</html>\""},
      {"200 text/plain, streamed", TextReply("data: looks like events", 200), true,
       "unexpected response: status 200, content type \"text/plain; charset=utf-8\", body \"data: looks like events\""},
      {"200 error body, blocking", JSONReply(R"({"error":{"message":"model not loaded"}})"), false,
       "server error: model not loaded"},
      {"dropped blocking body",
       [] {
         Reply r = JSONReply(testsupport::ChatCompletionBody("whole answer"));
         r.End = Ending::kDrop;
         return r;
       }(),
       false, "read response: "},
  };
  auto client = Client(server_.BaseURL());
  for (const auto& c : cases) {
    server_.QueueChat(c.reply);
    std::string seen;
    auto resp = c.stream ? client->ChatStream(Context::Background(), {},
                                              [&](const ChatDelta& d) { seen += d.Content; })
                         : client->Chat(Context::Background(), {});
    ASSERT_FALSE(resp) << c.name;
    // The overflow type must still be reachable through As after wrapping, so it can be told apart
    // from other errors.
    Error err = resp.error().Wrap("provider chat");
    // The message is checked on the unwrapped error, so the provider chat prefix is not part of
    // it.
    const std::string& msg = resp.error().Message();
    if (c.error.ends_with(": ")) {
      EXPECT_TRUE(msg.starts_with(c.error)) << c.name << ": " << msg;
    } else {
      EXPECT_EQ(msg, c.error) << c.name;
    }
    EXPECT_EQ(err.As<ContextOverflowError>() != nullptr, c.overflow) << c.name;
  }
}

// A server that streams although the request did not ask for it.
TEST_P(ClientFailureTest, BlockingRequestAnsweredWithEvents) {
  // An event stream sent in answer to a blocking request is still read whole. The think tags go to
  // Reasoning, the rest to Content, and the finish chunk's reason to StopReason.
  server_.QueueChat(SSEReply({chunk::Content("<think>t</think>"), chunk::Content("all of it"), chunk::Finish("stop")}));
  auto resp = Client(server_.BaseURL())->Chat(Context::Background(), {});
  ASSERT_TRUE(resp) << resp.error().Message();
  EXPECT_EQ(resp->Content, "all of it");
  EXPECT_EQ(resp->Reasoning, "t");
  EXPECT_EQ(resp->StopReason, "stop");
}

TEST_P(ClientFailureTest, RequestsThatNeverReachAServer) {
  int port;
  {
    FakeModelServer gone;
    port = gone.Port();
  }
  for (bool stream : {false, true}) {
    auto refused = Client(fmt::format("http://127.0.0.1:{}/v1", port));
    auto r1 = stream ? refused->ChatStream(Context::Background(), {}, nullptr) : refused->Chat(Context::Background(), {});
    ASSERT_FALSE(r1);
    EXPECT_TRUE(r1.error().Message().starts_with("http request: ")) << r1.error().Message();

    auto malformed = Client("http://[::1/v1");
    auto r2 = stream ? malformed->ChatStream(Context::Background(), {}, nullptr)
                     : malformed->Chat(Context::Background(), {});
    ASSERT_FALSE(r2);
    EXPECT_TRUE(r2.error().Message().starts_with("create request: ")) << r2.error().Message();
  }
}

// A server that stops sending is ended by cancelling the context, mid-stream
// or before any answer, and the transfer is really closed.
TEST_P(ClientFailureTest, StalledServerEndedByCancellation) {
  struct Case {
    std::string name;
    Reply reply;
    std::string prefix;
  };
  // The two stalls are a stream that stops after one chunk, and headers that never come.
  Reply mid = SSEReply({chunk::Content("thinking about it")}, false);
  mid.End = Ending::kStall;
  Reply silent = SSEReply({}, false);
  silent.HeadDelay = testsupport::kForever;
  // A canceller thread cancels after 300 ms. The call must then return within 100 ms with
  // ErrCanceled and the prefix of the stage it was in, and the server must see the client hang up.
  const Case cases[] = {
      {"mid-stream", mid, "read sse stream: "},
      {"before the answer", silent, "http request: "},
  };
  auto client = Client(server_.BaseURL());
  int hangups = 0;
  for (const auto& c : cases) {
    server_.QueueChat(c.reply);
    auto [ctx, cancel] = WithCancel(Context::Background());
    Clock::time_point cancelled_at;
    std::jthread canceller([&, cancel = cancel] {
      std::this_thread::sleep_for(300ms);
      cancelled_at = Clock::now();
      cancel();
    });
    auto resp = client->ChatStream(ctx, {}, nullptr);
    auto elapsed = Clock::now() - cancelled_at;
    canceller.join();
    ASSERT_FALSE(resp) << c.name;
    EXPECT_TRUE(resp.error().Is(ErrCanceled())) << c.name << ": " << resp.error().Message();
    EXPECT_TRUE(resp.error().Message().starts_with(c.prefix)) << c.name << ": " << resp.error().Message();
    EXPECT_LT(elapsed, 100ms) << c.name;
    // hangups counts across cases, because the server keeps one tally for the whole test.
    EXPECT_TRUE(server_.WaitClientHangups(++hangups, 5s)) << c.name;
  }
}

// Without cancellation the limit on the whole exchange ends a stalled stream.
TEST_P(ClientFailureTest, ExchangeLimitEndsAStalledStream) {
  // New takes no timeout, so the client is built directly with a 300 ms limit. The stall must end
  // with ErrDeadlineExceeded, and the content streamed before the stall must still reach the
  // callback.
  Reply mid = SSEReply({chunk::Content("partial")}, false);
  mid.End = Ending::kStall;
  server_.QueueChat(mid);
  httpapi::Settings s = httpapi::MakeSettings(server_.BaseURL(), {});
  s.HTTP = http::Client(300ms);
  std::unique_ptr<Provider> client;
  if (GetParam() == "raw") {
    client = std::make_unique<raw::Client>(s);
  } else {
    client = std::make_unique<openai::Client>(s);
  }
  std::string seen;
  auto resp = client->ChatStream(Context::Background(), {}, [&](const ChatDelta& d) { seen += d.Content; });
  ASSERT_FALSE(resp);
  EXPECT_TRUE(resp.error().Is(ErrDeadlineExceeded())) << resp.error().Message();
  EXPECT_TRUE(resp.error().Message().starts_with("read sse stream: ")) << resp.error().Message();
  EXPECT_EQ(seen, "partial");
  EXPECT_TRUE(server_.WaitClientHangups(1, 5s));
}

// Each parameterised test runs once with openai and once with raw.
INSTANTIATE_TEST_SUITE_P(BothClients, ClientFailureTest, ::testing::Values("openai", "raw"));

}  // namespace
}  // namespace navri::provider::factory
