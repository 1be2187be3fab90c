// The program itself in a real terminal: tmux runs navri against the fake
// model server, keys go in with send-keys and the screen comes back with
// capture-pane.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "base/text.h"
#include "mcp/test_util.h"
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
  std::string cmd = "cd " + ShellQuote(home.path()) + " && HOME=" + ShellQuote(home.path()) +
                    " TMPDIR=" + ShellQuote(home.path()) + " " + ShellQuote(Binary()) +
                    " --lang en --max-iterations 2 --llm-base-url " + server.BaseURL() +
                    "; echo EXITED:$?; stty -a | grep -o -- ' -\\?icanon'; sleep 60";
  tmux.Run("new-session -d -s t -x 100 -y 50 " + ShellQuote(cmd));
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
  EXPECT_EQ(tmux.Count(s, "error:"), 1u) << s;  // only the iteration limit's

  // Slash commands. A name alone: the first Enter takes it from the list.
  tmux.Type("/model qwen3");
  tmux.Keys("Enter");
  ASSERT_TRUE(tmux.WaitText("model: openai/gpt-oss-20b -> qwen3-8b  (profile: qwen3)")) << tmux.Screen();
  ASSERT_TRUE(tmux.WaitText("model: qwen3-8b  ·  ctx:")) << tmux.Screen();
  tmux.Type("/models");
  tmux.Keys("Enter");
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
  ASSERT_TRUE(tmux.WaitText("  ─────────── history cleared ────────────\n")) << tmux.Screen();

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

}  // namespace
}  // namespace navri::tui
