#include <gtest/gtest.h>

#include "tool/result_record.h"

namespace navri::tool {
namespace {

// What the agent writes reads back the same, whatever the text holds; any
// other text is taken whole as the content.
TEST(ResultRecordTest, RoundTripAndPlainText) {
  const std::string texts[] = {"", "plain", "line\nwith \"quotes\" and \\ and \t", "ошибка ✗", "{\"content\":1}"};
  for (const std::string& t : texts) {
    for (bool is_error : {false, true}) {
      std::string encoded = EncodeResult(t, is_error);
      ResultRecord r = DecodeResult(encoded);
      EXPECT_EQ(r.Content, t) << encoded;
      EXPECT_EQ(r.IsError, is_error) << encoded;
      EXPECT_TRUE(r.Record) << encoded;
    }
  }
  EXPECT_EQ(EncodeResult("x", true), R"({"content":"x","is_error":true})");
  EXPECT_EQ(EncodeResult("x", false), R"({"content":"x"})");
  // Not records: older saved texts, a content that is no text, broken JSON.
  for (std::string_view plain : {"error: unknown tool \"x\"", R"({"content": 3})", R"({"content":"cut)", "[1]"}) {
    ResultRecord r = DecodeResult(plain);
    EXPECT_FALSE(r.Record) << plain;
    EXPECT_FALSE(r.IsError) << plain;
    EXPECT_EQ(r.Content, plain);
  }
}

TEST(ResultRecordTest, ReplaceKeepsTheRecord) {
  std::string msg = EncodeResult("long output", true);
  ResultRecord r = DecodeResult(msg);
  std::string replaced = ReplaceResultContent(msg, r, "short");
  EXPECT_EQ(replaced, R"({"content":"short","is_error":true})");
  EXPECT_EQ(ReplaceResultContent("plain", DecodeResult("plain"), "cut"), "cut");
}

}  // namespace
}  // namespace navri::tool
