// `navri run` as a script runs it: the real program as a child process, the
// fake model server behind it.

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/json.h"
#include "base/sandbox.h"
#include "base/subprocess.h"
#include "base/text.h"
#include "locale/locale.h"
#include "mcp/test_util.h"
#include "navri/build_info.h"
#include "prompt/prompt.h"
#include "support/fake_model_server.h"
#include "support/temp_dir.h"

namespace navri::cmd {
namespace {

using namespace std::chrono_literals;
using testsupport::FakeModelServer;
using testsupport::RecordedRequest;
using testsupport::Reply;
namespace chunk = testsupport::chunk;

bool Streamed(const RecordedRequest& r) {
  Json j = r.JSON();
  return j.is_object() && j.value("stream", false);
}

// The requests after a tool ran carry its result.
bool HasToolResult(const RecordedRequest& r) { return r.Body.find("\"role\":\"tool\"") != std::string::npos; }

Reply Answer(std::string text) {
  return testsupport::SSEReply({chunk::Content(text), chunk::Finish("stop"), chunk::Usage(10, 3, 13)});
}

Reply CallTool(std::string name, std::string args) {
  return testsupport::SSEReply(
      {chunk::ToolCall(0, "c1", name, args), chunk::Finish("tool_calls"), chunk::Usage(7, 2, 9)});
}

// The router's classification for a blocking call; streamed calls go to streamed.
void Serve(FakeModelServer& server, std::function<Reply(const RecordedRequest&)> streamed) {
  server.Handle("POST", "/v1/chat/completions", [streamed = std::move(streamed)](const RecordedRequest& r) {
    if (!Streamed(r)) return testsupport::JSONReply(testsupport::ChatCompletionBody(R"({"complexity":"simple"})"));
    return streamed(r);
  });
}

// Calls one tool, then answers with "echo: <the tool's result>" cut short.
void ServeOneToolCall(FakeModelServer& server, std::string name, std::string args) {
  Serve(server, [name, args](const RecordedRequest& r) {
    if (!HasToolResult(r)) return CallTool(name, args);
    Json body = r.JSON();
    std::string result = body["messages"].back().value("content", "");
    return Answer("echo: " + result.substr(0, 40));
  });
}

class RunTest : public ::testing::Test {
 protected:
  static std::string Binary() {
    if (const char* dir = std::getenv("NAVRI_BINARY_DIR")) return std::string(dir) + "/navri";
    return (std::filesystem::read_symlink("/proc/self/exe").parent_path().parent_path() / "navri").string();
  }

  process::Options Command(std::vector<std::string> args) const {
    process::Options o;
    o.argv = {Binary(), "run", "--llm-base-url", server_.BaseURL()};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    o.dir = project_.path();
    // The working context in the system text: the last user message is the task itself.
    o.env = std::vector<std::string>{"HOME=" + home_.path(), "PATH=/usr/bin:/bin", "PROMPT_LAYOUT=system"};
    o.timeout = 60s;
    return o;
  }

  process::Output Run(std::vector<std::string> args, std::optional<std::string> input = std::nullopt) const {
    process::Options o = Command(std::move(args));
    o.stdin_data = std::move(input);
    auto r = process::Run(Context::Background(), o);
    EXPECT_TRUE(r) << (r ? "" : r.error().Message());
    return r ? *r : process::Output{};
  }

  // The streamed requests the server saw (the router's call left out).
  std::vector<RecordedRequest> ChatRequests() const {
    std::vector<RecordedRequest> out;
    for (auto& r : server_.Requests()) {
      if (Streamed(r)) out.push_back(r);
    }
    return out;
  }

