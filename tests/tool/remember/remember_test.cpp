#include "tool/remember/remember.h"

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace navri::tool::remember {
namespace {

TEST(RememberTest, SavesAndReplacesNearDuplicates) {
  testing::TempDir tmp;
  auto store = memory::persistent::NewStore(tmp.Path(".navri/memory.json")).value();
  auto t = New(store);
  EXPECT_EQ(t->Execute(Context::Background(), R"({"content":"The user prefers tabs for indentation","category":"preference"})")
                .value(),
            Ok("Saved to persistent memory [preference]: The user prefers tabs for indentation"));
  EXPECT_EQ(t->Execute(Context::Background(), R"({"content":"User prefers tabs for indentation","category":"preference"})")
                .value(),
            Ok("Saved to persistent memory [preference]: User prefers tabs for indentation"));
  ASSERT_EQ(store->Len(), 1u);
  EXPECT_EQ(store->List()[0].Content, "User prefers tabs for indentation");
  EXPECT_EQ(memory::persistent::NewStore(tmp.Path(".navri/memory.json")).value()->Len(), 1u);
}

TEST(RememberTest, Failures) {
  testing::TempDir tmp;
  auto t = New(memory::persistent::NewStore(tmp.Path("blocker/memory.json")).value());
  std::string blocker = tmp.Write("blocker", "x");
  struct Case {
    std::string args, want;
  };
  std::vector<Case> cases = {
      {R"({"content":"x","category":"Fact"})",
       R"(invalid category "Fact": must be one of preference, convention, fact, decision)"},
      {R"({"category":"fact"})", "content is required"},
      {R"({"content":"x"})", R"(invalid category "": must be one of preference, convention, fact, decision)"},
      {R"({"content":["x"],"category":"fact"})", R"(invalid parameters: "content": expected string, got array)"},
      {R"({"content":"x","category":"fact"})",
       "failed to save: mkdir " + blocker + ": mkdir " + blocker + ": not a directory"},
  };
  for (const auto& c : cases) EXPECT_EQ(t->Execute(Context::Background(), c.args).value(), ErrorResult(c.want)) << c.args;
}

TEST(RememberTest, Label) {
  auto t = New(nullptr);
  EXPECT_EQ(t->FormatCall(R"({"content":")" + std::string(61, 'm') + R"(","category":"fact"})"),
            "remember " + std::string(57, 'm') + "...");
  EXPECT_EQ(t->FormatCall(R"({"content":""})"), "remember");
  EXPECT_FALSE(t->IsReadOnly());
  EXPECT_FALSE(t->NeedsConfirm("{}"));
}

}  // namespace
}  // namespace navri::tool::remember
