#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "support/fake_tool.h"
#include "tool/tool.h"

namespace navri::tool {
namespace {

// A tool labelled by its command that answers "ran <name>".
std::shared_ptr<testing::FakeTool> NewFake(const std::string& name) {
  return std::make_shared<testing::FakeTool>(
      name, testing::FakeTool::Traits{.description = "fake " + name, .label_key = "command"},
      [name](const Context&, std::string_view) { return Ok("ran " + name); });
}

TEST(RegistryTest, RegisterRefusesDuplicatesAndKeepsTheFirst) {
  Registry r;
  auto first = NewFake("read");
  ASSERT_TRUE(r.Register(first));
  auto again = r.Register(NewFake("read"));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Message(), "tool \"read\" already registered");
  EXPECT_EQ(r.Get("read"), first);
  EXPECT_EQ(r.Get("nope"), nullptr);
  r.Unregister("nope");
  r.Unregister("read");
  EXPECT_EQ(r.Get("read"), nullptr);
  EXPECT_TRUE(r.Definitions().empty());
}

TEST(RegistryTest, ToolStaysUsableAfterUnregister) {
  Registry r;
  ASSERT_TRUE(r.Register(NewFake("mcp_tool")));
  ToolPtr held = r.Get("mcp_tool");
  r.Unregister("mcp_tool");
  EXPECT_EQ(held->Execute(Context::Background(), "{}")->Content, "ran mcp_tool");
}

TEST(RegistryTest, ConcurrentReadersAndWriters) {
  Registry r;
  std::atomic<bool> stop{false};
  std::vector<std::thread> readers;
  for (int i = 0; i < 4; ++i) {
    readers.emplace_back([&] {
      while (!stop) {
        for (const auto& d : r.Definitions()) EXPECT_EQ(d.Description, "fake " + d.Name);
        (void)r.All();
        std::this_thread::yield();
      }
    });
  }
  for (int i = 0; i < 300; ++i) {
    std::string name = "t" + std::to_string(i % 50);
    if (!r.Register(NewFake(name))) r.Unregister(name);
  }
  stop = true;
  for (auto& t : readers) t.join();
}

TEST(ToolTest, ExtractStringParam) {
  Json args = {{"n", 42}, {"empty", ""}, {"null", nullptr}, {"s", "ls -la"}};
  EXPECT_FALSE(ExtractStringParam(args, "n"));
  EXPECT_FALSE(ExtractStringParam(args, "empty"));
  EXPECT_FALSE(ExtractStringParam(args, "null"));
  EXPECT_FALSE(ExtractStringParam(args, "missing"));
  EXPECT_EQ(ExtractStringParam(args, "s"), "ls -la");
}

TEST(ToolTest, FormatCallLabelCutsAtLimit) {
  std::string cmd61(61, 'x');
  std::string label = FormatCallLabel("exec", R"({"command":")" + cmd61 + R"("})", "command", 60);
  EXPECT_EQ(label, "exec " + std::string(57, 'x') + "...");
  std::string cmd60(60, 'y');
  EXPECT_EQ(FormatCallLabel("exec", R"({"command":")" + cmd60 + R"("})", "command", 60), "exec " + cmd60);
  EXPECT_EQ(FormatCallLabel("exec", "not json", "command", 60), "exec");
  EXPECT_EQ(FormatCallLabel("exec", R"({"command":""})", "command", 60), "exec");
}

}  // namespace
}  // namespace navri::tool
