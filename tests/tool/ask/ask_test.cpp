#include "tool/ask/ask.h"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

namespace navri::tool::ask {
namespace {

const std::string kTwo = R"({"questions":[{"text":"Which DB?","options":["pg","mysql"]},{"text":"Why?"}]})";

TEST(AskTest, HandlerAnswersAndFormatting) {
  auto t = New();
  std::vector<Question> seen;
  t->SetHandler([&](const Context&, const std::vector<Question>& qs) -> std::optional<Response> {
    seen = qs;
    return Response{.Answers = {{.Selected = {"pg"}}, {.Skipped = true}}};
  });
  EXPECT_EQ(t->Execute(Context::Background(), kTwo).value(), Ok("Q1: pg\nQ2: (skipped)"));
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].Options, (std::vector<std::string>{"pg", "mysql"}));
  EXPECT_EQ(seen[1].Text, "Why?");
  EXPECT_TRUE(seen[1].Options.empty());

  struct Case {
    Response r;
    std::string want;
  };
  std::vector<Case> cases = {
      {{.Answers = {{.Text = "C", .Selected = {"A", "B"}}}}, "A, B + C"},
      {{.Answers = {{.Selected = {"A", "B"}}}}, "A, B"},
      {{.Answers = {{.Text = "free"}}}, "free"},
      {{.Answers = {{}}}, "(no answer)"},
      {{.Answers = {{.Skipped = true}}}, "(skipped)"},
      {{.Answers = {{.Text = "x"}, {.Text = "y"}, {}}}, "Q1: x\nQ2: y\nQ3: (no answer)"},
      {{}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatResponse(c.r), c.want) << c.want;

  t->SetHandler([](const Context&, const std::vector<Question>&) -> std::optional<Response> { return std::nullopt; });
  EXPECT_EQ(t->Execute(Context::Background(), kTwo).value(), Ok("{\"skipped\": true}"));
  t->SetHandler([](const Context&, const std::vector<Question>&) -> std::optional<Response> {
    return Response{.Answers = {{.Text = "ignored"}}, .Skipped = true};
  });
  EXPECT_EQ(t->Execute(Context::Background(), kTwo).value(), Ok("{\"skipped\": true}"));
}

TEST(AskTest, Failures) {
  auto t = New();
  struct Case {
    std::string args, want;
  };
  std::vector<Case> cases = {
      {kTwo, "ask tool is not available (no UI handler)"},
      {R"({"questions":[]})", "at least one question is required"},
      {R"({})", "at least one question is required"},
      {R"({"questions":"why?"})", R"(invalid parameters: "questions": expected array, got string)"},
      {R"({"questions":[{"text":"a","options":"x"}]})",
       R"(invalid parameters: "questions"[0]: "options": expected array of strings, got string)"},
      {R"({"questions":[{"text":"a","multiple":1}]})",
       R"(invalid parameters: "questions"[0]: "multiple": expected boolean, got number)"},
  };
  for (const auto& c : cases) EXPECT_EQ(t->Execute(Context::Background(), c.args).value(), ErrorResult(c.want)) << c.args;
}

TEST(AskTest, Label) {
  auto t = New();
  std::string long_text(70, 'q');
  std::string three = R"({"questions":[{"text":")" + long_text + R"("},{"text":"b"},{"text":"c"}]})";
  EXPECT_EQ(t->FormatCall(three), "ask \"" + std::string(57, 'q') + "...\" (+2)");
  EXPECT_EQ(t->FormatCall(R"({"questions":[{"text":"say \"hi\""}]})"), R"(ask "say \"hi\"")");
  EXPECT_EQ(t->FormatCall(R"({"questions":[]})"), "ask");
  EXPECT_EQ(t->FormatCall("garbage"), "ask");
}

TEST(AskTest, HandlerIsCalledOutsideTheLock) {
  auto t = New();
  std::atomic<bool> inside{false}, release{false};
  t->SetHandler([&](const Context&, const std::vector<Question>&) -> std::optional<Response> {
    inside = true;
    while (!release) std::this_thread::yield();
    return Response{.Answers = {{.Text = "done"}}};
  });
  std::thread run([&] { EXPECT_EQ(t->Execute(Context::Background(), kTwo)->Content, "done"); });
  while (!inside) std::this_thread::yield();
  // The interface can remove the handler while the user is still answering.
  t->SetHandler(nullptr);
  release = true;
  run.join();
  EXPECT_EQ(t->Execute(Context::Background(), kTwo)->Content, "ask tool is not available (no UI handler)");
}

}  // namespace
}  // namespace navri::tool::ask
