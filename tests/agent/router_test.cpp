#include <gtest/gtest.h>

#include "agent/router.h"
#include "base/text.h"
#include "prompt/prompt.h"
#include "support/log_capture.h"
#include "support/scripted_provider.h"

namespace navri::agent {
namespace {

using testing::ScriptedProvider;
using testing::TextReply;

const std::string kPlanHint =
    "\n\n[TASK ROUTING]This is a medium-scope task. Call `plan` tool FIRST to structure your approach.\n";
const std::string kLargeHint =
    "\n\n[TASK ROUTING]This is a large-scope task. Follow these rules strictly:\n"
    "1. Call `plan` tool FIRST to decompose the work.\n"
    "2. The plan MUST use `subagent` to split work by area/package.\n"
    "3. Do NOT read more than 5-6 files in the main conversation.\n"
    "4. Each subagent should analyze one area and return structured findings.\n"
    "5. After all subagents complete, combine results into a final report.\n";

TEST(RouterTest, IsSimpleRequest) {
  const std::string sixteen = "please look at the function in main.go and tell me what it does and why now";
  struct Case {
    std::string text;
    bool want;
  };
  const Case cases[] = {
      {"fix main.go", true},
      {"read \"docs/README.md\" please", true},
      {"`cmd/navri/main.cpp`", true},
      {sixteen, false},
      {"how does routing work", false},  // no file
      {"version 1.2 released", true},    // a version number looks like a file name
      {std::string(140, 'x') + " a.go", true},
      {std::string(150, 'x') + " a.go", false},  // 155 characters
      {"проверь файл конфиг.yaml", false},       // the name must be ASCII
      {"проверь файл config.yaml", true},
      {"what is .gitignore", false},  // nothing before the dot
      {"", false},
  };
  ASSERT_EQ(text::Fields(sixteen).size(), 16u);
  for (const auto& c : cases) EXPECT_EQ(IsSimpleRequest(c.text), c.want) << c.text;
}

TEST(RouterTest, StripJSONFence) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"```json\n{\"a\":1}\n```", "{\"a\":1}"},
      {"  ```\n{\"a\":1}```  ", "{\"a\":1}"},
      {"{\"a\":1}", "{\"a\":1}"},
      {"```json {\"a\":1}", "{\"a\":1}"},
      {"text ```", "text ```"},
  };
  for (const auto& c : cases) EXPECT_EQ(StripJSONFence(c.in), c.want) << c.in;
}

