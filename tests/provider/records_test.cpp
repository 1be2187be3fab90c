#include <gtest/gtest.h>

#include "provider/provider.h"
#include "provider/message_json.h"

namespace navri::provider {
namespace {

TEST(RecordsTest, OverflowErrorMessageAndLookupThroughWraps) {
  Error e = NewContextOverflowError(900, 512).Wrap("read sse stream").Wrap("provider chat");
  const auto* o = e.As<ContextOverflowError>();
  ASSERT_NE(o, nullptr);
  EXPECT_EQ(o->InputTokens, 900);
  EXPECT_EQ(o->MaxContext, 512);
  EXPECT_EQ(o->message, "context overflow: 900 input tokens, context limit 512, available -388");
}

TEST(RecordsTest, MessageJsonLeavesEmptyMembersOut) {
  Message m{.Role = kRoleUser, .Content = "hi"};
  EXPECT_EQ(DumpJSON(ToJSON(m)), R"({"role":"user","content":"hi"})");
  Message a{.Role = kRoleAssistant, .Content = "", .Reasoning = "r",
            .ToolCalls = {{"c1", "read", R"({"path":"a.txt"})"}}};
  EXPECT_EQ(DumpJSON(ToJSON(a)),
            R"({"role":"assistant","content":"","reasoning":"r","tool_calls":[{"id":"c1","name":"read","arguments":{"path":"a.txt"}}]})");
  Message t{.Role = kRoleTool, .Content = "ok", .ToolCallID = "c1"};
  EXPECT_EQ(DumpJSON(ToJSON(t)), R"({"role":"tool","content":"ok","tool_call_id":"c1"})");
}

TEST(RecordsTest, MessagesRoundTrip) {
  std::vector<Message> ms = {
      {.Role = kRoleUser, .Content = "q"},
      {.Role = kRoleAssistant, .Content = "", .ToolCalls = {{"c1", "list", R"({"path":"."})"}}},
      {.Role = kRoleTool, .Content = "a\nb", .ToolCallID = "c1"},
  };
  auto back = MessagesFromJSON(*ParseJSON(DumpJSON(ToJSON(ms))));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, ms);
  EXPECT_FALSE(MessagesFromJSON(Json::object()));
}

}  // namespace
}  // namespace navri::provider
