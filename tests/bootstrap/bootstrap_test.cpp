#include "bootstrap/bootstrap.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <optional>

#include <gtest/gtest.h>

#include "support/fake_model_server.h"
#include "support/log_capture.h"
#include "provider/openai/client.h"
#include "support/scripted_provider.h"
#include "support/temp_dir.h"

namespace navri::bootstrap {
namespace {

using testing::LogCapture;
using testing::ScriptedProvider;
using testing::TempDir;

std::vector<std::string> Names(const tool::Registry& r) {
  std::vector<std::string> out;
  for (const auto& t : r.All()) out.push_back(t->Name());
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<std::string> Sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

Config BaseConfig(const LogCapture& logs, std::shared_ptr<provider::Provider> p, std::string project = "") {
  Config c;
  c.Logger = logs.Logger();
  c.Provider = std::move(p);
  c.AgentCfg = DefaultAgentConfig(32768);
  c.MemoryCfg = DefaultStoreConfig(32768);
  c.ModelName = "qwen3-coder";
  c.ProjectDir = std::move(project);
  c.EmbeddingProvider = "none";
  return c;
}

const std::vector<std::string> kTwelve = {"ask",    "edit", "exec", "fetch",       "list",       "plan",
                                          "read",   "search", "subagent", "update_plan", "web_search", "write"};

TEST(BootstrapTest, DefaultsFollowTheContextSize) {
  EXPECT_EQ(DefaultAgentConfig(0).ContextSize, 8192);
  EXPECT_EQ(DefaultAgentConfig(-5).ContextSize, 8192);
  EXPECT_EQ(DefaultAgentConfig(65536).ContextSize, 65536);
  EXPECT_EQ(DefaultAgentConfig(1).MaxIterations, 50);
  EXPECT_EQ(DefaultAgentConfig(1).PlanMaxTokens, 1024);
  auto s = DefaultStoreConfig(0);
  EXPECT_EQ(s.ContextSize, 8192);
  EXPECT_DOUBLE_EQ(s.MaxCompletionRatio, 0.25);
  EXPECT_EQ(s.SafetyMarginPct, 10);
  EXPECT_EQ(s.MinCompletionTokens, 128);
  EXPECT_EQ(s.EmergencyCompressTo, 50);
  EXPECT_EQ(s.SummarizeMaxTokens, 768);
  EXPECT_EQ(s.OverviewMaxTokens, 768);
  EXPECT_EQ(s.CondenseThresholdPct, 75);
}

TEST(BootstrapTest, ToolSetDependsOnThePersistentStore) {
  TempDir dir;
  struct Case {
    const char* name;
    std::string project;
    bool unreadable;
    std::vector<std::string> want;
    bool warned;
  };
  std::vector<std::string> thirteen = kTwelve;
  thirteen.push_back("remember");
  std::vector<Case> cases = {
      {"no project", "", false, kTwelve, false},
      {"project", dir.Path("ok"), false, Sorted(thirteen), false},
      {"unreadable memory file", dir.Path("bad"), true, kTwelve, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.unreadable) dir.Write("bad/.navri/memory.json", "{ not json");
    LogCapture logs;
    auto comps = Build(Context::Background(), BaseConfig(logs, std::make_shared<ScriptedProvider>(), c.project));
    ASSERT_TRUE(comps) << comps.error().Message();
    EXPECT_EQ(Names(*comps->Registry), c.want);
    EXPECT_EQ(comps->PersistentStore != nullptr, !c.project.empty() && !c.unreadable);
    EXPECT_EQ(logs.Count("persistent memory unavailable"), c.warned ? 1u : 0u);
    auto profile = logs.Find("model profile");
    ASSERT_EQ(profile.size(), 1u);
    EXPECT_EQ(profile[0].Get("family"), "qwen3");
    ASSERT_NE(comps->Memory, nullptr);
    EXPECT_NE(comps->NewMemory(), comps->Memory);
  }
}

TEST(BootstrapTest, EmbeddingNeedsAModel) {
  LogCapture logs;
  Config c = BaseConfig(logs, std::make_shared<ScriptedProvider>());
  c.EmbeddingProvider = "openai";
  c.EmbeddingModel = "";
  EXPECT_EQ(BuildEmbedder(Context::Background(), logs.Logger(), c), nullptr);
  EXPECT_TRUE(logs.Lines().empty());
}

// The probe runs in the background: start-up never waits for the endpoint,
// and ranking uses keywords until (and unless) the endpoint has answered.
TEST(BootstrapTest, EmbeddingProbeDoesNotHoldStartUp) {
  testsupport::FakeModelServer server;
  testsupport::Reply stall = testsupport::JSONReply("{}");
  stall.HeadDelay = testsupport::kForever;
  struct Case {
    const char* name;
    std::string base_url;
    std::optional<testsupport::Reply> reply;
    bool ready;
    std::string log;  // the line the probe leaves, "" while it runs
  } cases[] = {
      {"answers", server.BaseURL(), testsupport::JSONReply(R"({"data":[{"embedding":[0.5,0.5,0]}]})"), true,
       "embedding ready"},
      {"refuses", "http://127.0.0.1:1/v1", std::nullopt, false, "embedding probe failed, falling back to keyword-only"},
      {"hangs", server.BaseURL(), stall, false, ""},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture logs;
    Config cfg = BaseConfig(logs, std::make_shared<ScriptedProvider>());
    cfg.EmbeddingProvider = "openai";
    cfg.EmbeddingModel = "embed";
    cfg.EmbeddingBaseURL = c.base_url;
    if (c.reply) server.Queue("POST", "/v1/embeddings", *c.reply);
    const auto start = Clock::now();
    auto e = std::dynamic_pointer_cast<ProbedEmbedder>(BuildEmbedder(Context::Background(), logs.Logger(), cfg));
    ASSERT_NE(e, nullptr);
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(2));
    std::vector<std::string> texts{"x"};
    if (c.log.empty()) {
      EXPECT_FALSE(e->WaitProbed(std::chrono::milliseconds(200)));
      auto r = e->Embed(Context::Background(), texts);
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Message(), "embedding probe still running");
      continue;  // destroying it cancels the probe
    }
    ASSERT_TRUE(e->WaitProbed(std::chrono::seconds(10)));
    EXPECT_EQ(e->Ready(), c.ready);
    EXPECT_EQ(logs.Count(c.log), 1u);
    if (c.ready) {
      server.Queue("POST", "/v1/embeddings", testsupport::JSONReply(R"({"data":[{"embedding":[1,0,0]}]})"));
      EXPECT_EQ(e->Dimensions(), 3);
    }
    EXPECT_EQ(e->Embed(Context::Background(), texts).has_value(), c.ready);
  }
}

// The child's first request shows which tools and system text it was given.
TEST(BootstrapTest, SubagentsGetTheirToolSubsetAndPrompt) {
  LogCapture logs;
  auto provider = std::make_shared<ScriptedProvider>();
  provider->SetFallback(testing::TextReply("child done"));
  auto comps = Build(Context::Background(), BaseConfig(logs, provider));
  ASSERT_TRUE(comps);
  auto sub = comps->Registry->Get("subagent");
  ASSERT_NE(sub, nullptr);

  struct Case {
    std::string args;
    std::vector<std::string> tools;
  };
  std::vector<Case> cases = {
      {R"({"task":"t","tools":["read","nope","read"]})", {"read"}},
      {R"({"task":"t","can_plan":true})", {"list", "plan", "read", "search"}},
      {R"({"task":"t","tools":["read"],"can_spawn":true})", {"read", "subagent"}},
      {R"({"task":"t","role":"explorer","tools":["write"]})", {"list", "read", "search"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    size_t before = provider->StreamRequests().size();
    auto r = sub->Execute(Context::Background(), c.args);
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, tool::Ok("child done"));
    auto reqs = provider->StreamRequests();
    ASSERT_EQ(reqs.size(), before + 1);
    std::vector<std::string> got;
    for (const auto& d : reqs.back().Tools) got.push_back(d.Name);
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, c.tools);
    // Routing is off for children: no blocking router call was made.
    for (const auto& call : provider->Calls()) EXPECT_TRUE(call.Streamed);
  }
}

// The settings become one wiring record: the one context size sizes both the
// agent and the memory, the limits reach both front ends alike.
TEST(BootstrapTest, WiringConfigFromTheSettings) {
  struct Case {
    std::string name;
    int64_t context_size, max_iterations, safety_margin;
    std::string layout, embedding_url;
    int64_t want_context;
    int want_iterations, want_margin;
    agent::PromptLayout want_layout;
    std::string want_embedding_url, error;
    std::string routing, lang;
    bool want_routing = true;
  };
  const Case cases[] = {
      {"defaults", 0, 0, 0, "", "", 8192, 50, 10, agent::PromptLayout::kTail, "http://m/v1", ""},
      {"given", 65536, 7, 20, "system", "http://e/v1", 65536, 7, 20, agent::PromptLayout::kSystem, "http://e/v1", ""},
      {"bad layout", 0, 0, 0, "middle", "", 0, 0, 0, {}, "", "unknown prompt layout \"middle\" (want system or tail)"},
      {"routing off, English memory", 0, 0, 0, "", "", 8192, 50, 10, agent::PromptLayout::kTail, "http://m/v1", "",
       "off", "en", false},
      {"bad routing", 0, 0, 0, "", "", 0, 0, 0, {}, "", "unknown task routing \"maybe\" (want on or off)", "maybe"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    config::Config s;
    s.LLM.Provider = "openai";
    s.LLM.BaseURL = "http://m/v1";
    s.LLM.Model = "qwen3-coder";
    s.LLM.ContextSize = c.context_size;
    s.LLM.PromptLayout = c.layout;
    s.LLM.EmbeddingBaseURL = c.embedding_url;
    s.Agent.MaxIterations = c.max_iterations;
    s.Agent.SafetyMarginPct = c.safety_margin;
    s.Agent.TaskRouting = c.routing;
    s.Chat.Lang = c.lang;
    s.ProjectDir = "/p";
    auto w = WiringConfig(s, log::Discard());
    if (!c.error.empty()) {
      ASSERT_FALSE(w);
      EXPECT_EQ(w.error().Message(), c.error);
      continue;
    }
    ASSERT_TRUE(w) << w.error().Message();
    EXPECT_EQ(w->AgentCfg.ContextSize, c.want_context);
    EXPECT_EQ(w->MemoryCfg.ContextSize, c.want_context);
    EXPECT_EQ(w->AgentCfg.MaxIterations, c.want_iterations);
    EXPECT_EQ(w->MemoryCfg.SafetyMarginPct, c.want_margin);
    EXPECT_EQ(w->AgentCfg.PromptLayout, c.want_layout);
    EXPECT_EQ(w->AgentCfg.DisableTaskRouting, !c.want_routing);
    EXPECT_EQ(w->MemoryCfg.Language, c.lang);
    EXPECT_EQ(w->EmbeddingBaseURL, c.want_embedding_url);
    EXPECT_EQ(w->ModelName, "qwen3-coder");
    EXPECT_EQ(w->ProjectDir, "/p");
    ASSERT_NE(w->Provider, nullptr);
    ASSERT_TRUE(w->NewClient);
    EXPECT_NE(w->NewClient("other"), nullptr);
  }
}

// A switch of the one model reaches what the agent spawns: a sub-agent asks
// the new client, and the agent's profile follows.
// A store that cannot be opened stops the start with a way out; "none" and an
// openable file start.
TEST(BootstrapTest, TheSessionStoreOpensAtStartOrSaysWhatToDo) {
  testing::TempDir dir;
  dir.Write("not-a-db", std::string(4096, 'x'));
  struct Case {
    std::string setting;
    bool opened;
    std::string error;
  } cases[] = {
      {"none", false, ""},
      {"sqlite:" + dir.Path("s.db"), true, ""},
      {"sqlite:" + dir.Path("not-a-db"), false,
       "open session store " + dir.Path("not-a-db") +
           " (start with --session-store none to run without saving conversations): "},
      {"mysql://x", false, "--session-store: invalid session store \"mysql://x\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.setting);
    config::Config s;
    s.SessionStore = c.setting;
    auto db = OpenSessionStore(Context::Background(), s);
    if (!c.error.empty()) {
      ASSERT_FALSE(db);
      EXPECT_TRUE(db.error().Message().starts_with(c.error)) << db.error().Message();
      continue;
    }
    ASSERT_TRUE(db) << db.error().Message();
    EXPECT_EQ(*db != nullptr, c.opened);
  }
}

TEST(BootstrapTest, ASwitchReachesSubagentsAndTheAgentsProfile) {
  LogCapture logs;
  auto first = std::make_shared<ScriptedProvider>();
  auto second = std::make_shared<ScriptedProvider>();
  second->SetFallback(testing::TextReply("child done"));
  Config cfg = BaseConfig(logs, first);
  cfg.ModelName = "openai/gpt-oss-20b";
  std::vector<std::string> built;
  cfg.NewClient = [&](const std::string& name) -> std::shared_ptr<provider::Provider> {
    built.push_back(name);
    return second;
  };
  auto comps = Build(Context::Background(), cfg);
  ASSERT_TRUE(comps) << comps.error().Message();
  EXPECT_EQ(comps->Agent->Model()->Family(), "gpt-oss");

  comps->Model->Switch("qwen3-8b");
  EXPECT_EQ(built, std::vector<std::string>{"qwen3-8b"});
  EXPECT_EQ(comps->Model->Name(), "qwen3-8b");
  EXPECT_EQ(comps->Agent->Model()->Family(), "qwen3");
  auto switched = logs.Find("model switched");
  ASSERT_EQ(switched.size(), 1u);
  EXPECT_EQ(switched[0].Get("family"), "qwen3");

  auto r = comps->Registry->Get("subagent")->Execute(Context::Background(), R"({"task":"t","tools":["read"]})");
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, tool::Ok("child done"));
  EXPECT_EQ(first->StreamRequests().size(), 0u);
  EXPECT_EQ(second->StreamRequests().size(), 1u);
}

// A whole request through the real wiring and the real HTTP client: the model
// reads a file, lists its folder and answers.
TEST(BootstrapTest, EndToEndAgainstAFakeModelServer) {
  TempDir dir;
  std::string file = dir.Write("notes.txt", "alpha\nbeta\n");
  testsupport::FakeModelServer server;
  using testsupport::chunk::Content;
  using testsupport::chunk::Finish;
  using testsupport::chunk::ToolCall;
  server.QueueChat(testsupport::SSEReply(
      {ToolCall(0, "c1", "read", ""), ToolCall(0, "", "", R"({"path":")"),
       ToolCall(0, "", "", file + R"("})"), Finish("tool_calls")}));
  server.QueueChat(testsupport::SSEReply(
      {ToolCall(0, "c2", "list", R"({"path":")" + dir.path() + R"("})"), Finish("tool_calls")}));
  server.QueueChat(testsupport::SSEReply({Content("The file "), Content("says alpha."), Finish("stop")}));

  LogCapture logs;
  std::shared_ptr<provider::Provider> provider = provider::openai::New(server.BaseURL());
  Config cfg = BaseConfig(logs, provider);
  cfg.AgentCfg.DisableTaskRouting = true;
  auto comps = Build(Context::Background(), cfg);
  ASSERT_TRUE(comps) << comps.error().Message();

  auto answer = comps->Agent->Run(Context::Background(), *comps->Memory, "what is in notes.txt?");
  ASSERT_TRUE(answer) << answer.error().Message();
  EXPECT_EQ(*answer, "The file says alpha.");

  auto msgs = comps->Memory->OriginalMessages();
  ASSERT_EQ(msgs.size(), 6u);
  EXPECT_EQ(msgs[0].Role, "user");
  EXPECT_EQ(msgs[1].ToolCalls.at(0).Name, "read");
  EXPECT_EQ(msgs[1].ToolCalls.at(0).Arguments, R"({"path":")" + file + R"("})");
  EXPECT_EQ(msgs[2].ToolCallID, "c1");
  EXPECT_NE(msgs[2].Content.find("alpha"), std::string::npos);
  EXPECT_EQ(msgs[3].ToolCalls.at(0).Name, "list");
  EXPECT_NE(msgs[4].Content.find("notes.txt"), std::string::npos);
  EXPECT_EQ(msgs[5].Role, "assistant");
  EXPECT_EQ(msgs[5].Content, "The file says alpha.");

  // The second request carries the first tool result back to the model.
  auto reqs = server.Requests();
  ASSERT_EQ(reqs.size(), 3u);
  std::string second = reqs[1].Body;
  EXPECT_NE(second.find("\"tool_call_id\":\"c1\""), std::string::npos);
  EXPECT_EQ(logs.Count("run summary"), 1u);
  EXPECT_EQ(logs.Count("tool completed"), 2u);
}

}  // namespace
}  // namespace navri::bootstrap