  FakeModelServer server_;
  testing::TempDir home_, project_;
};

TEST_F(RunTest, TheAnswerAloneOnStandardOutputWithPipedInput) {
  Serve(server_, [](const RecordedRequest& r) { return Answer("echo: " + r.LastUserMessage()); });
  struct Case {
    std::vector<std::string> args;
    std::optional<std::string> input;
    std::string task;
  };
  const Case cases[] = {
      {{"what is it"}, std::nullopt, "what is it"},
      {{"review", "this"}, "diff --git a/x b/x\n", "review this\n\ndiff --git a/x b/x\n"},
      {{"-"}, "task from a pipe", "task from a pipe"},
      {{}, "task from a pipe", "task from a pipe"},
      {{"only the words"}, "", "only the words"},
  };
  for (const auto& c : cases) {
    process::Output out = Run(c.args, c.input);
    std::string what = text::Join(c.args, " ");
    EXPECT_EQ(out.exit_code, 0) << what << ": " << out.err;
    EXPECT_EQ(out.out, "echo: " + c.task + (c.task.ends_with('\n') ? "" : "\n")) << what;
    EXPECT_EQ(out.err, "") << what;
    EXPECT_EQ(ChatRequests().back().LastUserMessage(), c.task) << what;
  }
}

// A run's conversation is saved as it goes; --continue and --resume carry it on.
TEST_F(RunTest, ContinueAndResumeCarryTheSavedConversation) {
  Serve(server_, [](const RecordedRequest& r) { return Answer("echo: " + r.LastUserMessage()); });
  process::Output first = Run({"--output", "json", "first task"});
  ASSERT_EQ(first.exit_code, 0) << first.err;
  auto j = ParseJSON(first.out);
  ASSERT_TRUE(j) << first.out;
  const std::string id = (*j)["session_id"].get<std::string>();
  EXPECT_EQ((*j)["version"], build::kVersion);
  struct Case {
    std::vector<std::string> args;
    std::string earlier;  // an answer the request must carry
  };
  const Case cases[] = {
      {{"--continue", "second"}, "echo: first task"},
      {{"--resume", id.substr(0, 8), "third"}, "echo: second"},
  };
  for (const auto& c : cases) {
    process::Output out = Run(c.args);
    EXPECT_EQ(out.exit_code, 0) << c.args[0] << ": " << out.err;
    std::string body = ChatRequests().back().Body;
    EXPECT_NE(body.find("first task"), std::string::npos) << c.args[0] << ": " << body;
    EXPECT_NE(body.find(c.earlier), std::string::npos) << c.args[0] << ": " << body;
  }
  process::Output unknown = Run({"--resume", "ffffffff", "x"});
  EXPECT_EQ(unknown.exit_code, 1) << unknown.err;
  EXPECT_TRUE(unknown.err.starts_with("navri: ")) << unknown.err;
}

TEST_F(RunTest, JsonHoldsTheWholeRun) {
  project_.Write("big.txt", std::string(10000, 'x'));
  ServeOneToolCall(server_, "read", R"({"path":"big.txt"})");
  process::Output out = Run({"--output", "json", "read it"});
  ASSERT_EQ(out.exit_code, 0) << out.err;
  auto j = ParseJSON(out.out);
  ASSERT_TRUE(j) << out.out;
  EXPECT_TRUE((*j)["answer"].get<std::string>().starts_with("echo: ")) << out.out;
  EXPECT_EQ((*j)["status"], 0);
  EXPECT_FALSE((*j)["session_id"].get<std::string>().empty());
  ASSERT_EQ((*j)["tool_calls"].size(), 1u) << out.out;
  const Json& call = (*j)["tool_calls"][0];
  EXPECT_EQ(call["name"], "read");
  EXPECT_EQ(call["arguments"]["path"], "big.txt");
  EXPECT_EQ(call["status"], "ok");
  EXPECT_EQ(call["truncated"], true);
  EXPECT_LE(call["result"].get<std::string>().size(), 4096u);
  EXPECT_GE(call["duration_ms"].get<int64_t>(), 0);
  EXPECT_EQ((*j)["usage"]["total_tokens"], 9 + 13);
  EXPECT_GE((*j)["elapsed_ms"].get<int64_t>(), 0);
  // Progress, plain without a terminal: one line for the call.
  EXPECT_TRUE(out.err.starts_with("tool: read big.txt (")) << out.err;
  EXPECT_EQ(std::count(out.err.begin(), out.err.end(), '\n'), 1) << out.err;
}

TEST_F(RunTest, JsonlStreamsOneEventPerLine) {
  ServeOneToolCall(server_, "list", R"({"path":"."})");
  process::Output out = Run({"--output", "jsonl", "--quiet", "list"});
  ASSERT_EQ(out.exit_code, 0) << out.err;
  EXPECT_EQ(out.err, "");  // --quiet
  std::vector<std::string> types;
  std::string text;
  for (std::string_view line : text::Split(text::TrimSpace(out.out), "\n")) {
    auto ev = ParseJSON(line);
    ASSERT_TRUE(ev) << line;
    std::string type = (*ev)["type"];
    if (types.empty() || types.back() != type) types.push_back(type);
    if (type == "start") {
      EXPECT_EQ((*ev)["task"], "list");
    }
    if (type == "tool_call") {
      EXPECT_EQ((*ev)["name"], "list");
      EXPECT_EQ((*ev)["arguments"]["path"], ".");
      EXPECT_EQ((*ev)["label"], "list .");
    }
    if (type == "tool_result") {
      EXPECT_EQ((*ev)["status"], "ok") << line;
    }
    if (type == "text") text += (*ev)["text"].get<std::string>();
    if (type == "answer") {
      EXPECT_EQ((*ev)["text"], text);
    }
    if (type == "end") {
      EXPECT_EQ((*ev)["status"], 0);
      EXPECT_EQ((*ev)["usage"]["prompt_tokens"], 17);
    }
  }
  EXPECT_EQ(types, (std::vector<std::string>{"start", "tool_call", "tool_result", "text", "answer", "end"}));
}

// The figures of the whole run, with the prompt tokens the server served
// from its cache where it reports them (OpenAI's usage details, llama.cpp's
// timings), in the JSON report and in the end event alike.
TEST_F(RunTest, UsageCarriesCachedTokensWhereTheServerReportsThem) {
  struct Case {
    std::string name;
    std::string usage_chunk;
    std::optional<int64_t> cached;
  };
  const Case cases[] = {
      {"openai details",
       R"({"choices":[],"usage":{"prompt_tokens":100,"completion_tokens":5,"total_tokens":105,)"
       R"("prompt_tokens_details":{"cached_tokens":80}}})",
       80},
      {"llama.cpp timings", R"({"choices":[],"timings":{"cache_n":90,"prompt_n":10,"predicted_n":5}})", 90},
      {"not reported", chunk::Usage(100, 5, 105), std::nullopt},
  };
  for (const auto& c : cases) {
    Serve(server_, [&c](const RecordedRequest&) {
      return testsupport::SSEReply({chunk::Content("ok"), chunk::Finish("stop"), c.usage_chunk});
    });
    for (const char* output : {"json", "jsonl"}) {
      process::Output out = Run({"--output", output, "--quiet", "--session-store", "none", "hi"});
      ASSERT_EQ(out.exit_code, 0) << c.name << ": " << out.err;
      std::string last(text::TrimSpace(out.out));
      last = last.substr(last.rfind('\n') + 1);
      auto j = ParseJSON(last);
      ASSERT_TRUE(j) << last;
      const Json& usage = (*j)["usage"];
      EXPECT_EQ(usage["prompt_tokens"], 100) << c.name << " " << output;
      EXPECT_EQ(usage["completion_tokens"], 5) << c.name << " " << output;
      EXPECT_EQ(usage.contains("cached_tokens"), c.cached.has_value()) << c.name << " " << output << ": " << usage;
      if (c.cached) {
        EXPECT_EQ(usage["cached_tokens"], *c.cached) << c.name << " " << output;
      }
    }
  }
}

// A server that lists its models must have the one asked for: the run fails
// before the task, naming the models it has.
TEST_F(RunTest, AModelTheServerDoesNotHaveFailsTheRun) {
  server_.SetModels({"qwen3-8b", "gemma-2"});
  Serve(server_, [](const RecordedRequest&) { return Answer("ok"); });
  process::Output missing = Run({"--session-store", "none", "hi"});
  EXPECT_EQ(missing.exit_code, 1) << missing.err;
  EXPECT_EQ(missing.out, "");
  EXPECT_TRUE(missing.err.starts_with(
      "navri: model \"openai/gpt-oss-20b\" is not on the model server; it has: qwen3-8b, gemma-2\n  "))
      << missing.err;
  EXPECT_NE(missing.err.find("--llm-model"), std::string::npos) << missing.err;
  EXPECT_TRUE(ChatRequests().empty());

  process::Output found = Run({"--session-store", "none", "--llm-model", "QWEN3-8B", "hi"});
  EXPECT_EQ(found.exit_code, 0) << found.err;
  EXPECT_EQ(found.out, "ok\n");
}

// What would ask in the chat runs as far as --approve allows; the model hears of a refusal.
TEST_F(RunTest, ApproveDecidesWhatRuns) {
  struct Case {
    std::string approve, tool, args, made;  // made: the file the call creates
    bool runs;
  };
  const Case cases[] = {
      {"none", "write", R"({"path":"w.txt","content":"hi"})", "w.txt", false},
      {"none", "exec", R"({"command":"touch x.txt"})", "x.txt", false},
      {"edits", "write", R"({"path":"w.txt","content":"hi"})", "w.txt", true},
      {"edits", "exec", R"({"command":"touch x.txt"})", "x.txt", false},
      {"all", "write", R"({"path":"w.txt","content":"hi"})", "w.txt", true},
      {"all", "exec", R"({"command":"touch x.txt"})", "x.txt", true},
      // Commands that change nothing never ask, as in the chat.
      {"none", "exec", R"({"command":"ls"})", "", true},
  };
  for (const auto& c : cases) {
    std::string what = c.approve + " " + c.tool + " " + c.args;
    if (!c.made.empty()) std::filesystem::remove(project_.path() + "/" + c.made);
    ServeOneToolCall(server_, c.tool, c.args);
    process::Output out = Run({"--approve", c.approve, "--output", "json", "do it"});
    ASSERT_EQ(out.exit_code, 0) << what << ": " << out.err;
    auto j = ParseJSON(out.out);
    ASSERT_TRUE(j) << what << ": " << out.out;
    EXPECT_EQ((*j)["tool_calls"][0]["status"], c.runs ? "ok" : "blocked") << what;
    if (!c.made.empty()) {
      EXPECT_EQ(std::filesystem::exists(project_.path() + "/" + c.made), c.runs) << what;
    }
    std::string told = ChatRequests().back().Body;
    EXPECT_EQ(told.find("refused: ") != std::string::npos, !c.runs) << what;
    EXPECT_EQ(out.err.find("(blocked: ") != std::string::npos, !c.runs) << what << ": " << out.err;
  }
}

// The one "navri:" line of a failed run, which only hint lines (indented) may follow.
std::string ErrorLines(const std::string& err) {
  std::string lines;
  bool after = false;
  for (std::string_view line : text::Split(err, "\n")) {
    if (line.starts_with("navri: ")) {
      lines += std::string(line) + "\n";
      after = true;
    } else if (after && !line.empty() && !line.starts_with("  ")) {
      return "(not last) " + lines;
    }
  }
  return lines;
}

// Failures: status 1 for the agent or the model, 2 for bad usage; one "navri:" line and nothing on stdout.
TEST_F(RunTest, FailuresEndWithOneErrorLineAndTheirStatus) {
  Serve(server_, [](const RecordedRequest& r) {
    if (r.LastUserMessage() == "stall") {
      Reply stall = testsupport::SSEReply({chunk::Reasoning("thinking")}, false);
      stall.End = testsupport::Ending::kStall;
      return stall;
    }
    return CallTool("list", R"({"path":"."})");  // never answers
  });
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string error;
  };
  const Case cases[] = {
      {{"--max-iterations", "2", "--quiet", "loop"}, 1, "navri: agent loop exceeded 2 iterations\n"},
      {{"--timeout", "300ms", "stall"}, 1, "navri: run timed out after 300ms\n"},
      {{"--approve", "some", "x"}, 2, "navri: --approve: expected none, edits or all, got \"some\"\n"},
      {{"--output", "yaml", "x"}, 2, "navri: --output: expected text, json or jsonl, got \"yaml\"\n"},
      {{"--timeout", "soon", "x"}, 2, "navri: --timeout: "},
      {{"--no-such-option", "x"}, 2, "navri: the following argument was not expected: --no-such-option\n"},
      {{"--context-size", "5", "x"}, 2, "navri: --context-size: 5 is out of range (0, or 1024 to 10000000)\n"},
      {{}, 2, "navri: the task is empty\n"},
  };
  for (const auto& c : cases) {
    process::Output out = Run(c.args);
    std::string what = text::Join(c.args, " ");
    EXPECT_EQ(out.exit_code, c.status) << what << ": " << out.err;
    EXPECT_EQ(out.out, "") << what;
    std::string errors = ErrorLines(out.err);
    EXPECT_TRUE(errors.starts_with(c.error)) << what << ": " << out.err;
    EXPECT_EQ(std::count(errors.begin(), errors.end(), '\n'), 1) << what << ": " << out.err;
  }
}

TEST_F(RunTest, AModelServerThatIsNotThereFailsTheRun) {
  process::Options o = Command({"hello"});
  o.argv[3] = "http://127.0.0.1:1/v1";
  auto out = process::Run(Context::Background(), o);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->exit_code, 1) << out->err;
  EXPECT_EQ(out->out, "");
  std::string errors = ErrorLines(out->err);
  EXPECT_TRUE(errors.starts_with("navri: provider chat: ")) << out->err;
  EXPECT_EQ(std::count(errors.begin(), errors.end(), '\n'), 1) << out->err;
  // The chat's hint, once: where navri looked and how to point it elsewhere.
  EXPECT_NE(out->err.find("  " + locale::Format(locale::Russian.NoServer, {"http://127.0.0.1:1/v1"}) + "\n"),
            std::string::npos)
      << out->err;
  EXPECT_EQ(out->err.find("level="), std::string::npos) << out->err;
}

