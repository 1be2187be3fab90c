// Answers to a server's questions.
#include "mcp/elicit.h"

#include <gtest/gtest.h>

namespace navri::mcp {
namespace {

const Json kSchema = Json::parse(R"({"type":"object","required":["name"],"properties":{
  "name":{"type":"string","default":"John Doe"},
  "age":{"type":"integer","default":30},
  "score":{"type":"number"},
  "status":{"type":"string","enum":["active","inactive"],"enumNames":["Active","Inactive"],"default":"active"},
  "verified":{"type":"boolean","default":true},
  "colors":{"type":"array","items":{"anyOf":[{"const":"r","title":"Red"},{"const":"g","title":"Green"}]}}}})");

TEST(ElicitTest, PoliciesWithoutAPerson) {
  Json params = {{"message", "m"}, {"requestedSchema", kSchema}};
  EXPECT_EQ(HandlerFor(ElicitMode::kDecline)(Context::Background(), params), Json({{"action", "decline"}}));
  EXPECT_EQ(HandlerFor(ElicitMode::kDefaults)(Context::Background(), params),
            Json::parse(R"({"action":"accept","content":{"age":30,"name":"John Doe","status":"active","verified":true}})"));
  // A URL-mode request is no form to fill in.
  EXPECT_EQ(HandlerFor(ElicitMode::kDefaults)(Context::Background(), {{"mode", "url"}, {"url", "https://x"}}),
            Json({{"action", "decline"}}));
  // Asking without a way to ask declines.
  EXPECT_EQ(HandlerFor(ElicitMode::kAsk)(Context::Background(), params), Json({{"action", "decline"}}));
  EXPECT_FALSE(ParseElicitMode("sometimes"));
}

// The answers typed into the question view become typed content; empty ones take the defaults.
TEST(ElicitTest, AskedFieldsBecomeContent) {
  std::vector<tool::ask::Question> seen;
  auto answer = [&](std::vector<tool::ask::Answer> answers) {
    return AskThrough([&seen, answers](const Context&, const std::vector<tool::ask::Question>& qs) {
      seen = qs;
      return std::optional<tool::ask::Response>(tool::ask::Response{answers, false});
    });
  };
  Json params = {{"message", "Tell us"}, {"requestedSchema", kSchema}};
  // Members in alphabetical order: age, colors, name, score, status, verified.
  auto got = answer({{"", {}, false}, {"", {"Green", "Red"}, false}, {"Ann", {}, false}, {"2.5", {}, false},
                     {"", {"Inactive"}, false}, {"", {"no"}, false}})(Context::Background(), params);
  EXPECT_EQ(got, Json::parse(R"({"action":"accept","content":{"age":30,"colors":["g","r"],"name":"Ann","score":2.5,
                                  "status":"inactive","verified":false}})"));
  ASSERT_EQ(seen.size(), 6u);
  EXPECT_EQ(seen[0].Text, "Tell us — age (default: 30)");
  EXPECT_EQ(seen[1].Options, (std::vector<std::string>{"Red", "Green"}));
  EXPECT_TRUE(seen[1].Multiple);
  EXPECT_EQ(seen[3].Text, "score (optional)");
  EXPECT_EQ(seen[5].Options, (std::vector<std::string>{"yes", "no"}));

  // A number that is not one falls back to the default (none here: left out).
  auto bad = answer({{"many", {}, false}})(Context::Background(), params);
  EXPECT_EQ(bad["content"]["age"], 30);
  auto skipped = AskThrough([](const Context&, const std::vector<tool::ask::Question>&) {
    return std::optional<tool::ask::Response>(tool::ask::Response{{}, true});
  })(Context::Background(), params);
  EXPECT_EQ(skipped, Json({{"action", "decline"}}));
}

}  // namespace
}  // namespace navri::mcp
