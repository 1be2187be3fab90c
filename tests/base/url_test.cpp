#include "base/url.h"

#include <gtest/gtest.h>

#include <initializer_list>

namespace navri::url {
namespace {

// URL queries and form bodies: one decoder for both, "+" a blank only in forms.
TEST(UrlTest, PercentDecode) {
  struct Case {
    std::string_view in;
    bool plus_is_space;
    std::string_view want;
  };
  for (const auto& c : std::initializer_list<Case>{
           {"a%20b%2Fc", false, "a b/c"},
           {"%e2%9c%93", false, "\xe2\x9c\x93"},
           {"a+b", false, "a+b"},
           {"a+b%2B", true, "a b+"},
           {"100%", false, "100%"},  // cut short at the end
           {"%4", true, "%4"},
           {"%zz%41", false, "%zzA"},  // not hex: left as written
           {"%%41", false, "%A"},
       }) {
    EXPECT_EQ(PercentDecode(c.in, c.plus_is_space), c.want) << c.in;
  }
}

}  // namespace
}  // namespace navri::url