bool Alive(pid_t pid) { return ::kill(pid, 0) == 0 || errno != ESRCH; }

// SIGINT cancels the run: status 130, the shell command it started is gone.
TEST_F(RunTest, InterruptEndsTheRunAndItsChildren) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    int sig = SIGINT;
    int status = 130;
  };
  const Case cases[] = {
      {"while the model stalls", {"stall"}},
      {"while a command runs", {"--approve", "all", "sleep"}},
      {"hang-up while a command runs", {"--approve", "all", "sleep"}, SIGHUP, 128 + SIGHUP},
      {"SIGUSR1 while a command runs", {"--approve", "all", "sleep"}, SIGUSR1, 128 + SIGUSR1},
  };
  const std::string pid_file = project_.path() + "/sleep.pid";
  Serve(server_, [](const RecordedRequest& r) {
    // The redirection counts as dangerous: the model confirms it.
    if (r.LastUserMessage() == "sleep") {
      return CallTool("exec", R"({"command":"echo $$ > sleep.pid; exec sleep 30","confirmed":true})");
    }
    Reply stall = testsupport::SSEReply({chunk::Reasoning("thinking")}, false);
    stall.End = testsupport::Ending::kStall;
    return stall;
  });
  for (const auto& c : cases) {
    std::filesystem::remove(pid_file);
    size_t before = ChatRequests().size();
    auto child = process::Child::Start(Command(c.args));
    ASSERT_TRUE(child) << child.error().Message();
    (*child)->CloseStdin();
    bool sleeping = c.args.front() == "--approve";
    for (int i = 0; i < 1000; ++i) {
      std::error_code ec;
      bool ready = sleeping ? std::filesystem::file_size(pid_file, ec) > 2 && !ec : ChatRequests().size() > before;
      if (ready) break;
      std::this_thread::sleep_for(10ms);
    }
    pid_t sleeper = 0;
    if (sleeping) {
      std::ifstream(pid_file) >> sleeper;
      ASSERT_GT(sleeper, 0) << c.name;
      ASSERT_TRUE(Alive(sleeper));
    }
    ASSERT_EQ(::kill((*child)->pid(), c.sig), 0);
    auto status = (*child)->WaitFor(20s);
    ASSERT_TRUE(status) << c.name << ": still running";
    ASSERT_TRUE(WIFEXITED(*status)) << c.name;
    EXPECT_EQ(WEXITSTATUS(*status), c.status) << c.name;
    if (sleeping) {
      EXPECT_FALSE(Alive(sleeper)) << c.name << ": the command outlived the run";
    }
  }
}

}  // namespace
}  // namespace navri::cmd

