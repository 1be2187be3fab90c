// The conversation as the model server receives it after a run that did not
// finish, the hint when no model server answers, and commands that wait for
// an interrupted run.

#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include <future>
#include <mutex>
#include <thread>

#include "bootstrap/bootstrap.h"
#include "provider/openai/client.h"
#include "support/fake_model_server.h"
#include "support/temp_dir.h"
#include "tui/harness.h"

namespace navri::tui {
namespace {

using test::Harness;
using namespace std::chrono_literals;
namespace ts = testsupport;

// Role and content of each message of a recorded chat request.
std::vector<std::pair<std::string, std::string>> Conversation(const ts::RecordedRequest& r) {
  std::vector<std::pair<std::string, std::string>> out;
  Json body = r.JSON();
  for (const Json& m : body["messages"]) {
    if (GetString(m, "role") != "system") out.emplace_back(GetString(m, "role"), GetString(m, "content"));
  }
  return out;
}

TEST(ConversationTest, ARunThatDidNotFinishLeavesItWellFormed) {
  // Two user messages in a row would follow otherwise; some chat templates
  // refuse that.
  struct Case {
    std::string name;
    ts::Reply first;
    bool interrupt;
    std::string recorded;  // the assistant turn the next request carries
  };
  ts::Reply stalled = ts::StreamReply({{"data: " + ts::chunk::Content("Counting: one\n\n") + "\n\n"}});
  stalled.End = ts::Ending::kStall;
  const Case cases[] = {
      {"interrupted mid-answer", stalled, true, "Counting: one\n\n(interrupted by the user)"},
      {"failed", ts::TextReply("model crashed", 500), false,
       "(failed: provider chat: api error 500: model crashed)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ts::FakeModelServer server;
    server.QueueChat(c.first);
    server.QueueChat(ts::SSEReply({ts::chunk::Content("Fresh."), ts::chunk::Finish("stop")}));
    std::shared_ptr<provider::Provider> client = provider::openai::New(server.BaseURL());
    Harness h({.agentProvider = client});
    h.drv->Submit("count slowly");
    if (c.interrupt) {
      while (h.drv->printed().size() < 2 && h.drv->RunNext()) {
      }
      ASSERT_EQ(h.drv->printed().back(), h.Rendered("Counting: one\n\n"));
      h.drv->Key("ctrl+c");
    }
    h.drv->Drain();
    h.drv->Submit("again");
    h.drv->Drain();
    ASSERT_EQ(server.RequestCount(), 2u);
    using Turns = std::vector<std::pair<std::string, std::string>>;
    EXPECT_EQ(Conversation(server.LastRequest()),
              (Turns{{"user", "count slowly"}, {"assistant", c.recorded}, {"user", "again"}}));
    EXPECT_EQ(h.drv->printed().back(), "");  // the second run ended well
  }
}

// One owner of the model: after /model the next request, the summary of a
// compression, the agent's profile, the status bar and the commands all use
// the new one. Built by the same start-up path as the chat.
TEST(ModelSwitchTest, SeenByTheNextRequestTheStatusBarAndTheCommands) {
  ts::FakeModelServer server;
  std::mutex mu;
  std::vector<std::pair<bool, std::string>> asked;  // streamed?, model of each chat request
  server.Handle("POST", "/v1/chat/completions", [&](const ts::RecordedRequest& r) {
    Json body = r.JSON();
    bool stream = GetBool(body, "stream");
    {
      std::lock_guard lock(mu);
      asked.emplace_back(stream, GetString(body, "model"));
    }
    if (stream) return ts::SSEReply({ts::chunk::Content("Done."), ts::chunk::Finish("stop")});
    return ts::JSONReply(ts::ChatCompletionBody("## Goal\nearlier work"));
  });
  testing::TempDir home;
  config::Config settings;
  settings.LLM.Provider = "openai";
  settings.LLM.BaseURL = server.BaseURL();
  settings.LLM.Model = "openai/gpt-oss-20b";
  settings.LLM.EmbeddingProvider = "none";
  settings.HomeDir = home.path();
  auto wiring = bootstrap::Start(Context::Background(), settings, log::Discard());
  ASSERT_TRUE(wiring) << wiring.error().Message();
  const bootstrap::Components& comps = wiring->Comps;
  Deps d;
  d.tok = &comps.Tok;
  d.agent = comps.Agent;
  d.mem = comps.Memory;
  d.mcpMgr = wiring->MCP.get();
  d.registry = comps.Registry;
  d.model = comps.Model;
  d.contextSize = comps.Agent->Config().ContextSize;
  Model m(std::move(d));
  test::Driver drv(m);

  drv.Command("/model qwen3-8b");
  for (std::string text : {"hello", "again"}) {
    drv.Submit(text);
    drv.Drain();
  }
  drv.Command("/compress");
  drv.Drain();
  EXPECT_EQ(m.ModelName(), "qwen3-8b");
  EXPECT_EQ(m.status().model(), "qwen3-8b");
  EXPECT_EQ(m.CommandContext().Model->Name(), "qwen3-8b");
  EXPECT_EQ(m.LlmProvider(), m.CommandContext().Model->Client());
  EXPECT_EQ(comps.Agent->Model()->Family(), "qwen3");
  std::lock_guard lock(mu);
  ASSERT_GE(asked.size(), 3u);
  EXPECT_FALSE(asked.back().first) << "the compression's summary comes last: " << text::Join(drv.printed(), "|");
  for (const auto& [stream, name] : asked) EXPECT_EQ(name, "qwen3-8b") << (stream ? "streamed" : "summary");
  wiring->MCP->Close();
}

// A loopback port where nothing listens.
int ClosedPort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

TEST(NoServerTest, TheNewUserIsToldWhereToPointNavri) {
  std::string url = "http://127.0.0.1:" + std::to_string(ClosedPort()) + "/v1";
  std::shared_ptr<provider::Provider> client = provider::openai::New(url);
  Harness h({.agentProvider = client, .appProvider = client});
  h.drv->Init();
  h.drv->Drain();
  const std::vector<std::string> hint = {
      "  ⚠ no model server answers at " + url,
      "    start one, or set --llm-base-url URL (or LLM_BASE_URL)",
      "    usual local ports: llama.cpp 8080 · Ollama 11434 · LM Studio 1234",
  };
  std::vector<std::string> view = test::Lines(h.View());
  ASSERT_GE(view.size(), 4u) << h.View();
  EXPECT_EQ(std::vector<std::string>(view.begin(), view.begin() + 3), hint);
  h.drv->TakePrinted();

  // Said once: gone with the first request, which fails and says it again.
  h.drv->Submit("hello");
  EXPECT_EQ(h.View().find("no model server"), std::string::npos);
  h.drv->Drain();
  std::vector<std::string> printed = h.drv->TakePrinted();
  ASSERT_EQ(printed.size(), 2u);
  std::vector<std::string> lines = test::Lines(printed[1]);
  ASSERT_EQ(lines.size(), 4u) << printed[1];
  EXPECT_TRUE(lines[0].starts_with("  error: provider chat: http request: Post \"" + url + "/chat/completions\": "))
      << lines[0];
  EXPECT_EQ(std::vector<std::string>(lines.begin() + 1, lines.end()), hint);
  EXPECT_EQ(h.View().find("no model server"), std::string::npos);

  // A server that answers, even with an error, gets no such hint.
  ts::FakeModelServer server;
  server.Queue("GET", "/v1/models", ts::JSONReply(R"({"error":"busy"})", 503));
  std::shared_ptr<provider::Provider> answering = provider::openai::New(server.BaseURL());
  Harness there({.agentProvider = answering, .appProvider = answering});
  there.drv->Init();
  there.drv->Drain();
  EXPECT_EQ(there.View().find("no model server"), std::string::npos) << there.View();
}

TEST(RunIdleTest, ACommandWaitsForTheInterruptedRunInVainAndChangesNothing) {
  std::promise<void> called, release;
  std::shared_future<void> gate = release.get_future().share();
  Harness h({.runIdleWait = 100ms});
  // A model call that ignores the interrupt until released.
  h.script().SetOnCall([&called, gate](const provider::ChatParams&) {
    called.set_value();
    gate.wait();
  });
  h.script().SetFallback(testing::TextReply("late"));
  h.drv->Submit("long job");
  ASSERT_EQ(called.get_future().wait_for(10s), std::future_status::ready);
  h.drv->Key("ctrl+c");
  h.drv->DropTasks();
  h.drv->TakePrinted();

  h.drv->Command("/clear");
  EXPECT_EQ(h.drv->TakePrinted(),
            (std::vector<std::string>{"  >  /clear",
                                      "  error: the interrupted request is still stopping; try again in a moment"}));

  release.set_value();
  std::vector<std::string> printed;
  for (int i = 0; i < 100; ++i) {
    h.drv->Command("/clear");
    printed = h.drv->TakePrinted();
    if (printed.size() == 2 && printed[1].find("error:") == std::string::npos) break;
  }
  EXPECT_EQ(printed.back(), "  ─────────── history cleared ────────────");
  EXPECT_TRUE(h.mem->Messages().empty());
}

}  // namespace
}  // namespace navri::tui
