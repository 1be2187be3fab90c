// Sign-in helpers and the token file.
#include "mcp/oauth.h"
#include "mcp/oauth_internal.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace navri::mcp::oauth {
namespace {

// Parameter names are lower-cased ("Realm" becomes "realm"). Quoted values keep their spaces and
// unescape \", and unquoted comma-separated pairs are accepted. A bare scheme or an empty header
// yields an empty map.
TEST(OAuthTest, ChallengeParameters) {
  using Map = std::map<std::string, std::string>;
  struct Case {
    std::string header;
    Map want;
  };
  const std::vector<Case> cases = {
      {R"(Bearer resource_metadata="https://h/.well-known/oauth-protected-resource/mcp", scope="a b")",
       {{"resource_metadata", "https://h/.well-known/oauth-protected-resource/mcp"}, {"scope", "a b"}}},
      {R"(Bearer error="insufficient_scope", scope="mcp:write", error_description="needs \"write\"")",
       {{"error", "insufficient_scope"}, {"scope", "mcp:write"}, {"error_description", "needs \"write\""}}},
      {"Bearer Realm=x,Scope=y", {{"realm", "x"}, {"scope", "y"}}},
      {"Bearer", {}},
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseChallenge(c.header), c.want) << c.header;
}

TEST(OAuthTest, PkceChallengeOfTheStandardsExample) {
  // The verifier and challenge of RFC 7636, appendix B.
  EXPECT_EQ(Base64Url(Sha256("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk")),
            "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
  // Output is unpadded: 1 byte gives 2 characters, 2 give 3 and 3 give 4. The last case checks
  // that '-' and '_' stand where standard Base64 has '+' and '/'.
  for (auto [in, want] : std::vector<std::pair<std::string, std::string>>{
           {"", ""}, {"f", "Zg"}, {"fo", "Zm8"}, {"foo", "Zm9v"}, {"\xfb\xff", "-_8"}}) {
    EXPECT_EQ(Base64Url(in), want);
  }
}

TEST(OAuthTest, TokenFileIsPrivateAndKeepsOtherServers) {
  testing::TempDir dir;
  std::string path = dir.Path(".navri/mcp-tokens.json");
  TokenStore store(path);
  // Loading from a file that doesn't exist yet yields null JSON rather than an error.
  EXPECT_TRUE(store.Load("https://a/mcp")->is_null());
  ASSERT_TRUE(store.Save("https://a/mcp", Json{{"access_token", "t1"}}));
  ASSERT_TRUE(store.Save("https://b/mcp", Json{{"access_token", "t2"}}));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The token file is 0600, and its folder has no group or other permission bits.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(dir.Path(".navri").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0077, 0u);
  EXPECT_EQ(GetString(*store.Load("https://a/mcp"), "access_token"), "t1");
  // Forget reports whether an entry was removed: true the first time and false on repeat. Other
  // servers' entries stay.
  EXPECT_TRUE(*store.Forget("https://a/mcp"));
  EXPECT_FALSE(*store.Forget("https://a/mcp"));
  EXPECT_TRUE(store.Load("https://a/mcp")->is_null());
  EXPECT_EQ(GetString(*store.Load("https://b/mcp"), "access_token"), "t2");
  // A file left readable by others is tightened on the next save.
  ::chmod(path.c_str(), 0644);
  ASSERT_TRUE(store.Save("https://c/mcp", Json{{"access_token", "t3"}}));
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The next save resets the permissions to 0600 even though the file already existed.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

}  // namespace
}  // namespace navri::mcp::oauth