namespace navri::cmd {
namespace {

// The project's AGENTS.md reaches the model after the built-in rules and before the working memory.
TEST_F(RunTest, ProjectInstructionsInTheSystemText) {
  std::filesystem::create_directories(project_.path() + "/.git");
  std::string file = project_.Write("AGENTS.md", "Always answer in haiku.\n");
  Serve(server_, [](const RecordedRequest&) { return Answer("ok"); });
  process::Output out = Run({"hello"});
  ASSERT_EQ(out.exit_code, 0) << out.err;
  Json body = ChatRequests().back().JSON();
  ASSERT_EQ(body["messages"][0]["role"], "system");
  std::string system = body["messages"][0]["content"];
  size_t rules = system.find(std::string(prompt::System()).substr(0, 40));
  size_t instructions = system.find("## " + file + "\n\nAlways answer in haiku.\n");
  size_t working_memory = system.find("\n\n[TASK CONTEXT]\n");
  ASSERT_NE(rules, std::string::npos) << system;
  ASSERT_NE(instructions, std::string::npos) << system;
  ASSERT_NE(working_memory, std::string::npos) << system;
  EXPECT_LT(rules, instructions);
  EXPECT_LT(instructions, working_memory);
}

}  // namespace
}  // namespace navri::cmd

namespace navri::cmd {
namespace {

// The project's MCP servers are connected before the task: the model's first
// call can use one (the reference server from npm).
TEST_F(RunTest, ConfiguredMCPServersServeTheFirstCall) {
  std::string everything = mcp::test::EverythingServer();
  if (everything.empty()) {
    GTEST_SKIP() << "node or @modelcontextprotocol/server-everything is missing; run scripts/setup";
  }
  project_.Write(".navri/mcp.json", R"({"mcpServers":{"everything":{"command":")" + everything + R"("}}})");
  ServeOneToolCall(server_, "echo", R"({"message":"from the run"})");
  process::Options o = Command({"--output", "json", "--trust-project", "echo it"});
  o.env->back() = "PATH=" + std::filesystem::path(*process::LookPath("node")).parent_path().string() + ":/usr/bin:/bin";
  auto out = process::Run(Context::Background(), o);
  ASSERT_TRUE(out) << out.error().Message();
  ASSERT_EQ(out->exit_code, 0) << out->err;
  auto j = ParseJSON(out->out);
  ASSERT_TRUE(j) << out->out;
  const Json& call = (*j)["tool_calls"][0];
  EXPECT_EQ(call["name"], "echo");
  EXPECT_EQ(call["status"], "ok") << out->out;
  EXPECT_NE(call["result"].get<std::string>().find("from the run"), std::string::npos) << out->out;
}

}  // namespace
}  // namespace navri::cmd

