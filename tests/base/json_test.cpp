#include "base/json.h"

#include <gtest/gtest.h>

#include "base/random.h"

namespace navri {
namespace {

TEST(JsonTest, InvalidUtf8SerialisesToValidJson) {
  Json j = {{"text", std::string("ok \xff\xfe cut \xd0")}};
  std::string s = DumpJSON(j);
  EXPECT_TRUE(IsValidJSON(s));
  EXPECT_EQ(ParseJSON(s)->at("text"), "ok \uFFFD\uFFFD cut \uFFFD");
}

TEST(JsonTest, HtmlEscapingOnlyInsideStrings) {
  OrderedJson j = {{"a<b", "x & <y>"}, {"n", 1}};
  EXPECT_EQ(DumpJSON(j, {.escape_html = true}), R"({"a\u003cb":"x \u0026 \u003cy\u003e","n":1})");
  EXPECT_EQ(DumpJSON(j), R"({"a<b":"x & <y>","n":1})");
}

TEST(JsonTest, ParseErrorsAreValues) {
  auto r = ParseJSON("{\"a\":");
  ASSERT_FALSE(r);
  EXPECT_FALSE(r.error().Message().empty());
  EXPECT_NE(r.error().Message()[0], '[');
  EXPECT_FALSE(IsValidJSON("{}x"));
}

// Files people write may carry comments; a mistake is pointed at by line and column.
TEST(JsonTest, CommentedJSON) {
  auto ok = ParseCommentedJSON("{\n  // the model\n  \"a\": 1 /* one */\n}");
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_EQ((*ok)["a"], 1);
  EXPECT_FALSE(ParseJSON("{\"a\": 1 /* one */}"));
  auto bad = ParseCommentedJSON("{\n  \"a\": 1\n  \"b\": 2\n}");
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().Message().find("line 3, column 5"), std::string::npos) << bad.error().Message();
}

TEST(JsonTest, CompactKeepsTokensAndOrder) {
  EXPECT_EQ(CompactJSON("{ \"b\" : 1.50 ,\n \"a\": \"x  y\\\" \" }"), R"({"b":1.50,"a":"x  y\" "})");
}

TEST(JsonTest, GettersNeverThrow) {
  Json j = {{"s", "x"}, {"n", 3}, {"f", 2.7}, {"b", true}};
  EXPECT_EQ(GetString(j, "s"), "x");
  EXPECT_EQ(GetString(j, "n", "d"), "d");
  EXPECT_EQ(GetInt(j, "n"), 3);
  EXPECT_EQ(GetInt(j, "f"), 2);
  EXPECT_EQ(GetInt(Json::array(), "n", 7), 7);
  EXPECT_TRUE(GetBool(j, "b"));
}

TEST(RandomTest, HexAndUuidShapes) {
  auto h = random::Hex(4);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->size(), 8u);
  EXPECT_EQ(h->find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(*random::Hex(16), *random::Hex(16));
  std::string u = random::NewUUID();
  ASSERT_EQ(u.size(), 36u);
  EXPECT_EQ(u[14], '4');
  EXPECT_NE(std::string("89ab").find(u[19]), std::string::npos);
}

}  // namespace
}  // namespace navri
