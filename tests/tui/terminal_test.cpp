// The program itself in a real terminal: tmux runs navri against the fake
// model server, keys go in with send-keys and the screen comes back with
// capture-pane.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "base/text.h"
#include "mcp/test_util.h"
#include "store/sqlite.h"
#include "support/fake_model_server.h"
#include "support/temp_dir.h"
#include "support/tmux.h"

namespace navri::tui {
namespace {

using namespace std::chrono_literals;
namespace ts = testsupport;

std::string Binary() {
  if (const char* dir = std::getenv("NAVRI_BINARY_DIR")) return std::string(dir) + "/navri";
  return (std::filesystem::read_symlink("/proc/self/exe").parent_path().parent_path() / "navri").string();
}

using testing::ShellQuote;

// The navri window, read and typed into.
class Tmux : public testing::Tmux {
 public:
  Tmux() : testing::Tmux("tui-test") {}

  // The whole pane, scrollback included, with wrapped lines joined.
  std::string Screen() { return Capture(true); }
  bool WaitFor(const std::function<bool(const std::string&)>& ok, Duration limit = 10s) {
    auto until = Clock::now() + limit;
    while (Clock::now() < until) {
      if (ok(Screen())) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }
  bool WaitText(const std::string& needle, Duration limit = 10s) {
    return WaitFor([&](const std::string& s) { return s.find(needle) != std::string::npos; }, limit);
  }
  // Waits until needle shows up more often than before.
  bool WaitMore(const std::string& needle, size_t before, Duration limit = 10s) {
    return WaitFor([&](const std::string& s) { return Count(s, needle) > before; }, limit);
  }
  static size_t Count(const std::string& s, const std::string& needle) {
    size_t n = 0;
    for (size_t at = s.find(needle); at != std::string::npos; at = s.find(needle, at + 1)) ++n;
    return n;
  }
  void Keys(const std::string& keys) { Run("send-keys -t t " + keys); }
  void Type(const std::string& text) { Run("send-keys -t t -l " + ShellQuote(text)); }
};

// The model server: replies for streamed requests are taken in order; other
// requests (the router's) get a fixed classification.
class Script {
 public:
  explicit Script(ts::FakeModelServer& server) {
    server.Handle("POST", "/v1/chat/completions", [this](const ts::RecordedRequest& r) {
      Json j = r.JSON();
      if (!j.is_object() || !GetBool(j, "stream")) {
        return ts::JSONReply(ts::ChatCompletionBody(R"({"strategy":"direct","scope":"small"})"));
      }
      std::lock_guard lock(mu_);
      requests_.push_back(r.Body);
      if (replies_.empty()) return Text("(no reply scripted)");
      ts::Reply reply = std::move(replies_.front());
      replies_.pop_front();
      return reply;
    });
  }
  void Add(ts::Reply r) {
    std::lock_guard lock(mu_);
    replies_.push_back(std::move(r));
  }
  std::string LastRequest() {
    std::lock_guard lock(mu_);
    return requests_.empty() ? "" : requests_.back();
  }

  static ts::Reply Text(const std::string& s) {
    return ts::SSEReply({ts::chunk::Content(s), ts::chunk::Finish("stop")});
  }
  static ts::Reply Call(const std::string& name, const std::string& args) {
    return ts::SSEReply({ts::chunk::ToolCall(0, "call_1", name, args), ts::chunk::Finish("tool_calls")});
  }