TEST(RouterTest, BuildRoutingHint) {
  struct Case {
    const char* name;
    RoutingDecision d;
    std::string want;
  };
  const Case cases[] = {
      {"direct", {"direct", "small", false, "", {"a.go"}}, ""},
      {"plan without facts", {"plan", "medium", false, "", {}}, kPlanHint},
      {"plan with facts",
       {"plan", "medium", false, "", {"pkg/a", "no tests"}},
       "\n\n[TASK ROUTING] Key facts from the request: pkg/a; no tests.\n"
       "This is a medium-scope task. Call `plan` tool FIRST to structure your approach.\n"},
      {"large", {"plan_and_subagent", "large", false, "", {}}, kLargeHint},
      {"clarification wins over strategy and facts",
       {"plan_and_subagent", "large", true, "Какой модуль?", {"x"}},
       "\n\n[TASK ROUTING] The user's request needs clarification before you start.\n"
       "Use the `ask` tool FIRST to clarify: Какой модуль?\nAfter getting the answer, proceed with the task.\n"},
      {"clarification without a question", {"direct", "small", true, "", {}}, "\n\n[TASK ROUTING]"},
      {"unknown strategy keeps the facts", {"other", "small", false, "", {"f"}},
       "\n\n[TASK ROUTING] Key facts from the request: f.\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(BuildRoutingHint(c.d), c.want) << c.name;
}

TEST(RouterTest, KeywordFallback) {
  const std::string hint = KeywordFallback("Сделай REVIEW всего проекта");
  EXPECT_EQ(hint.size(), 441u);
  EXPECT_TRUE(hint.starts_with(
      "\n\n[TASK ROUTING] This is a broad analytical task. Follow these rules strictly:\n1. Call `plan` tool FIRST"));
  EXPECT_TRUE(text::Contains(hint, "2. The plan MUST use `subagent` to split analysis by area/package.\n"));
  EXPECT_TRUE(text::Contains(
      hint, "return structured findings. Specify tools=[\"read\", \"list\", \"search\"].\n5. After all subagents"));
  struct Case {
    std::string text;
    bool hinted;
  };
  const Case cases[] = {
      {"review the whole thing", true},
      {"review this function", false},
      {"the whole thing", false},
      {"Проанализируй ВЕСЬ код", true},
      {"evaluate smallest change", true},  // "all" inside "smallest"
  };
  for (const auto& c : cases) EXPECT_EQ(!KeywordFallback(c.text).empty(), c.hinted) << c.text;
}

// The agent's first request of a run, which the classification continues.
provider::ChatParams Request(std::string_view text) {
  provider::ChatParams p;
  p.System = "the agent's system text";
  p.Messages = {{provider::kRoleUser, "an earlier question"}, {provider::kRoleAssistant, "an earlier answer"},
                {provider::kRoleUser, std::string(text)}};
  p.Tools = {{.Name = "read", .Description = "reads", .Parameters = R"({"type":"object"})"}};
  p.TopP = 0.9;
  return p;
}

struct RouteCase {
  const char* name;
  std::string request;
  std::optional<testing::ScriptedReply> reply;  // absent: the router must not be asked
  std::string want_hint;
  std::string want_warning;  // the error of the fallback warning, when one is expected
};

TEST(RouterTest, RouteTask) {
  const std::string long_request = "please look over the whole project and review every package for problems";
  testing::ScriptedReply empty = TextReply("  ");
  empty.Response.StopReason = "length";
  const RouteCase cases[] = {
      {"simple request skips the router", "fix main.go", std::nullopt, "", ""},
      {"fenced JSON", long_request, TextReply("```json\n{\"strategy\":\"plan\",\"scope\":\"medium\"}\n```"), kPlanHint,
       ""},
      {"direct gives no hint", long_request, TextReply(R"({"strategy":"direct"})"), "", ""},
      {"missing strategy is direct", long_request, TextReply(R"({"scope":"large"})"), "", ""},
      {"JSON in the reasoning", long_request, TextReply("", R"({"strategy":"plan_and_subagent","scope":"large"})"),
       kLargeHint, ""},
      {"transport failure falls back to keywords", long_request, testing::ErrorReply(Error("connection refused")),
       KeywordFallback(long_request), "LLM call failed after "},
      {"empty answer", long_request, empty, KeywordFallback(long_request), "empty response (stop_reason=length)"},
      {"not JSON", long_request, TextReply("I think you should plan."), KeywordFallback(long_request),
       "invalid JSON from router: "},
      {"wrong type", long_request, TextReply(R"({"needs_clarification":"yes"})"), KeywordFallback(long_request),
       "invalid JSON from router: "},
      {"fallback without keywords", "tell me something interesting about this code base please now",
       testing::ErrorReply(Error("down")), "", "LLM call failed after "},
  };
  for (const auto& c : cases) {
    ScriptedProvider p;
    if (c.reply) p.Add(*c.reply);
    testing::LogCapture logs;
    std::string hint = RouteTask(Context::Background(), p, logs.Logger(), Request(c.request), c.request, 0);
    EXPECT_EQ(hint, c.want_hint) << c.name;
    auto calls = p.Calls();
    ASSERT_EQ(calls.size(), c.reply ? 1u : 0u) << c.name;
    auto warnings = logs.Find("router: LLM classification failed, falling back to keywords");
    ASSERT_EQ(warnings.size(), c.want_warning.empty() ? 0u : 1u) << c.name;
    if (!c.want_warning.empty()) {
      EXPECT_TRUE(warnings[0].Get("error")->starts_with(c.want_warning)) << c.name << ": " << *warnings[0].Get("error");
    }
    if (calls.empty()) continue;
    const auto& params = calls[0].Params;
    EXPECT_FALSE(calls[0].Streamed) << c.name;
    // The agent's own request with the instruction after the newest message.
    provider::ChatParams want = Request(c.request);
    EXPECT_EQ(params.System, want.System) << c.name;
    EXPECT_EQ(params.Tools, want.Tools) << c.name;
    EXPECT_EQ(params.MaxTokens, 256) << c.name;
    EXPECT_EQ(params.Temperature, 0.0) << c.name;
    EXPECT_FALSE(params.TopP || params.TopK || params.PresencePenalty || params.FrequencyPenalty) << c.name;
    ASSERT_EQ(params.Messages.size(), 3u) << c.name;
    EXPECT_EQ(params.Messages[1], want.Messages[1]) << c.name;
    EXPECT_EQ(params.Messages[2].Content, c.request + "\n\n" + std::string(prompt::Router())) << c.name;
  }
}

TEST(RouterTest, ClassifyTaskErrors) {
  ScriptedProvider p;
  p.Add(TextReply("{\"strategy\": " + std::string(300, 'x')));
  auto d = ClassifyTask(Context::Background(), p, log::Discard(), Request("q"), 64);
  ASSERT_FALSE(d);
  const std::string& msg = d.error().Message();
  EXPECT_TRUE(msg.starts_with("invalid JSON from router: ")) << msg;
  EXPECT_TRUE(msg.ends_with("(raw: {\"strategy\": " + std::string(187, 'x') + "...)")) << msg;
  EXPECT_EQ(p.Calls()[0].Params.MaxTokens, 64);

  ScriptedProvider down;
  down.Add(testing::ErrorReply(Error("chat: refused")));
  auto e = ClassifyTask(Context::Background(), down, log::Discard(), Request("q"), 0);
  ASSERT_FALSE(e);
  EXPECT_TRUE(e.error().Message().starts_with("LLM call failed after ")) << e.error().Message();
  EXPECT_TRUE(e.error().Message().ends_with(": chat: refused")) << e.error().Message();
  EXPECT_EQ(e.error().Cause().Message(), "chat: refused");

  // A server that never answers is given up at the router's own deadline.
  ScriptedProvider hung;
  hung.Add({.BlockUntilDone = true});
  const auto start = Clock::now();
  auto h = ClassifyTask(Context::Background(), hung, log::Discard(), Request("q"), 0, std::chrono::milliseconds(50));
  ASSERT_FALSE(h);
  EXPECT_TRUE(h.error().Message().starts_with("LLM call failed after ")) << h.error().Message();
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(20));
}

}  // namespace
}  // namespace navri::agent
