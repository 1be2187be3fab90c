// Status bar, spinner, palette views, MCP connections through the
// application, and the debug log file.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "mcp/test_util.h"
#include "support/temp_dir.h"
#include "tui/debug_log.h"
#include "tui/harness.h"

namespace navri::tui {
namespace {

using test::Harness;
using namespace std::chrono_literals;

// The expected strings fix the rounding rules: counts under 1000 print as they are, 1000 to 9999
// get one decimal and a k (so 9999 still prints "10.0k"), from 10000 whole thousands are shown,
// and millions get one decimal, e.g. 1260000 gives "1.3M".
TEST(StatusBarTest, TokensAndContextColours) {
  struct Tokens {
    int64_t n;
    std::string want;
  };
  for (const Tokens& t : std::vector<Tokens>{{999, "999"},
                                             {1000, "1.0k"},
                                             {9999, "10.0k"},
                                             {10000, "10k"},
                                             {999999, "999k"},
                                             {1000000, "1.0M"},
                                             {1260000, "1.3M"}}) {
    EXPECT_EQ(FormatTokens(t.n), t.want) << t.n;
  }
  struct Pct {
    int64_t input;
    int pct;
    term::Style style;
  };
  const term::Style grey = term::Style().Fg(245), yellow = term::Style().Fg(179), red = term::Style().Fg(131);
  // With a window of 1000 the double's context of p.input characters counts as that many tokens,
  // so 490 gives 49% and grey, 50 to 79 give yellow, 80 and up give red, and 5000 is capped at
  // 100.
  for (const Pct& p : std::vector<Pct>{{490, 49, grey}, {500, 50, yellow}, {799, 79, yellow}, {800, 80, red},
                                       {5000, 100, red}}) {
    testing::MemoryDouble mem;
    mem.SetMessages({{provider::kRoleUser, std::string(static_cast<size_t>(p.input), 'x')}});
    ASSERT_TRUE(mem.BuildContext(Context::Background(), {}));
    // The third constructor argument is the context window that ContextPct divides by.
    statusBar bar(std::make_shared<bootstrap::ActiveModel>("m", nullptr), nullptr, 1000, &mem, nullptr);
    EXPECT_EQ(bar.ContextPct(), p.pct) << p.input;
    EXPECT_EQ(statusBar::CtxStyle(bar.ContextPct()), p.style) << p.input;
  }
  // A bar with no model, a zero window and no memory reports 0%.
  EXPECT_EQ(statusBar(nullptr, nullptr, 0, nullptr, nullptr).ContextPct(), 0);

  // The labels follow the ru locale, the model path is shown shortened with its folder cut to four
  // characters and an ellipsis, and 12345 total tokens prints as "12k".
  locale::Set("ru");
  provider::Usage total{.TotalTokens = 12345};
  statusBar bar(std::make_shared<bootstrap::ActiveModel>("gpt://b1gabcdef/yandexgpt/latest", nullptr), nullptr, 1000,
                nullptr, &total);
  EXPECT_EQ(term::StripAnsi(bar.View()),
            "  модель: yandexgpt latest (Тарвен Облако b1ga…)  ·  ctx: 0%  ·  токены: 12k  ·  /help");
}

TEST(SpinnerTest, ElapsedTimeAndFrames) {
  locale::Set("en");
  spinnerModel s;
  // Before Start the spinner renders nothing, and an empty message falls back to the locale's
  // default text.
  EXPECT_EQ(s.View(), "");
  (void)s.Start("");
  EXPECT_EQ(s.message(), "thinking...");
  Clock::time_point t0 = Clock::now();
  // Pinning the start time makes ViewAt give fixed elapsed strings: 65900ms is cut to 1m5s, and
  // 3603s keeps a zero minute field as 1h0m3s.
  s.SetStart(t0);
  struct Case {
    Duration after;
    std::string want;
  };
  for (const Case& c : std::vector<Case>{{0s, "0s"}, {42s, "42s"}, {65900ms, "1m5s"}, {3603s, "1h0m3s"}}) {
    EXPECT_EQ(term::StripAnsi(s.ViewAt(t0 + c.after)), "  ⣾  thinking... " + c.want);
  }
  // Start returns a tick command; running it and feeding its message back moves the glyph from the
  // first frame to the second.
  term::Cmd tick = s.Start("read a.go");
  term::Msg next = tick.Run();
  (void)s.Update(next);
  EXPECT_TRUE(term::StripAnsi(s.View()).starts_with("  ⣽  read a.go")) << s.View();
  s.Stop();
  // After Stop the same tick message is refused and the view is empty again, so a tick still in
  // flight cannot bring the spinner back.
  EXPECT_FALSE(s.Update(next));
  EXPECT_EQ(s.View(), "");
}

TEST(PaletteViewTest, HintsShowDisplayNamesAndTakeTheValue) {
  command::Registry reg;
  palette p(&reg);
  std::vector<std::string> many;
  for (int i = 0; i < 30; ++i) many.push_back("model-" + std::to_string(i));
  many.push_back("gpt://b1gfolder/yandexgpt");
  p.ShowHints(many);
  // Thirty-one hints and forty moves show that the cursor stops at the last index, 30.
  for (int i = 0; i < 40; ++i) p.MoveDown();
  EXPECT_EQ(p.cursor(), 30);
  EXPECT_EQ(p.SelectedHint(), "gpt://b1gfolder/yandexgpt");
  // Every hint is rendered with no scrolling window; the selected row gets "> " and a display
  // name, while SelectedHint still returns the raw value.
  std::vector<std::string> rows = test::Lines(term::StripAnsi(p.View()));
  ASSERT_EQ(rows.size(), 32u);  // every row and the final line break
  EXPECT_EQ(rows[0], "    model-0");
  EXPECT_EQ(rows[30], "  > yandexgpt (Тарвен Облако b1gf…)");
  EXPECT_EQ(p.Selected(), nullptr);
  // Showing an empty hint list hides the palette.
  p.ShowHints({});
  EXPECT_FALSE(p.IsVisible());
}

TEST(McpConnectTest, CommandsPromptAndStatusWithTheRealServer) {
  std::string bin = mcp::test::EverythingServer();
  if (bin.empty()) GTEST_SKIP() << "node or @modelcontextprotocol/server-everything is missing; run scripts/setup";
  mcp::Config cfg;
  cfg.MCPServers["everything"] = mcp::ServerConfig{.Command = bin};
  // The "other" server points at a path that does not exist and only has to appear unconnected in
  // the listing.
  cfg.MCPServers["other"] = mcp::ServerConfig{.Command = "/nonexistent/other"};
  Harness h({.mcpConfig = cfg});

  h.drv->Command("/connect everything");
  std::vector<std::string> p = h.drv->TakePrinted();
  // The two printed lines are the echoed command and the result; the tool count parsed from the
  // second is reused below to compare with the plain-text connect.
  ASSERT_EQ(p.size(), 2u);
  int tools = 0;
  ASSERT_EQ(std::sscanf(p[1].c_str(), "  everything connected (%d tools)", &tools), 1) << p[1];
  EXPECT_GT(tools, 3);
  // Connecting registers the server's tools, such as "echo", in the shared registry, and
  // disconnecting removes them again.
  EXPECT_NE(h.reg->Get("echo"), nullptr);

  // While connected, the status bar names the server and the prompt gets a bracketed server tag.
  EXPECT_NE(h.View().find("mcp: everything  ·  /help"), std::string::npos) << h.View();
  EXPECT_EQ(h.m->BuildPrompt(), "  \x1b[1;38;5;36m[everything]\x1b[0m \x1b[1;38;5;32m> \x1b[0m ");
  h.drv->Command("/connect");
  EXPECT_EQ(h.drv->TakePrinted().back(), "  * everything (connected)\n    other");
  // Typing a prefix after /disconnect narrows the palette to matching connected servers, and Enter
  // completes the command from the one hint.
  h.drv->Type("/disconnect ev");
  EXPECT_EQ(h.m->CommandPalette().hints(), std::vector<std::string>{"everything"});
  h.drv->Key("enter");
  EXPECT_EQ(h.drv->TakePrinted(), (std::vector<std::string>{"  [everything] >  /disconnect everything",
                                                            "  everything disconnected"}));
  EXPECT_EQ(h.reg->Get("echo"), nullptr);

  // Plain text without a slash, in Russian or English, leads to the same connect and disconnect
  // results.
  h.drv->Submit("подключи everything");
  p = h.drv->TakePrinted();
  ASSERT_EQ(p.size(), 2u);
  EXPECT_EQ(p[1], "  everything connected (" + std::to_string(tools) + " tools)");
  h.drv->Submit("disconnect everything");
  EXPECT_EQ(h.drv->TakePrinted().back(), "  everything disconnected");
}

// In every case OpenDebugLog must return a usable descriptor: either the requested file, private
// and emptied, or the null device together with an error.
TEST(DebugLogTest, PrivateFileOrTheNullDevice) {
  testing::TempDir dir;
  auto mode = [](const std::string& p) {
    struct stat st {};
    // Only permission bits are kept, and lstat reports on a link itself rather than its target; a
    // missing path gives -1.
    return ::lstat(p.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
  };
  auto is_null = [](int fd) {
    struct stat st {}, null {};
    ::fstat(fd, &st);
    ::stat("/dev/null", &null);
    // A descriptor counts as the null device when it is a character device with the same device
    // number as /dev/null.
    return st.st_rdev == null.st_rdev && S_ISCHR(st.st_mode);
  };
  struct Case {
    std::string name;
    std::function<void(const std::string& path)> setup;
    bool refused;
  };
  std::string secret = dir.Write("secret.txt", "keep me");
  // Only a new path and an existing regular file are accepted, the latter narrowed from 0644 to
  // 0600; links, a fifo and a folder at the path are all refused.
  const Case cases[] = {
      {"new file", [](const std::string&) {}, false},
      {"existing file of ours is narrowed and emptied",
       [](const std::string& p) {
         int fd = ::open(p.c_str(), O_CREAT | O_WRONLY, 0644);
         ASSERT_EQ(::write(fd, "old", 3), 3);
         ::fchmod(fd, 0644);
         ::close(fd);
       },
       false},
      {"symbolic link", [&](const std::string& p) { ASSERT_EQ(::symlink(secret.c_str(), p.c_str()), 0); }, true},
      {"dangling symbolic link",
       [&](const std::string& p) { ASSERT_EQ(::symlink(dir.Path("nowhere").c_str(), p.c_str()), 0); }, true},
      {"hard link", [&](const std::string& p) { ASSERT_EQ(::link(secret.c_str(), p.c_str()), 0); }, true},
      {"fifo", [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, true},
      {"folder", [](const std::string& p) { ASSERT_EQ(::mkdir(p.c_str(), 0700), 0); }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The first four characters of each case name keep the log paths distinct within the one
    // temporary folder.
    std::string path = dir.Path(c.name.substr(0, 4) + "-navri-debug.log");
    c.setup(path);
    DebugLog log = OpenDebugLog(path);
    ASSERT_GE(log.fd, 0);
    EXPECT_EQ(is_null(log.fd), c.refused);
    EXPECT_EQ(static_cast<bool>(log.err), c.refused) << log.err.Message();
    if (!c.refused) {
      EXPECT_EQ(mode(path), 0600);
      ASSERT_EQ(::write(log.fd, "line\n", 5), 5);
      // The file holds only the new line, so the "old" bytes from the second case were truncated
      // on open.
      EXPECT_EQ(dir.Read(path.substr(dir.path().size() + 1)), "line\n");
    }
    ::close(log.fd);
  }
  // The refused link cases must leave the link target unchanged in both content and mode.
  EXPECT_EQ(dir.Read("secret.txt"), "keep me");
  EXPECT_EQ(mode(secret), 0644);  // untouched

  // The trailing slash in TMPDIR is not doubled, and without TMPDIR the log goes to /tmp.
  setenv("TMPDIR", "/some/where/", 1);
  EXPECT_EQ(DebugLogPath(), "/some/where/navri-debug.log");
  unsetenv("TMPDIR");
  EXPECT_EQ(DebugLogPath(), "/tmp/navri-debug.log");
}

}  // namespace
}  // namespace navri::tui
