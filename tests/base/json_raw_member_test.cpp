#include <gtest/gtest.h>

#include "base/json.h"

namespace navri {
namespace {

TEST(RawMemberTest, ValueTextExactlyAsWritten) {
  struct Case {
    const char* text;
    const char* key;
    std::optional<std::string_view> want;
  };
  const Case cases[] = {
      {R"({"name":"read","arguments": {"path" : "a.txt"} })", "arguments", R"({"path" : "a.txt"})"},
      {R"({"arguments":[1, {"x":"}]"}],"name":"x"})", "arguments", R"([1, {"x":"}]"}])"},
      {R"({"a":"q\"}{","b":2})", "b", "2"},
      {R"({"a":"q\"}{","b":2})", "a", R"("q\"}{")"},
      {R"({"a":1.50e3 , "b":null})", "a", "1.50e3"},
      {R"({"a":1,"b":null})", "b", "null"},
      {R"({"a":1,"a":true})", "a", "true"},
      {R"({"\u0061rgs":{}})", "args", "{}"},
      {R"({"nested":{"arguments":1}})", "arguments", std::nullopt},
      {R"({})", "a", std::nullopt},
      {R"([{"a":1}])", "a", std::nullopt},
      {R"({"a":)", "a", std::nullopt},
      {R"({"a":{"b":1})", "a", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RawMember(c.text, c.key), c.want) << c.text << " " << c.key;
  }
}

}  // namespace
}  // namespace navri
