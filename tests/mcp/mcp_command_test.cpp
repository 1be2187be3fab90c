// `navri mcp` as users run it: the real program against the scripted server.
#include <gtest/gtest.h>

#include "base/json.h"
#include "base/text.h"
#include "base/subprocess.h"
#include "support/temp_dir.h"
#include "test_util.h"

namespace navri::mcp {
namespace {

using namespace std::chrono_literals;

class McpCommandTest : public ::testing::Test {
 protected:
  // Writes the project's mcp.json with two stdio servers: "fault" runs the fault server script
  // with "ok", and "missing" names a program path inside the project that doesn't exist, so
  // connecting to it fails at exec.
  void SetUp() override {
    Json servers = {
        {"fault", {{"command", test::FaultServer()}, {"args", {"ok"}}}},
        {"missing", {{"command", project_.Path("no-such-program")}}},
    };
    project_.Write(".navri/mcp.json", DumpJSON(Json{{"mcpServers", servers}}));
  }

  // Runs the built binary as "navri --trust-project mcp <args>" in the project folder, with HOME
  // set to an empty temporary folder. It falls back to ./navri when NAVRI_BINARY_DIR is unset. A
  // run that fails to start records a test failure and returns an empty Output.
  process::Output Navri(std::vector<std::string> args, std::optional<std::string> input = std::nullopt) {
    const char* bin_dir = std::getenv("NAVRI_BINARY_DIR");
    // The project's mcp.json applies in a trusted folder only (trust is tested on its own).
    args.insert(args.begin(), {std::string(bin_dir != nullptr ? bin_dir : ".") + "/navri", "--trust-project", "mcp"});
    std::vector<std::string> env = process::Environ();
    env.push_back("HOME=" + home_.path());
    auto out = process::Run(Context::Background(), {.argv = args,
                                                     .dir = project_.path(),
                                                     .env = env,
                                                     .timeout = 60s,
                                                     .stdin_data = std::move(input)});
    EXPECT_TRUE(out) << out.error().Message();
    return out ? *out : process::Output{};
  }

  ::navri::testing::TempDir home_, project_;
};

TEST_F(McpCommandTest, ExitStatusAndOutput) {
  struct Case {
    std::vector<std::string> args;
    std::optional<std::string> input;
    int status;
    std::string out;  // the start of standard output
    std::string err;  // the start of standard error
  };
  // Status 2 covers usage errors such as bad arguments, an unknown server, a missing tool name, an
  // unknown subcommand or a bad --elicit value. Status 1 covers failures of the tool, the server
  // or the connection. Only prefixes are compared, so system-specific error tails don't matter.
  const std::vector<Case> cases = {
      {{"call", "fault", "echo", R"({ "a": 1 })"}, std::nullopt, 0, "{\"a\":1}\n", ""},
      {{"call", "fault", "echo", "-"}, R"({"from":"stdin"})", 0, "{\"from\":\"stdin\"}\n", ""},
      {{"call", "fault", "mixed"}, std::nullopt, 0, "first\nsecond\n", ""},
      {{"call", "fault", "fails"}, std::nullopt, 1, "it broke\n", "navri: the tool answered an error"},
      {{"call", "fault", "rpc_error"}, std::nullopt, 1, "", "navri: call \"rpc_error\": mcp error -32602: unknown tool"},
      {{"call", "fault", "echo", "[1]"}, std::nullopt, 2, "", "navri: arguments must be a JSON object"},
      {{"call", "nope", "echo"}, std::nullopt, 2, "", "navri: server \"nope\" not found in config"},
      {{"call", "fault"}, std::nullopt, 2, "", "navri: tool is required"},
      {{"frobnicate"}, std::nullopt, 2, "", "navri: "},
      {{"tools", "missing"}, std::nullopt, 1, "", "navri: connect: exec: "},
      {{"tools", "http://127.0.0.1:9/mcp", "--timeout", "5s"}, std::nullopt, 1, "", "navri: connect: "},
      {{"tools", "fault", "--elicit", "maybe"}, std::nullopt, 2, "", "navri: --elicit: unknown elicitation mode"},
      {{"logout", "http://127.0.0.1:9/mcp"}, std::nullopt, 0, "no stored sign-in for http://127.0.0.1:9/mcp\n", ""},
  };
  for (const auto& c : cases) {
    auto got = Navri(c.args, c.input);
    std::string what = text::Join(c.args, " ");
    EXPECT_EQ(got.exit_code, c.status) << what << "\n" << got.err;
    EXPECT_TRUE(got.out.starts_with(c.out)) << what << "\n" << got.out;
    EXPECT_TRUE(got.err.starts_with(c.err)) << what << "\n" << got.err;
    // One error line; bad usage adds a pointer to the help.
    if (c.status != 0) {
      // Usage errors print two lines (the error plus a pointer to "navri help mcp"); other
      // failures print one.
      EXPECT_EQ(std::count(got.err.begin(), got.err.end(), '\n'), c.status == 2 ? 2 : 1) << got.err;
      if (c.status == 2) {
        EXPECT_NE(got.err.find("navri help mcp"), std::string::npos) << got.err;
      }
    }
  }
}

TEST_F(McpCommandTest, ToolsAndListShowWhatTheServersOffer) {
  auto tools = Navri({"tools", "fault"});
  ASSERT_EQ(tools.exit_code, 0) << tools.err;
  // Each tool is shown as "name - description", followed by its parameters indented beneath.
  EXPECT_NE(tools.out.find("echo - Returns its arguments as written\n    text: string\n"), std::string::npos) << tools.out;
  // Names with control characters are shown escaped, never raw.
  EXPECT_EQ(tools.out.find('\x1b'), std::string::npos);
  // The raw escape byte must never reach the terminal; it appears in its escaped spelling inside
  // quotes instead.
  EXPECT_NE(tools.out.find(R"("esc\x1b]0;owned\a")"), std::string::npos) << tools.out;

  auto json = Navri({"tools", "fault", "--json"});
  ASSERT_EQ(json.exit_code, 0) << json.err;
  auto listed = Json::parse(json.out);
  // 18 tools from the fault server in "ok" mode, the same count that list reports.
  ASSERT_EQ(listed.size(), 18u);
  EXPECT_EQ(listed[0]["name"], "echo");
  EXPECT_EQ(listed[0]["inputSchema"]["properties"]["text"]["type"], "string");

  auto list = Navri({"list"});
  ASSERT_EQ(list.exit_code, 0) << list.err;
  std::string file = project_.Path(".navri/mcp.json");
  // Each server line shows its state and the file that configured it; "missing" reports the exec
  // failure instead.
  EXPECT_NE(list.out.find("fault  ✓ connected, 18 tools  (" + file + ")\n"), std::string::npos) << list.out;
  EXPECT_NE(list.out.find("missing  ✗ connect: exec: "), std::string::npos) << list.out;
  auto list_json = Json::parse(Navri({"list", "--json"}).out);
  ASSERT_EQ(list_json.size(), 2u);
  EXPECT_EQ(list_json[0]["name"], "fault");
  EXPECT_EQ(list_json[0]["connected"], true);
  EXPECT_EQ(list_json[1]["connected"], false);
  EXPECT_EQ(list_json[1]["configured_in"], file);
}

}  // namespace
}  // namespace navri::mcp
