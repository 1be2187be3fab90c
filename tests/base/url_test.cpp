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

// Whatever shows a URL hides its credentials, wherever the URL sits in the text.
TEST(UrlTest, MaskSecrets) {
  struct Case {
    std::string_view in;
    std::string_view want;
  };
  for (const auto& c : std::initializer_list<Case>{
           {"postgres://bob:s3cret@db:5432/navri", "postgres://bob:***@db:5432/navri"},
           {"http://u:p@ss@host/v1", "http://u:***@host/v1"},  // '@' inside the password
           {"postgres://db/navri?user=bob&password=s3cret&sslmode=off",
            "postgres://db/navri?user=bob&password=***&sslmode=off"},
           // A value runs to a separator or a blank: better too much hidden than too little.
           {"open store postgres://a:b@h/x: connection refused (http://c:d@e/f?API_KEY=k1)",
            "open store postgres://a:***@h/x: connection refused (http://c:***@e/f?API_KEY=***"},
           {"host=db password=hunter2 user=bob", "host=db password=*** user=bob"},
           {"postgres://bob@db/navri", "postgres://bob@db/navri"},  // a user alone is no secret
           {"http://host/v1?q=a@b:c", "http://host/v1?q=a@b:c"},      // '@' after the authority
           {"keypassword=x mypassword=y", "keypassword=x mypassword=y"},
           {"password=", "password="},
           {"no url here", "no url here"},
       }) {
    EXPECT_EQ(MaskSecrets(c.in), c.want) << c.in;
  }
}

}  // namespace
}  // namespace navri::url
