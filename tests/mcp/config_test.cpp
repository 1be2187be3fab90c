/*
 * Tests loading the MCP server configuration. LoadConfig reads .navri/mcp.json from a home folder
 * and from a project folder, merges the two by server name, and returns the servers with warnings,
 * or an error naming the scope and file. Cases write those files into temporary folders and
 * compare either the merged map or the start of the error message. ServerConfig's TransportType
 * and Validate are tested apart from loading.
 */
#include "mcp/config.h"

#include <sys/stat.h>
#include <unistd.h>

#include <optional>

#include <gtest/gtest.h>

#include "base/text.h"
#include "support/temp_dir.h"

namespace navri::mcp {
namespace {

// One loading scenario; an empty error means LoadConfig must succeed and return exactly want.
struct LoadCase {
  std::string name;
  std::optional<std::string> user;     // ~/.navri/mcp.json; nullopt: absent
  std::optional<std::string> project;  // <project>/.navri/mcp.json
  std::map<std::string, ServerConfig> want;
  std::string error;  // "{user}" and "{project}" stand for the two paths
};

TEST(LoadConfigTest, MergesUserAndProjectFiles) {
  // A project entry replaces the user entry of the same name whole, so the user's env does not
  // survive, and a null server gives a default ServerConfig. In the syntax-error case the stray {
  // follows four spaces, the three characters of "a" and a space, hence column 9. When both files
  // are broken, the user file's error is the one reported.
  const std::vector<LoadCase> cases = {
      {"both absent", std::nullopt, std::nullopt, {}, ""},
      {"user only",
       R"({"mcpServers":{"fs":{"command":"mcp-fs","args":["/tmp"],"env":{"A":"1"}}}})",
       std::nullopt,
       {{"fs", {.Command = "mcp-fs", .Args = {"/tmp"}, .Env = {{"A", "1"}}}}},
       ""},
      {"project entry replaces the user entry whole, env included",
       R"({"mcpServers":{"fs":{"command":"old","env":{"A":"1"}},"web":{"url":"http://u"}}})",
       R"({"mcpServers":{"fs":{"command":"new"},"git":{"type":"streamable-http","url":"http://g","headers":{"x-key":"k"}}}})",
       {{"fs", {.Command = "new"}},
        {"git", {.Type = "streamable-http", .URL = "http://g", .Headers = {{"x-key", "k"}}}},
        {"web", {.URL = "http://u"}}},
       ""},
      {"unknown members and nulls are ignored",
       R"({"other":1,"mcpServers":{"a":{"command":"x","disabled":true,"args":null,"url":null},"b":null}})",
       std::nullopt,
       {{"a", {.Command = "x"}}, {"b", {}}},
       ""},
      {"no mcpServers member", R"({})", R"({"mcpServers":null})", {}, ""},
      {"comments as in the settings file",
       std::nullopt,
       "// the project's servers\n{\"mcpServers\": {\"a\": {\"command\": \"x\"} /* one */}}",
       {{"a", {.Command = "x"}}},
       ""},
      {"a syntax error gives line and column",
       std::nullopt,
       "{\n  \"mcpServers\": {\n    \"a\" {}\n  }\n}",
       {},
       "project mcp config: parse {project}: parse error at line 3, column 9"},
      {"project syntax error names the project file",
       R"({"mcpServers":{"a":{"command":"x"}}})",
       R"({"mcpServers": {)",
       {},
       "project mcp config: parse {project}: "},
      {"user error stops before the project file",
       R"([1,2])",
       R"({"mcpServers": {)",
       {},
       "global mcp config: parse {user}: configuration must be a JSON object"},
      {"args of the wrong type",
       std::nullopt,
       R"({"mcpServers":{"a":{"command":"x","args":"-v"}}})",
       {},
       "project mcp config: parse {project}: server \"a\": member \"args\" must be an array of strings"},
      {"env value that is not a string",
       R"({"mcpServers":{"a":{"command":"x","env":{"N":1}}}})",
       std::nullopt,
       {},
       "global mcp config: parse {user}: server \"a\": member \"env\" must be an object of strings"},
      {"mcpServers of the wrong type",
       std::nullopt,
       R"({"mcpServers":[]})",
       {},
       "project mcp config: parse {project}: member \"mcpServers\" must be an object"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir home, project;
    if (c.user) home.Write(".navri/mcp.json", *c.user);
    if (c.project) project.Write(".navri/mcp.json", *c.project);
    auto got = LoadConfig(home.path(), project.path());
    if (c.error.empty()) {
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(got->MCPServers, c.want);
      continue;
    }
    ASSERT_FALSE(got);
    // Messages are compared by prefix once the placeholders hold the real paths, so the parser's
    // detail after the prefix may vary.
    std::string want = text::ReplaceAll(c.error, "{user}", home.Path(".navri/mcp.json"));
    want = text::ReplaceAll(want, "{project}", project.Path(".navri/mcp.json"));
    EXPECT_TRUE(got.error().Message().starts_with(want)) << got.error().Message();
  }
}

// A near miss of a known member is pointed out (the server would start
// without it); members other programs' files carry pass quietly.
TEST(LoadConfigTest, MisspeltMembersAreWarnedAbout) {
  testing::TempDir home, project;
  // Write returns the full path, which begins each warning. The warnings come top level first,
  // then the server's members in file order.
  std::string file = project.Write(
      ".navri/mcp.json", R"({"mcpServer": {}, "mcpServers": {"a": {"comand": "x", "evn": {}, "disabled": true}}})");
  auto got = LoadConfig(home.path(), project.path());
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->Warnings,
            (std::vector<std::string>{
                file + ": top level: unknown member \"mcpServer\" ignored (did you mean \"mcpServers\"?)",
                file + ": server \"a\": unknown member \"comand\" ignored (did you mean \"command\"?)",
                file + ": server \"a\": unknown member \"evn\" ignored (did you mean \"env\"?)",
            }));
  // Without a project folder only the user's file is read.
  auto user_only = LoadConfig(home.path(), "");
  // An empty project path leaves only the user's file, which does not exist here, so there are no
  // servers.
  ASSERT_TRUE(user_only);
  EXPECT_TRUE(user_only->MCPServers.empty());
}

TEST(LoadConfigTest, UnreadableFileIsAnErrorAndEmptyHomeIsNone) {
  testing::TempDir home, project;
  // A folder where the file should be exists but cannot be read as a file.
  home.Write(".navri/mcp.json/keep", "");
  // A directory at the file's path is an error in the global scope that names the path; it is not
  // treated as a missing file.
  auto got = LoadConfig(home.path(), project.path());
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Message().starts_with("global mcp config: ")) << got.error().Message();
  EXPECT_NE(got.error().Message().find(home.Path(".navri/mcp.json")), std::string::npos);

