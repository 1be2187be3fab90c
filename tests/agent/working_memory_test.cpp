#include <gtest/gtest.h>

#include "agent/working_memory.h"
#include "base/text.h"
#include "tool/updateplan/update_plan.h"

namespace navri::agent {
namespace {

const tokenizer::Tokenizer& Tok() {
  static const tokenizer::Tokenizer tok = *tokenizer::New("o200k_base");
  return tok;
}

TEST(WorkingMemoryTest, TrackCases) {
  struct Call {
    std::string name, args;
  };
  struct Case {
    const char* name;
    std::vector<Call> calls;
    std::vector<std::string> read, modified, actions;
  };
  std::vector<Call> eleven_reads, six_calls;
  for (int i = 1; i <= 11; ++i) eleven_reads.push_back({"read", fmt::format(R"({{"path":"f{}.go"}})", i)});
  std::vector<std::string> last_ten;
  for (int i = 2; i <= 11; ++i) last_ten.push_back(fmt::format("f{}.go", i));
  for (int i = 1; i <= 6; ++i) six_calls.push_back({"read", fmt::format(R"({{"path":"dir/sub/a{}.go"}})", i)});
  const Case cases[] = {
      {"unclean path recorded once, clean",
       {{"read", R"({"path":"./internal//agent.go"})"}, {"read", R"({"path":"internal/agent.go"})"}},
       {"internal/agent.go"},
       {},
       {"read agent.go", "read agent.go"}},
      {"eleven files keep the last ten", eleven_reads, last_ten, {}, {"read f7.go", "read f8.go", "read f9.go", "read f10.go", "read f11.go"}},
      {"six calls keep the last five actions", six_calls,
       {"dir/sub/a1.go", "dir/sub/a2.go", "dir/sub/a3.go", "dir/sub/a4.go", "dir/sub/a5.go", "dir/sub/a6.go"},
       {},
       {"read a2.go", "read a3.go", "read a4.go", "read a5.go", "read a6.go"}},
      {"search path is a read file, write without path is an action only",
       {{"search", R"({"pattern":"x","path":"internal"})"}, {"write", R"({"content":"x"})"}},
       {"internal"},
       {},
       {"search internal", "write"}},
      {"write and edit modify, exec does not",
       {{"write", R"({"path":"a/b.txt"})"}, {"edit", R"({"path":"a/../a/b.txt"})"}, {"exec", R"({"command":"ls"})"},
        {"list", R"({"path":"."})"}, {"read", R"({"path":"  "})"}, {"read", "not json"}},
       {},
       {"a/b.txt"},
       {"edit b.txt", "exec", "list .", "read   ", "read"}},
  };
  for (const auto& c : cases) {
    WorkingMemory wm(50, nullptr, nullptr);
    for (const auto& call : c.calls) wm.Track(call.name, call.args);
    EXPECT_EQ(wm.tc().filesRead, c.read) << c.name;
    EXPECT_EQ(wm.tc().filesModified, c.modified) << c.name;
    EXPECT_EQ(wm.tc().lastActions, c.actions) << c.name;
  }
}

TEST(WorkingMemoryTest, RenderSections) {
  auto plan = std::make_shared<tool::updateplan::PlanState>();
  WorkingMemory wm(50, plan, &Tok());
  EXPECT_EQ(wm.Render(), "");

  wm.Track("exec", R"({"command":"ls"})");
  EXPECT_EQ(wm.Render(), "");  // actions alone show nothing

  wm.SetTask(TruncateWords("fix   the\tbug", 50));
  wm.SetIteration(0);
  wm.Track("read", R"({"path":"a.go"})");
  wm.Track("edit", R"({"path":"b.go"})");
  wm.SetMemories({{"1", "User likes tabs", "preference"}, {"2", "Go 1.22", "fact"}});
  plan->Update("ship", {}, "");
  EXPECT_EQ(wm.Render(),
            "\n\n[TASK CONTEXT]\nTask: fix the bug\nFiles read: a.go\nFiles modified: b.go\n"
            "Last actions: exec, read a.go, edit b.go\nIteration: 1/50\n"
            "\n\n[MEMORIES]\n- [preference] User likes tabs\n- [fact] Go 1.22\n"
            "\n\n[PLAN]\nGoal: ship\n");

  WorkingMemory no_limit(0, nullptr, nullptr);
  no_limit.SetTask("t");
  EXPECT_EQ(no_limit.Render(), "\n\n[TASK CONTEXT]\nTask: t\n");
}

TEST(WorkingMemoryTest, RenderDropsMemoriesBeyondTheBudget) {
  auto plan = std::make_shared<tool::updateplan::PlanState>();
  WorkingMemory wm(50, plan, &Tok());
  wm.SetTask("review the code");
  plan->Update("finish", {}, "");
  std::vector<memory::persistent::Memory> memories;
  std::string long_fact;
  for (int w = 0; w < 100; ++w) long_fact += "word" + std::to_string(w) + " ";
  for (int i = 0; i < 20; ++i) memories.push_back({std::to_string(i), "m" + std::to_string(i) + " " + long_fact, "fact"});
  wm.SetMemories(memories);

  std::string out = wm.Render();
  EXPECT_LE(Tok().CountTokens(out), kWorkingMemoryMaxTokens);
  EXPECT_TRUE(out.starts_with("\n\n[TASK CONTEXT]\nTask: review the code\n"));
  EXPECT_TRUE(out.ends_with("\n\n[PLAN]\nGoal: finish\n"));
  ASSERT_TRUE(text::Contains(out, "\n\n[MEMORIES]\n- [fact] m0 "));
  // The first memories that fit, in order, and none after a gap.
  size_t kept = 0;
  while (kept < 20 && text::Contains(out, "- [fact] m" + std::to_string(kept) + " ")) ++kept;
  EXPECT_GT(kept, 0u);
  EXPECT_LT(kept, 20u);
  for (size_t i = kept; i < 20; ++i) EXPECT_FALSE(text::Contains(out, "- [fact] m" + std::to_string(i) + " "));

  // A task context and plan that fill the budget leave no room for memories.
  WorkingMemory full(50, plan, &Tok());
  std::string huge;
  for (int w = 0; w < 1600; ++w) huge += "w" + std::to_string(w) + " ";
  plan->Update("", {}, huge);
  full.SetTask("t");
  full.SetMemories({{"1", "short", "fact"}});
  std::string no_room = full.Render();
  EXPECT_FALSE(text::Contains(no_room, "[MEMORIES]"));
  EXPECT_TRUE(text::Contains(no_room, "[PLAN]"));
}

TEST(WorkingMemoryTest, AfterToolCallFeedsOnlyPlanResults) {
  auto plan = std::make_shared<tool::updateplan::PlanState>();
  WorkingMemory wm(50, plan, nullptr);
  wm.AfterToolCall("read", "Step 1: read(path=a)");
  EXPECT_TRUE(plan->Snapshot().IsEmpty());
  wm.AfterToolCall("plan", "Step 1: read(path=a)");
  ASSERT_EQ(plan->Snapshot().Steps.size(), 1u);
  WorkingMemory none(50, nullptr, nullptr);
  none.AfterToolCall("plan", "Step 1: x");  // no plan manager: nothing to do
  EXPECT_EQ(none.PlanManager(), nullptr);
}

TEST(TruncateWordsTest, Cases) {
  std::string sixty, fifty;
  for (int i = 1; i <= 60; ++i) sixty += "w" + std::to_string(i) + (i % 7 ? " " : "\n  ");
  for (int i = 1; i <= 50; ++i) fifty += (i > 1 ? " w" : "w") + std::to_string(i);
  struct Case {
    std::string in;
    size_t n;
    std::string want;
  };
  const Case cases[] = {
      {sixty, 50, fifty + "..."},
      {"  a  b\tc ", 3, "a b c"},
      {"a b c d", 3, "a b c..."},
      {"", 5, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(TruncateWords(c.in, c.n), c.want) << c.in;
}

TEST(AttachPlanTest, PlanPerRunSharedWithSubAgents) {
  tool::Registry with, without;
  ASSERT_TRUE(with.Register(tool::updateplan::New()));
  auto none = AttachPlan(Context::Background(), without);
  EXPECT_EQ(none.plan, nullptr);

  auto a = AttachPlan(Context::Background(), with);
  auto b = AttachPlan(Context::Background(), with);
  ASSERT_NE(a.plan, nullptr);
  EXPECT_NE(a.plan, b.plan);  // two conversations, two plans
  EXPECT_EQ(tool::updateplan::PlanFrom(a.ctx), a.plan);

  auto [child_ctx, cancel] = WithCancel(a.ctx);  // a sub-agent runs under its parent's tool call
  EXPECT_EQ(AttachPlan(child_ctx, with).plan, a.plan);
  // A sub-agent without the tool has no plan section, even under a parent that has one.
  EXPECT_EQ(AttachPlan(child_ctx, without).plan, nullptr);
}

}  // namespace
}  // namespace navri::agent