 private:
  std::mutex mu_;
  std::deque<ts::Reply> replies_;
  std::vector<std::string> requests_;
};

// The shell line that runs navri in home against a model server, and then
// reports how it ended.
std::string NavriCommand(const testing::TempDir& home, const std::string& base_url, const std::string& extra = "") {
  return "cd " + ShellQuote(home.path()) + " && HOME=" + ShellQuote(home.path()) +
         " TMPDIR=" + ShellQuote(home.path()) + " " + ShellQuote(Binary()) + " --lang en --max-iterations 2 --prompt-layout system --llm-base-url " + base_url + extra +
         "; echo EXITED:$?; stty -a | grep -o -- ' -\\?icanon'; sleep 60";
}

TEST(TerminalTest, ChatInARealTerminal) {
  if (std::system("command -v tmux >/dev/null 2>&1") != 0) GTEST_SKIP() << "tmux not installed";
  ASSERT_TRUE(std::filesystem::exists(Binary())) << Binary();
  testing::TempDir home;
  std::string everything = mcp::test::EverythingServer();
  if (!everything.empty()) {
    home.Write(".navri/mcp.json", R"({"mcpServers":{"everything":{"command":)" + JSONQuote(everything) + "}}}");
  }
  ts::FakeModelServer server;
  server.SetModels({"openai/gpt-oss-20b", "qwen3-8b", "text-embedding-3-small"});
  Script script(server);

  Tmux tmux;
  tmux.Run("new-session -d -s t -x 100 -y 50 " + ShellQuote(NavriCommand(home, server.BaseURL())));
  const std::string status = "model: openai/gpt-oss-20b  ·  ctx: ";
  ASSERT_TRUE(tmux.WaitText(status)) << tmux.Screen();
  EXPECT_NE(tmux.Screen().find("N A V R I"), std::string::npos);

  // A streamed answer, rendered.
  script.Add(ts::StreamReply({
      {"data: " + ts::chunk::Content("# Plan\n\nSome **bold") + "\n\n"},
      {"data: " + ts::chunk::Content("** words.\n\n- item one\n- item two\n") + "\n\n", 30ms},
      {"data: " + ts::chunk::Finish("stop") + "\n\ndata: [DONE]\n\n"},
  }));
  tmux.Type("hello there");
  tmux.Keys("Enter");
  ASSERT_TRUE(tmux.WaitText("• item two")) << tmux.Screen();
  std::string s = tmux.Screen();
  EXPECT_NE(s.find(">  hello there"), std::string::npos) << s;
  EXPECT_NE(s.find("Some bold words."), std::string::npos) << s;
  EXPECT_EQ(s.find("**"), std::string::npos) << s;

  // A tool that needs permission: "y" runs it.
  script.Add(Script::Call("write", R"({"path":"out.txt","content":"hi\n"})"));
  script.Add(Script::Text("Written."));
  tmux.Type("write the file");
  tmux.Keys("Enter");
  ASSERT_TRUE(tmux.WaitText("[y]es   [n]o  [a]llow all")) << tmux.Screen();
  EXPECT_NE(tmux.Screen().find("  write out.txt"), std::string::npos);
  tmux.Keys("y");
  ASSERT_TRUE(tmux.WaitText("Written.")) << tmux.Screen();
  EXPECT_EQ(home.Read("out.txt"), "hi\n");
  EXPECT_NE(tmux.Screen().find("● write out.txt"), std::string::npos);

  // A question answered.
  script.Add(Script::Call("ask", R"({"questions":[{"text":"Which colour?","options":["red","blue"]}]})"));
  script.Add(Script::Text("Blue it is."));
  tmux.Type("pick a colour");
  tmux.Keys("Enter");
  ASSERT_TRUE(tmux.WaitText("? Which colour?")) << tmux.Screen();
  tmux.Keys("Down");
  tmux.Keys("Enter");
  ASSERT_TRUE(tmux.WaitText("Blue it is.")) << tmux.Screen();
  EXPECT_NE(script.LastRequest().find(R"(\"content\":\"blue\")"), std::string::npos) << script.LastRequest();

  // The iteration limit (2 here): "n" stops the run.
  script.Add(Script::Call("read", R"({"path":"out.txt"})"));
  script.Add(Script::Call("list", R"({"path":"."})"));
  tmux.Type("look around");
  tmux.Keys("Enter");
  ASSERT_TRUE(tmux.WaitText("Iteration limit reached (2). Continue?")) << tmux.Screen();
  tmux.Keys("n");
  ASSERT_TRUE(tmux.WaitText("error: agent loop exceeded 2 iterations")) << tmux.Screen();

  // Ctrl+C in the middle of a streamed answer; the next request works.
  script.Add(ts::StreamReply({{"data: " + ts::chunk::Content("Counting: one\n\n") + "\n\n"},
                              {"data: " + ts::chunk::Content("never shown\n\n") + "\n\n", 10s}}));
  script.Add(Script::Text("Fresh start."));
  tmux.Type("count slowly");
  tmux.Keys("Enter");
  ASSERT_TRUE(tmux.WaitText("Counting: one")) << tmux.Screen();
  tmux.Keys("C-c");
  ASSERT_TRUE(tmux.WaitText("(interrupted)")) << tmux.Screen();
  tmux.Type("again");
  tmux.Keys("Enter");
  ASSERT_TRUE(tmux.WaitText("Fresh start.")) << tmux.Screen();
  s = tmux.Screen();
  EXPECT_EQ(s.find("never shown"), std::string::npos) << s;
  // The model hears of the interruption: no two user messages in a row.
  Json sent = *ParseJSON(script.LastRequest());
  const Json& msgs = sent["messages"];
  ASSERT_GE(msgs.size(), 3u);
  EXPECT_EQ(GetString(msgs[msgs.size() - 2], "role"), "assistant");
  EXPECT_EQ(GetString(msgs[msgs.size() - 2], "content"), "Counting: one\n\n(interrupted by the user)");
  EXPECT_EQ(GetString(msgs[msgs.size() - 1], "content"), "again");
  EXPECT_EQ(tmux.Count(s, "error:"), 1u) << s;  // only the iteration limit's

  // Slash commands.
  tmux.Type("/model qwen3");
  tmux.Keys("Enter");
  ASSERT_TRUE(tmux.WaitText("model: openai/gpt-oss-20b -> qwen3-8b  (profile: qwen3)")) << tmux.Screen();
  ASSERT_TRUE(tmux.WaitText("model: qwen3-8b  ·  ctx:")) << tmux.Screen();
  // A command typed out in full runs on the first Enter.
  tmux.Type("/models");
  tmux.Keys("Enter");
  ASSERT_TRUE(tmux.WaitText("  qwen3-8b  (qwen3) *")) << tmux.Screen();
  EXPECT_EQ(tmux.Screen().find("text-embedding"), std::string::npos);

  if (!everything.empty()) {
    tmux.Type("/connect everything");
    tmux.Keys("Enter");
    ASSERT_TRUE(tmux.WaitText("everything connected (", 30s)) << tmux.Screen();
    ASSERT_TRUE(tmux.WaitText("mcp: everything  ·  /help")) << tmux.Screen();
  }

  tmux.Type("/help");
  tmux.Keys("Enter");
  tmux.Keys("Enter");
  ASSERT_TRUE(tmux.WaitText("  /exit              Exit")) << tmux.Screen();
  EXPECT_NE(tmux.Screen().find("Commands:"), std::string::npos);

  tmux.Type("/clear");
  tmux.Keys("Enter");
  tmux.Keys("Enter");
  ASSERT_TRUE(tmux.WaitText("new conversation; the last one is kept (/sessions)")) << tmux.Screen();

  // The debug log is private, in the temporary folder the program was given.
  struct stat st {};
  ASSERT_EQ(::stat(home.Path("navri-debug.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_NE(home.Read("navri-debug.log").find("model switched"), std::string::npos);

  tmux.Keys("C-d");
  ASSERT_TRUE(tmux.WaitText("EXITED:0")) << tmux.Screen();
  ASSERT_TRUE(tmux.WaitText(" icanon")) << tmux.Screen();  // cooked mode again
  EXPECT_EQ(tmux.Run("display-message -p -t t '#{cursor_flag}'"), "1\n");
}

// The escape sequences that set a foreground colour in line ("38;5;N").
std::set<std::string> Colours(const std::string& line) {
  std::set<std::string> out;
  for (size_t at = line.find("38;5;"); at != std::string::npos; at = line.find("38;5;", at + 1)) {
    size_t end = line.find_first_not_of("0123456789", at + 5);
    out.insert(line.substr(at, end - at));
  }
  return out;
}

// A fenced block with a language is coloured by the source-highlight
// module, which the program finds from its own place: beside it in the
// build folder, or under <prefix>/lib/navri once installed (the install
// check runs this test against the installed program).
TEST(TerminalTest, CodeBlockInColour) {
  if (std::system("command -v tmux >/dev/null 2>&1") != 0) GTEST_SKIP() << "tmux not installed";
  testing::TempDir home;
  ts::FakeModelServer server;
  server.SetModels({"openai/gpt-oss-20b"});
  Script script(server);
  Tmux tmux;
  tmux.Run("new-session -d -s t -x 100 -y 40 " + ShellQuote(NavriCommand(home, server.BaseURL())));
  ASSERT_TRUE(tmux.WaitText("model: openai/gpt-oss-20b  ·  ctx: ")) << tmux.Screen();
  script.Add(Script::Text("```cpp\nint main() { return 42; }\n```\n\nThat is all."));
  tmux.Type("show code");
  tmux.Keys("Enter");
  ASSERT_TRUE(tmux.WaitText("That is all.")) << tmux.Screen();
  std::string raw = tmux.Run("capture-pane -p -e -J -t t -S -");
  size_t at = raw.find("42");
  ASSERT_NE(at, std::string::npos) << raw;
  size_t from = raw.rfind('\n', at);
  std::string line = raw.substr(from == std::string::npos ? 0 : from, raw.find('\n', at) - from);
  // Keywords, names and numbers in colours of their own, not one style for the block.
  EXPECT_GE(Colours(line).size(), 2u) << line;
  tmux.Keys("C-d");
  EXPECT_TRUE(tmux.WaitText("EXITED:0")) << tmux.Screen();
}

// What a call would change is shown before the user says yes; a flagged
// command approved once runs; every tool line ends with how the call went.
TEST(TerminalTest, ApprovalsShowPreviewsAndLinesTheirOutcome) {
  if (std::system("command -v tmux >/dev/null 2>&1") != 0) GTEST_SKIP() << "tmux not installed";
  ASSERT_TRUE(std::filesystem::exists(Binary())) << Binary();
  testing::TempDir home;
  home.Write("notes.txt", "keep\nold line\n");
  home.Write("junk.txt", "x");
  ts::FakeModelServer server;
  Script script(server);
  Tmux tmux;
  tmux.Run("new-session -d -s t -x 100 -y 50 " + ShellQuote(NavriCommand(home, server.BaseURL())));
  ASSERT_TRUE(tmux.WaitText("ctx: ")) << tmux.Screen();

  // An overwrite: the diff is on the screen before the answer.
  script.Add(Script::Call("write", R"({"path":"notes.txt","content":"keep\nnew line\n","overwrite":true})"));
  script.Add(Script::Text("Rewritten."));
  tmux.Type("rewrite notes");
  tmux.Keys("Enter");
  ASSERT_TRUE(tmux.WaitText("[y]es   [n]o  [a]llow all")) << tmux.Screen();
  std::string s = tmux.Screen();
  EXPECT_NE(s.find("    -old line\n    +new line"), std::string::npos) << s;
  EXPECT_EQ(home.Read("notes.txt"), "keep\nold line\n");
  tmux.Keys("y");
  ASSERT_TRUE(tmux.WaitText("Rewritten.")) << tmux.Screen();
  EXPECT_EQ(home.Read("notes.txt"), "keep\nnew line\n");
  EXPECT_NE(tmux.Screen().find("● write notes.txt  ✓ "), std::string::npos) << tmux.Screen();

  // A command the danger check flags: one yes, and it runs.
  script.Add(Script::Call("exec", R"({"command":"rm -f junk.txt"})"));
  script.Add(Script::Text("Removed."));
  tmux.Type("remove junk");
  tmux.Keys("Enter");
  ASSERT_TRUE(tmux.WaitText("    rm -f junk.txt")) << tmux.Screen();
  tmux.Keys("y");
  ASSERT_TRUE(tmux.WaitText("Removed.")) << tmux.Screen();
  EXPECT_FALSE(std::filesystem::exists(home.Path("junk.txt")));
  EXPECT_NE(tmux.Screen().find("● exec rm -f junk.txt  ✓ "), std::string::npos) << tmux.Screen();
  EXPECT_EQ(script.LastRequest().find("DANGEROUS"), std::string::npos) << script.LastRequest();

  // Declined, and failed.
  script.Add(ts::SSEReply({ts::chunk::ToolCall(0, "call_1", "write", R"({"path":"other.txt","content":"x"})"),
                           ts::chunk::ToolCall(1, "call_2", "read", R"({"path":"missing.txt"})"),
                           ts::chunk::Finish("tool_calls")}));
  script.Add(Script::Text("Done here."));
  tmux.Type("try more");
  tmux.Keys("Enter");
  ASSERT_TRUE(tmux.WaitText("new file other.txt: 1 bytes, 1 lines")) << tmux.Screen();
  tmux.Keys("n");
  ASSERT_TRUE(tmux.WaitText("Done here.")) << tmux.Screen();
  s = tmux.Screen();
  EXPECT_NE(s.find("● write other.txt  declined"), std::string::npos) << s;
  EXPECT_NE(s.find("● read missing.txt  ✗ "), std::string::npos) << s;
  EXPECT_FALSE(std::filesystem::exists(home.Path("other.txt")));
}

TEST(TerminalTest, TheLiveAreaShowsWhatIsGoingOn) {
  if (std::system("command -v tmux >/dev/null 2>&1") != 0) GTEST_SKIP() << "tmux not installed";
  testing::TempDir home;
  ts::FakeModelServer server;
  server.SetModels({"openai/gpt-oss-20b"});
  Script script(server);
  Tmux tmux;
  tmux.Run("new-session -d -s t -x 100 -y 40 " + ShellQuote(NavriCommand(home, server.BaseURL())));
  ASSERT_TRUE(tmux.WaitText("model: openai/gpt-oss-20b  ·  ctx: ")) << tmux.Screen();

  // After "y" the confirmed command runs with the spinner on, not a blank area.
  script.Add(Script::Call("exec", R"({"command":"sleep 3"})"));
  script.Add(Script::Text("Built."));
  tmux.Type("build it");
  tmux.Keys("Enter");
  ASSERT_TRUE(tmux.WaitText("[y]es")) << tmux.Screen();
  tmux.Keys("y");
  EXPECT_TRUE(tmux.WaitText(" exec sleep 3 1s")) << tmux.Screen();
  ASSERT_TRUE(tmux.WaitText("Built.")) << tmux.Screen();

  // A code block that takes a while: the spinner counts its lines.
  std::vector<ts::Piece> pieces = {{"data: " + ts::chunk::Content("~~~\nline 1\n\n") + "\n\n"}};
  for (int i = 2; i <= 6; ++i) {
    pieces.push_back({"data: " + ts::chunk::Content("line " + std::to_string(i) + "\n") + "\n\n", 300ms});
  }
  pieces.push_back({"data: " + ts::chunk::Content("~~~\n\nThat is all.") + "\n\n", 300ms});
  pieces.push_back({"data: " + ts::chunk::Finish("stop") + "\n\ndata: [DONE]\n\n"});
  script.Add(ts::StreamReply(pieces));
  tmux.Type("show code");
  tmux.Keys("Enter");
  // The block shows plain as it comes, fence and all, then rendered.
  EXPECT_TRUE(tmux.WaitText("  ~~~\n  line 1\n\n  line 2\n  line 3")) << tmux.Screen();
  ASSERT_TRUE(tmux.WaitText("That is all.")) << tmux.Screen();
  // The tilde fence was not cut at its blank line: one code block, intact.
  std::string s = tmux.Screen();
  EXPECT_NE(s.find("    line 1\n\n    line 2\n    line 3"), std::string::npos) << s;
  EXPECT_EQ(s.find("~~~"), std::string::npos) << s;

  // A paragraph that streams slowly shows word by word, never a bare
  // spinner; after Ctrl+C what arrived stays, as the conversation keeps it.
  script.Add(ts::StreamReply({{"data: " + ts::chunk::Content("Slowly, one") + "\n\n"},
                              {"data: " + ts::chunk::Content(" word, then") + "\n\n", 500ms},
                              {"data: " + ts::chunk::Content(" another") + "\n\n", 500ms},
                              {"data: " + ts::chunk::Content(" never") + "\n\n", 60s}}));
  script.Add(Script::Text("Next answer."));
  tmux.Type("speak slowly");
  tmux.Keys("Enter");
  // Not a complete block yet (no blank line after it): only the live area can show it.
  ASSERT_TRUE(tmux.WaitText("  Slowly, one word, then another\n")) << tmux.Screen();
  tmux.Keys("C-c");
  ASSERT_TRUE(tmux.WaitText("Slowly, one word, then another\n  (interrupted)")) << tmux.Screen();
  tmux.Type("go on");
  tmux.Keys("Enter");
  ASSERT_TRUE(tmux.WaitText("Next answer.")) << tmux.Screen();
  {
    Json sent = *ParseJSON(script.LastRequest());
    const Json& msgs = sent["messages"];
    ASSERT_GE(msgs.size(), 2u);
    EXPECT_EQ(GetString(msgs[msgs.size() - 2], "content"), "Slowly, one word, then another\n\n(interrupted by the user)");
  }

  // Ctrl+C at a prompt: the write never ran, and no line says it did.
  script.Add(Script::Call("write", R"({"path":"x.txt","content":"x"})"));
  script.Add(Script::Text("Something else."));
  tmux.Type("write x");
  tmux.Keys("Enter");
  ASSERT_TRUE(tmux.WaitText("[y]es")) << tmux.Screen();
  tmux.Keys("C-c");
  ASSERT_TRUE(tmux.WaitText("(interrupted)")) << tmux.Screen();
  tmux.Type("next");
  tmux.Keys("Enter");
  ASSERT_TRUE(tmux.WaitText("Something else.")) << tmux.Screen();
  EXPECT_EQ(tmux.Screen().find("● write x.txt"), std::string::npos) << tmux.Screen();
  EXPECT_FALSE(std::filesystem::exists(home.Path("x.txt")));

  tmux.Keys("C-d");
  EXPECT_TRUE(tmux.WaitText("EXITED:0")) << tmux.Screen();
}

TEST(TerminalTest, ASilentOrAbsentServer) {
  if (std::system("command -v tmux >/dev/null 2>&1") != 0) GTEST_SKIP() << "tmux not installed";
  testing::TempDir home;
  {
    // The model list never comes: typing a /model argument stays instant
    // (each key used to wait up to 3 s for it).
    ts::FakeModelServer server;
    ts::Reply silent;
    silent.HeadDelay = ts::kForever;
    server.Handle("GET", "/v1/models", [silent](const ts::RecordedRequest&) { return silent; });
    Tmux tmux;
    tmux.Run("new-session -d -s t -x 100 -y 30 " + ShellQuote(NavriCommand(home, server.BaseURL())));
    ASSERT_TRUE(tmux.WaitText("model: openai/gpt-oss-20b  ·  ctx: ")) << tmux.Screen();
    tmux.Type("/model qwen3");
    EXPECT_TRUE(tmux.WaitText("> /model qwen3", 5s)) << tmux.Screen();
    tmux.Keys("C-c");
    tmux.Keys("C-d");
    EXPECT_TRUE(tmux.WaitText("EXITED:0")) << tmux.Screen();
  }
  {
    // Nothing listens at the address: the new user learns where to point navri.
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    close(fd);
    std::string url = "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/v1";
    Tmux tmux;
    tmux.Run("new-session -d -s t -x 100 -y 30 " + ShellQuote(NavriCommand(home, url)));
    ASSERT_TRUE(tmux.WaitText("⚠ no model server answers at " + url)) << tmux.Screen();
    EXPECT_TRUE(tmux.WaitText("usual local ports: llama.cpp 8080 · Ollama 11434 · LM Studio 1234"));
    tmux.Type("hello");
    tmux.Keys("Enter");
    ASSERT_TRUE(tmux.WaitText("Couldn't connect to server")) << tmux.Screen();
    std::string s = tmux.Screen();
    EXPECT_EQ(Tmux::Count(s, "no model server answers at"), 1u) << s;  // after the error line only
    EXPECT_LT(s.find("error: provider chat"), s.find("no model server answers at")) << s;
    tmux.Keys("C-d");
    EXPECT_TRUE(tmux.WaitText("EXITED:0")) << tmux.Screen();
  }
}

// The pid of the program the pane's shell runs (navri).
pid_t NavriPid(Tmux& tmux) {
  std::string shell = std::string(text::TrimSpace(tmux.Run("display -p -t t '#{pane_pid}'")));
  std::ifstream in("/proc/" + shell + "/task/" + shell + "/children");
  pid_t pid = 0;
  in >> pid;
  return pid;
}

store::Conversation Saved(const testing::TempDir& home) {
  auto db = store::OpenSQLite(Context::Background(), {.path = home.Path(".navri/sessions.db")});
  EXPECT_TRUE(db) << db.error().Message();
  if (!db) return {};
  auto page = (*db)->List(Context::Background(), {.Project = "", .Limit = 1});
  EXPECT_TRUE(page && !page->Sessions.empty());
  if (!page || page->Sessions.empty()) return {};
  auto c = (*db)->Load(Context::Background(), page->Sessions.front().ID);
  EXPECT_TRUE(c) << c.error().Message();
  return c ? *c : store::Conversation{};
}

std::vector<std::string> Roles(const store::Conversation& c) {
  std::vector<std::string> out;
  for (const auto& m : c.Messages) out.push_back(m.Message.Role);
  return out;
}

// A conversation saved as it goes: quit and `navri -c` shows it and the next
// request carries it; /clear starts another; a kill -9 in the middle of an
// answer or of a tool call keeps every earlier turn.
TEST(TerminalTest, ConversationsAreSavedAndResumed) {
  if (std::system("command -v tmux >/dev/null 2>&1") != 0) GTEST_SKIP() << "tmux not installed";
  testing::TempDir home;
  ts::FakeModelServer server;
  Script script(server);
  Tmux tmux;
  auto start = [&](const std::string& extra) {
    tmux.Run("kill-session -t t 2>/dev/null; true");
    tmux.Run("new-session -d -s t -x 100 -y 50 " + ShellQuote(NavriCommand(home, server.BaseURL(), extra)));
    ASSERT_TRUE(tmux.WaitText("ctx: ")) << tmux.Screen();
  };

  start("");
  script.Add(Script::Text("# Plan\n\nFirst **answer** here."));
  tmux.Type("first question");
  tmux.Keys("Enter");
  ASSERT_TRUE(tmux.WaitText("First answer here.")) << tmux.Screen();
  tmux.Type("/exit");
  tmux.Keys("Enter");
  ASSERT_TRUE(tmux.WaitText("EXITED:0")) << tmux.Screen();

  start(" -c");
  ASSERT_TRUE(tmux.WaitText("continuing conversation first question (2 messages)")) << tmux.Screen();
  std::string s = tmux.Screen();
  EXPECT_NE(s.find(">  first question"), std::string::npos) << s;
  EXPECT_NE(s.find("First answer here."), std::string::npos) << s;
  EXPECT_EQ(s.find("**"), std::string::npos) << s;
  script.Add(Script::Text("Second answer."));
  tmux.Type("second question");
  tmux.Keys("Enter");
  ASSERT_TRUE(tmux.WaitText("Second answer.")) << tmux.Screen();
  EXPECT_NE(script.LastRequest().find("first question"), std::string::npos) << script.LastRequest();
  EXPECT_NE(script.LastRequest().find("First **answer** here."), std::string::npos) << script.LastRequest();
  tmux.Type("/sessions");
  tmux.Keys("Enter");
  ASSERT_TRUE(tmux.WaitText("first question  · just now · ")) << tmux.Screen();

  // kill -9 while an answer streams: the four earlier messages and the
  // request in flight are there, the half answer is not.
  script.Add(ts::StreamReply({{"data: " + ts::chunk::Content("Half an answer\n\n") + "\n\n"},
                              {"data: " + ts::chunk::Content("never\n\n") + "\n\n", 30s}}));
  tmux.Type("third question");
  tmux.Keys("Enter");
  ASSERT_TRUE(tmux.WaitText("Half an answer")) << tmux.Screen();
  pid_t pid = NavriPid(tmux);
  ASSERT_GT(pid, 0);
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  ASSERT_TRUE(tmux.WaitText("EXITED:137")) << tmux.Screen();
  store::Conversation c = Saved(home);
  EXPECT_EQ(Roles(c), (std::vector<std::string>{"user", "assistant", "user", "assistant", "user"}));
  EXPECT_EQ(c.Messages.back().Message.Content, "third question");

  // kill -9 while a tool runs: the call is saved, its result never came.
  start(" -c");
  script.Add(Script::Call("exec", R"({"command":"sleep 30"})"));
  tmux.Type("run it");
  tmux.Keys("Enter");
  ASSERT_TRUE(tmux.WaitText("[y]es")) << tmux.Screen();
  tmux.Keys("y");
  ASSERT_TRUE(tmux.WaitText("sleep 30")) << tmux.Screen();
  std::this_thread::sleep_for(300ms);
  pid = NavriPid(tmux);
  ASSERT_GT(pid, 0);
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  ASSERT_TRUE(tmux.WaitText("EXITED:137")) << tmux.Screen();
  c = Saved(home);
  std::vector<std::string> contents;
  for (const auto& m : c.Messages) contents.push_back(m.Message.Content);
  ASSERT_GE(c.Messages.size(), 7u);
  EXPECT_EQ(std::vector<std::string>(contents.begin(), contents.begin() + 5),
            (std::vector<std::string>{"first question", "# Plan\n\nFirst **answer** here.", "second question",
                                      "Second answer.", "third question"}));
  EXPECT_EQ(contents[contents.size() - 2], "run it") << text::Join(contents, " | ");
  EXPECT_EQ(c.Messages.back().Message.Role, "assistant");
  ASSERT_EQ(c.Messages.back().Message.ToolCalls.size(), 1u);
  EXPECT_EQ(c.Messages.back().Message.ToolCalls[0].Name, "exec");

  // The resumed conversation shows its tool calls, as the chat did.
  start(" -c");
  ASSERT_TRUE(tmux.WaitText("run it")) << tmux.Screen();
  EXPECT_NE(tmux.Screen().find("● exec sleep 30"), std::string::npos) << tmux.Screen();

  // /clear starts a new conversation; the old one stays, and it says so.
  tmux.Type("/clear");
  tmux.Keys("Enter");
  ASSERT_TRUE(tmux.WaitText("new conversation; the last one is kept (/sessions)")) << tmux.Screen();
  script.Add(Script::Text("Fresh."));
  tmux.Type("new topic");
  tmux.Keys("Enter");
  ASSERT_TRUE(tmux.WaitText("Fresh.")) << tmux.Screen();
  EXPECT_EQ(script.LastRequest().find("first question"), std::string::npos);
  tmux.Type("/sessions");
  tmux.Keys("Enter");
  ASSERT_TRUE(tmux.WaitText("new topic  · just now")) << tmux.Screen();
  EXPECT_NE(tmux.Screen().find("first question  · "), std::string::npos);
}

}  // namespace
}  // namespace navri::tui

namespace navri::tui {
namespace {

// A model chosen in the pick list is the project's: the next start of the
// chat and navri run use it without asking.
TEST(TerminalTest, AChosenModelIsRememberedForTheProject) {
  if (std::system("command -v tmux >/dev/null 2>&1") != 0) GTEST_SKIP() << "tmux not installed";
  testing::TempDir home;
  ts::FakeModelServer server;
  server.SetModels({"alpha-1", "beta-2"});
  Script script(server);
  Tmux tmux;
  auto start = [&] {
    tmux.Run("kill-session -t t 2>/dev/null; true");
    tmux.Run("new-session -d -s t -x 100 -y 40 " + ShellQuote(NavriCommand(home, server.BaseURL())));
  };
  start();
  ASSERT_TRUE(tmux.WaitText("Select available model")) << tmux.Screen();
  tmux.Keys("Down");
  tmux.Keys("Enter");
  ASSERT_TRUE(tmux.WaitText("model: beta-2  ·  ctx:")) << tmux.Screen();
  tmux.Keys("C-d");
  ASSERT_TRUE(tmux.WaitText("EXITED:0")) << tmux.Screen();

  start();
  ASSERT_TRUE(tmux.WaitText("model: beta-2  ·  ctx:")) << tmux.Screen();
  script.Add(Script::Text("Hello."));
  tmux.Type("hi");
  tmux.Keys("Enter");
  ASSERT_TRUE(tmux.WaitText("Hello.")) << tmux.Screen();
  EXPECT_EQ(tmux.Screen().find("Select available model"), std::string::npos) << tmux.Screen();
  EXPECT_EQ(GetString(*ParseJSON(script.LastRequest()), "model"), "beta-2");
  tmux.Keys("C-d");
  ASSERT_TRUE(tmux.WaitText("EXITED:0")) << tmux.Screen();

  // navri run in the same folder asks for the same model.
  script.Add(Script::Text("From run."));
  std::string cmd = "cd " + ShellQuote(home.path()) + " && HOME=" + ShellQuote(home.path()) + " " +
                    ShellQuote(Binary()) + " run --llm-base-url " + server.BaseURL() + " hello >/dev/null 2>&1";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  EXPECT_EQ(GetString(*ParseJSON(script.LastRequest()), "model"), "beta-2");
}

// After each answer its tokens, with those the server took from its cache
// where it says so; /usage adds up the conversation.
TEST(TerminalTest, UsagePerTurnAndForTheConversation) {
  if (std::system("command -v tmux >/dev/null 2>&1") != 0) GTEST_SKIP() << "tmux not installed";
  testing::TempDir home;
  ts::FakeModelServer server;
  Script script(server);
  Tmux tmux;
  tmux.Run("new-session -d -s t -x 120 -y 40 " + ShellQuote(NavriCommand(home, server.BaseURL())));
  ASSERT_TRUE(tmux.WaitText("ctx: ")) << tmux.Screen();
  script.Add(ts::SSEReply({ts::chunk::Content("Cached."), ts::chunk::Finish("stop"),
                           R"({"choices":[],"usage":{"prompt_tokens":1200,"completion_tokens":30,)"
                           R"("total_tokens":1230,"prompt_tokens_details":{"cached_tokens":1000}}})"}));
  tmux.Type("one");
  tmux.Keys("Enter");
  ASSERT_TRUE(tmux.WaitText("tokens: prompt 1200 (1000 from the server's cache) · completion 30")) << tmux.Screen();
  script.Add(ts::SSEReply({ts::chunk::Content("Plain."), ts::chunk::Finish("stop"), ts::chunk::Usage(1300, 20, 1320)}));
  tmux.Type("two");
  tmux.Keys("Enter");
  ASSERT_TRUE(tmux.WaitText("tokens: prompt 1300 · completion 20")) << tmux.Screen();
  tmux.Type("/usage");
  tmux.Keys("Enter");
  ASSERT_TRUE(tmux.WaitText("this conversation: prompt 2500 (1000 from the server's cache) · completion 50 · total 2550"))
      << tmux.Screen();
  tmux.Keys("C-d");
  EXPECT_TRUE(tmux.WaitText("EXITED:0")) << tmux.Screen();
}

}  // namespace
}  // namespace navri::tui