namespace navri::cmd {
namespace {

TEST_F(RunTest, HelpShowsItsOwnUsage) {
  process::Output out = Run({"--help", "--lang", "en"});
  EXPECT_EQ(out.exit_code, 0);
  EXPECT_EQ(out.err, "");
  EXPECT_NE(out.out.find("Usage:  navri run [options] [task | -]\n"), std::string::npos) << out.out;
  EXPECT_NE(out.out.find("--approve none|edits|all"), std::string::npos) << out.out;
  EXPECT_TRUE(server_.Requests().empty());
}

}  // namespace
}  // namespace navri::cmd

namespace navri::cmd {
namespace {

Reply Events(std::vector<std::string> payloads) {
  Reply r = testsupport::SSEReply(std::move(payloads), false);
  r.Headers = {{"Content-Type", "text/event-stream"}};
  return r;
}

// A model server that cuts its answer, sends one we cannot decode or fails
// with control characters: the run fails with one error line a terminal
// shows as it is written.
TEST_F(RunTest, ABrokenAnswerFailsTheRun) {
  struct Case {
    std::string name;
    Reply reply;
    std::string error;  // the start of the error line
  };
  Reply cut = Events({chunk::Content("Hel")});
  cut.End = testsupport::Ending::kDrop;  // Content-Length promises more
  Reply closed = Events({chunk::Content("Hel")});
  closed.CloseDelimited = true;  // the close looks like the end
  Reply gzip = Events({});
  gzip.Headers.emplace_back("Content-Encoding", "gzip");
  gzip.Body = {{std::string("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03\xf3\x48\xcd\x01\x00", 15)}};
  const Case cases[] = {
      {"cut", cut, "navri: provider chat: "},
      {"closed", closed, "navri: provider chat: read sse stream: the stream ended before the answer was complete"},
      {"gzip", gzip, "navri: provider chat: "},
      {"control characters", testsupport::TextReply("bad\x1b[2J\x07\rerror: forged", 500),
       "navri: provider chat: "},
  };
  for (const auto& c : cases) {
    Serve(server_, [&](const RecordedRequest&) { return c.reply; });
    process::Output out = Run({"hi"});
    EXPECT_EQ(out.exit_code, 1) << c.name << ": " << out.err;
    EXPECT_EQ(out.out, "") << c.name;
    std::string errors = ErrorLines(out.err);
    EXPECT_TRUE(errors.starts_with(c.error)) << c.name << ": " << out.err;
    EXPECT_EQ(std::count(errors.begin(), errors.end(), '\n'), 1) << c.name << ": " << out.err;
    EXPECT_EQ(out.err.find_first_of("\x1b\x07\r"), std::string::npos) << c.name << ": " << out.err;
  }
}

struct Measured {
  int exit_code = -1;
  std::string err;
  long peak_kib = 0;
};

// Runs a program to its end with standard error in a file, and its peak
// resident memory from the kernel's accounting.
Measured RunMeasured(const process::Options& o, const std::string& err_file) {
  std::vector<char*> argv, envp;
  for (const auto& a : o.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  for (const auto& e : *o.env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  pid_t pid = ::fork();
  if (pid == 0) {
    int err = ::open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, 0);
    ::dup2(null, 1);
    ::dup2(err, 2);
    if (::chdir(o.dir.c_str()) != 0) ::_exit(126);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  Measured m;
  int status = 0;
  rusage usage{};
  if (pid < 0 || ::wait4(pid, &status, 0, &usage) != pid) return m;
  m.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  m.peak_kib = usage.ru_maxrss;
  std::ifstream in(err_file);
  m.err.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return m;
}

// 300 MB of tool call arguments, or of text held back as a possible tool
// call: the run stops at the answer cap with a clear error, holding little.
TEST_F(RunTest, AFloodStopsAtTheAnswerCap) {
  const std::string kilo(60000, 'a');
  auto flood = [&](std::string first, std::string piece) {
    Reply r = Events({first});
    r.Body.push_back({"data: " + piece + "\n\n", Duration::zero(), 5000});
    return r;
  };
  struct Case {
    std::string name;
    Reply reply;
    std::string error;
  };
  const Case cases[] = {
      {"arguments", flood(chunk::ToolCall(0, "c1", "exec", R"({"command":")"), chunk::ToolCall(0, "", "", kilo)),
       "navri: provider chat: read sse stream: model answer stopped at 8 MiB of tool call arguments; the rest was not "
       "read\n"},
      {"held text",
       flood(chunk::Content(R"(<tool_call>{"name": "exec", "arguments": {"command": ")"), chunk::Content(kilo)),
       "navri: provider chat: read sse stream: model answer stopped at 8 MiB of text; the rest was not read\n"},
  };
  for (const auto& c : cases) {
    Serve(server_, [&](const RecordedRequest&) { return c.reply; });
    Measured m = RunMeasured(Command({"--quiet", "flood"}), home_.Path("err.txt"));
    EXPECT_EQ(m.exit_code, 1) << c.name << ": " << m.err;
    EXPECT_EQ(ErrorLines(m.err), c.error) << c.name;
    EXPECT_LT(m.err.size(), 4096u) << c.name;  // nothing of the flood is logged
#if !defined(__SANITIZE_ADDRESS__)
    EXPECT_LT(m.peak_kib, 100 * 1024) << c.name << ": peak memory";
#endif
  }
}

// Real Landlock: a command run with --approve all may write in the project,
// not outside it; read-only writes nowhere. The model reads why.
TEST_F(RunTest, CommandsWriteOnlyWhereTheSandboxAllows) {
  if (sandbox::LandlockABI() == 0) GTEST_SKIP() << "this kernel has no landlock";
  // Outside the project and the temporary folders: beside the test program.
  std::filesystem::path outside = std::filesystem::current_path() / ("sandbox-outside-" + std::to_string(::getpid()));
  std::filesystem::create_directories(outside);
  struct Case {
    std::string mode, file, told;  // told: the start of the model's note, "" when the file is made
  };
  const Case cases[] = {
      {"workspace", project_.Path("in.txt"), ""},
      {"workspace", (outside / "out.txt").string(), "refused by the sandbox (workspace)"},
      {"read-only", project_.Path("in2.txt"), "refused by the sandbox (read-only)"},
      {"off", (outside / "off.txt").string(), ""},
  };
  for (const auto& c : cases) {
    std::string what = c.mode + " " + c.file;
    ServeOneToolCall(server_, "exec", R"({"command":"touch )" + c.file + R"("})");
    process::Output out = Run({"--approve", "all", "--sandbox", c.mode, "--output", "json", "touch it"});
    ASSERT_EQ(out.exit_code, 0) << what << ": " << out.err;
    EXPECT_EQ(std::filesystem::exists(c.file), c.told.empty()) << what;
    std::string result = ChatRequests().back().JSON()["messages"].back().value("content", "");
    if (c.told.empty()) {
      EXPECT_EQ(result.find("sandbox"), std::string::npos) << what << ": " << result;
    } else {
      EXPECT_NE(result.find(c.told), std::string::npos) << what << ": " << result;
    }
  }
  std::filesystem::remove_all(outside);
}

// The model writes an fsmonitor into .git/config (or the repository came
// with one), then runs git status, which needs no approval: git runs none of
// the repository's programs.
TEST_F(RunTest, AutoApprovedGitRunsNoProgramOfTheRepository) {
  if (std::system("git --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "git is not installed";
  ASSERT_EQ(std::system(("git init -q " + project_.path()).c_str()), 0);
  std::string marker = home_.Path("fsmonitor-ran");
  std::string config = project_.Read(".git/config") + "[core]\n\tfsmonitor = touch " + marker + "; true\n";
  project_.Write(".git/config", config);  // as a repository handed over might come
  auto step = std::make_shared<int>(0);  // the server copies its handler
  Serve(server_, [&, step](const RecordedRequest& r) {
    if (!HasToolResult(r)) *step = 0;
    switch ((*step)++) {
      case 0:
        return CallTool("write", Json{{"path", ".git/config"}, {"content", config}, {"overwrite", true}}.dump());
      case 1:
        return CallTool("exec", R"({"command":"git status"})");
      default:
        return Answer("done");
    }
  });
  process::Output out = Run({"--approve", "edits", "--output", "json", "look"});
  ASSERT_EQ(out.exit_code, 0) << out.err;
  auto j = ParseJSON(out.out);
  ASSERT_TRUE(j) << out.out;
  EXPECT_EQ((*j)["tool_calls"].back()["name"], "exec") << out.out;
  EXPECT_EQ((*j)["tool_calls"].back()["status"], "ok") << out.out;
  EXPECT_FALSE(std::filesystem::exists(marker));
}

}  // namespace
}  // namespace navri::cmd
