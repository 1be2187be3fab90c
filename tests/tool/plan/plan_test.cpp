#include <gtest/gtest.h>

#include "base/text.h"
#include "prompt/prompt.h"
#include "support/scripted_provider.h"
#include "tool/plan/plan.h"

namespace navri::tool::plan {
namespace {

using testing::ScriptedProvider;
using testing::ScriptedReply;
using testing::TextReply;

class NamedTool : public Tool {
 public:
  NamedTool(std::string name, std::string description) : name_(std::move(name)), description_(std::move(description)) {}
  std::string Description() const override { return description_; }
  navri::Result<Result> Execute(const Context&, std::string_view) override { return Ok(""); }
  std::string FormatCall(std::string_view) const override { return name_; }
  bool IsReadOnly() const override { return true; }
  std::string Name() const override { return name_; }
  std::string Parameters() const override { return "{}"; }

 private:
  std::string name_, description_;
};

struct Fixture {
  std::shared_ptr<ScriptedProvider> provider = std::make_shared<ScriptedProvider>();
  std::shared_ptr<Registry> registry = std::make_shared<Registry>();
  std::shared_ptr<PlanTool> tool = New(provider, registry, 1024, log::Discard());

  Fixture() {
    EXPECT_TRUE(registry->Register(std::make_shared<NamedTool>("read", "Read files")));
    EXPECT_TRUE(registry->Register(tool));
  }
};

TEST(PlanToolTest, AsksThePlannerWithTheOtherToolsAndFramesThePlan) {
  Fixture f;
  f.provider->Add(TextReply("Step 1: read(path=README.md) — learn"));
  auto r = f.tool->Execute(Context::Background(), R"({"task":"study the project"})");
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->IsError);
  EXPECT_EQ(r->Content,
            "[PLAN — execute each step below as a tool call]\n\nStep 1: read(path=README.md) — learn\n\n"
            "[NOW: execute Step 1 by calling the tool directly]");

  auto calls = f.provider->Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_FALSE(calls[0].Streamed);
  const auto& p = calls[0].Params;
  EXPECT_EQ(p.System, prompt::Planner());
  EXPECT_EQ(p.MaxTokens, 1024);
  EXPECT_TRUE(p.Tools.empty());
  EXPECT_TRUE(p.Model.empty());
  EXPECT_FALSE(p.Temperature || p.TopP || p.TopK || p.FrequencyPenalty || p.PresencePenalty || p.ReasoningEffort);
  ASSERT_EQ(p.Messages.size(), 1u);
  EXPECT_EQ(p.Messages[0].Role, "user");
  const std::string& user = p.Messages[0].Content;
  ASSERT_TRUE(user.starts_with("Today: "));
  EXPECT_EQ(user.substr(17), "\nTask: study the project\n\nAvailable tools:\n- read: Read files\n");
  EXPECT_EQ(user[11], '-');
  EXPECT_EQ(user[14], '-');
}

TEST(PlanToolTest, Outcomes) {
  struct Case {
    const char* name;
    std::string args;
    std::optional<ScriptedReply> reply;  // absent: the model must not be asked
    std::string want;
    bool is_error;
  };
  ScriptedReply empty = TextReply("");
  empty.Response.StopReason = "length";
  empty.Response.Usage = {120, 1024, 1144};
  const Case cases[] = {
      {"reasoning used when content is empty", R"({"task":"t"})", TextReply("", "Step 1: list(path=.)"),
       "[PLAN — execute each step below as a tool call]\n\nStep 1: list(path=.)\n\n"
       "[NOW: execute Step 1 by calling the tool directly]",
       false},
      {"empty result", R"({"task":"t"})", empty,
       "planning produced empty result (stop_reason=length, prompt_tokens=120, completion_tokens=1024)", true},
      {"model failure", R"({"task":"t"})", testing::ErrorReply(Error("chat request: connection refused")),
       "planning failed: chat request: connection refused", true},
      {"empty task", R"({"task":""})", std::nullopt, "task is required", true},
      {"missing task", "{}", std::nullopt, "task is required", true},
      {"task of the wrong type", R"({"task":5})", std::nullopt,
       "invalid parameters: \"task\": expected string, got number", true},
      {"malformed arguments", R"({"task":)", std::nullopt, "invalid parameters: ", true},
  };
  for (const auto& c : cases) {
    Fixture f;
    if (c.reply) f.provider->Add(*c.reply);
    auto r = f.tool->Execute(Context::Background(), c.args);
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(r->IsError, c.is_error) << c.name;
    EXPECT_EQ(r->Content.substr(0, c.want.size()), c.want) << c.name << ": " << r->Content;
    EXPECT_EQ(f.provider->CallCount(), c.reply ? 1u : 0u) << c.name;
  }
}

TEST(PlanToolTest, FlagsAndLabel) {
  Fixture f;
  EXPECT_TRUE(f.tool->IsReadOnly());
  EXPECT_FALSE(f.tool->NeedsConfirm("{}"));
  EXPECT_EQ(f.tool->FormatCall(R"({"task":")" + std::string(45, 't') + "\"}"), "plan " + std::string(37, 't') + "...");
  EXPECT_TRUE(ParseJSON(f.tool->Parameters()));
}

}  // namespace
}  // namespace navri::tool::plan