  if (::geteuid() != 0) {  // root reads anything
    testing::TempDir h2;
    std::string p = h2.Write(".navri/mcp.json", "{}");
    ::chmod(p.c_str(), 0);
    // With mode 0 the file cannot be opened, which must fail the load rather than count as absent.
    EXPECT_FALSE(LoadConfig(h2.path(), project.path()));
  }

  // No home folder: no user-wide file, and never the working folder's in its place.
  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  testing::TempDir work;
  work.Write(".navri/mcp.json", R"({"mcpServers":{"rel":{"command":"r"}}})");
  // The working folder now holds a .navri/mcp.json, so an empty home that fell back to a relative
  // path would pick up the "rel" server.
  ASSERT_EQ(::chdir(work.path().c_str()), 0);
  auto rel = LoadConfig("", project.path());
  // The old folder is restored before any assertion, since a failed ASSERT returns at once and
  // would leave later tests in the temporary folder.
  ASSERT_EQ(::chdir(cwd), 0);
  ASSERT_TRUE(rel) << rel.error().Message();
  EXPECT_EQ(rel->MCPServers.count("rel"), 0u);
}

TEST(ServerConfigTest, TransportTypeAndValidate) {
  struct Case {
    std::string name;
    ServerConfig sc;
    std::string transport;
    std::string error;
  };
  // A URL makes the transport streamable-http even with type stdio. Without a URL, a type of
  // streamable-http is kept and anything else, sse included, gives stdio. Validate needs a command
  // for stdio and a URL for streamable-http, and writes the server name quoted with escapes.
  const std::vector<Case> cases = {
      {"fs", {.Command = "mcp-fs"}, "stdio", ""},
      {"web", {.URL = "http://x/mcp"}, "streamable-http", ""},
      {"url wins over type stdio", {.Type = "stdio", .URL = "http://x"}, "streamable-http", ""},
      {"other type", {.Type = "sse", .Command = "c"}, "stdio", ""},
      {"neither", {}, "stdio", "mcp server \"neither\": stdio requires command"},
      {"typed http",
       {.Type = "streamable-http"},
       "streamable-http",
       "mcp server \"typed http\": streamable-http requires url"},
      {"quo\"te\n", {}, "stdio", "mcp server \"quo\\\"te\\n\": stdio requires command"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.sc.TransportType(), c.transport);
    auto ok = c.sc.Validate(c.name);
    if (c.error.empty()) {
      EXPECT_TRUE(ok) << ok.error().Message();
    } else {
      ASSERT_FALSE(ok);
      EXPECT_EQ(ok.error().Message(), c.error);
    }
  }
}

}  // namespace
}  // namespace navri::mcp
