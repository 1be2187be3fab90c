/*
 * Tests of the agent's run loop, driven by a scripted provider and an in-memory conversation
 * double instead of a real model and store. Each test builds a Harness, queues provider replies or
 * sets a responder, runs one task, and then inspects four records: the requests the provider
 * received, the messages the memory stored, the captured log lines and the events the Recorder
 * saw. The Harness wires an Agent to a tool registry holding three fake tools, and tests register
 * more on it before calling Run. All tests share one tokenizer through Tok(), so token counts
 * computed in a test match the agent's own.
 */
#include <future>
#include <latch>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>
#include <re2/re2.h>

#include "agent/agent.h"
#include "prompt/prompt.h"
#include "base/json.h"
#include "base/text.h"
#include "support/fake_tool.h"
#include "support/log_capture.h"
#include "support/memory_double.h"
#include "support/scripted_provider.h"
#include "support/temp_dir.h"
#include "tool/result_record.h"
#include "tool/updateplan/update_plan.h"

namespace navri::agent {
namespace {

using provider::ChatParams;
using provider::Message;
using testing::CallSpec;
using testing::ErrorReply;
using testing::MemoryDouble;
using testing::ScriptedProvider;
using testing::ScriptedReply;
using testing::TextReply;
using testing::ToolReply;

using testing::FakeTool;
using RunFn = FakeTool::RunFn;

// Long enough that one result never counts as a low-value iteration.
std::string Filler() { return " with enough words in it to stay well above twenty tokens of output for one call."; }

// Built once, on first use, and shared by every test. The result of New is dereferenced without a
// check, so it must succeed. Tests count tokens with it to predict what the agent measures with
// the same tokenizer.
const tokenizer::Tokenizer& Tok() {
  static const tokenizer::Tokenizer tok = *tokenizer::New("o200k_base");
  return tok;
}

// An 8192-token window, 50 iterations and a stale threshold of 3 are the numbers later assertions
// depend on, such as "Iteration: 1/50" and forcing the answer after three cached iterations.
// Routing is off, so the first provider call belongs to the main loop and not to a classification.
// The system layout puts the task context into the system text.
AgentConfig TestConfig() {
  AgentConfig cfg;
  cfg.ContextSize = 8192;
  cfg.MaxIterations = 50;
  cfg.StaleRunsThreshold = 3;
  cfg.DisableTaskRouting = true;
  cfg.PromptLayout = PromptLayout::kSystem;
  return cfg;
}

// The first test expects this text after the working-directory line and before the "[TASK
// CONTEXT]" block.
const std::string kSystem = "You are the test assistant.";

// Records what a run reports and answers its questions as a test says. By
// default everything runs unasked (approve all, nobody to ask).
struct Recorder : RunObserver {
  // Each list grows in the order the agent calls the hooks, so tests can compare whole sequences.
  std::vector<std::string> debug, tokens, events;
  std::vector<provider::Usage> usage;
  // The default lets every tool run without asking, so only tests that replace the policy see
  // confirmations or refusals.
  tool::ApprovalPolicy policy{.approve = tool::Approve::kAll, .asking = tool::Asking::kNobody, .project_dir = ""};
  // Left unset, ApprovalAsked returns false, which means any prompt is declined.
  std::function<bool(const ToolCallView&)> approve;
  std::function<bool()> more;  // the iteration limit; unset: stop
  bool wants_debug = false;

  void Started(std::string_view input) override { events.push_back("started " + std::string(input)); }
  void Delta(const provider::ChatDelta& d) override { tokens.push_back(d.Content); }
  void ToolProposed(const ToolCallView& c) override { events.push_back("call " + c.Name); }
  tool::ApprovalPolicy Approval() const override { return policy; }
  // The event is recorded before the answer is decided, so a declined call still leaves its
  // "confirm" line in the log of events.
  bool ApprovalAsked(const ToolCallView& c, std::string_view) override {
    events.push_back("confirm " + c.Name + " " + c.Arguments);
    return approve && approve(c);
  }
  void ToolFinished(const ToolCallView& c, const ToolOutcome& o) override {
    events.push_back("done " + c.Name + " " + std::string(StatusName(o.Status)));
  }
  void Usage(const provider::Usage& u) override { usage.push_back(u); }
  // With more unset this returns false, and the run ends with an error once it reaches
  // MaxIterations.
  bool IterationLimit(int) override { return more && more(); }
  bool WantsDebug() const override { return wants_debug; }
  void Debug(std::string_view line) override { debug.emplace_back(line); }
  void Answer(std::string_view text) override { events.push_back("answer " + std::string(text)); }
  void Failed(const Error& err) override { events.push_back("failed " + err.Message()); }
  void Finished() override { events.push_back("finished"); }
};

// An agent with "read" (read-only; fails for a path holding "missing"),
// "write" (confirmed), "echo" (returns its
// "text" argument, changes something) and whatever a test adds.
struct Harness {
  // The provider and registry are shared pointers because the Agent built below holds them too.
  // The tests keep their own copies so they can queue replies and register tools after
  // construction.
  std::shared_ptr<ScriptedProvider> provider = std::make_shared<ScriptedProvider>();
  std::shared_ptr<tool::Registry> registry = std::make_shared<tool::Registry>();
  testing::LogCapture logs;
  MemoryDouble mem;
  Recorder rec;
  std::shared_ptr<FakeTool> read, write, echo;
  std::unique_ptr<Agent> agent;

  // Tools are registered before the Agent is built, and the first test expects exactly these three
  // tool definitions in each request. The profile defaults to Qwen3; one test passes the
  // compatible profile instead.
  explicit Harness(AgentConfig cfg = TestConfig(), model::ModelPtr profile = model::NewQwen3()) {
    // The fake read echoes its raw argument string, plus Filler, back as output. A path containing
    // "missing" yields an error result instead, which the cache tests use to show that failures
    // are not cached.
    read = Add("read", true, false, [](const Context&, std::string_view args) {
      if (args.find("missing") != std::string_view::npos) return tool::ErrorResult("stat error: no such file");
      return tool::Ok("contents of " + std::string(args) + Filler());
    });
    write = Add("write", false, true, [](const Context&, std::string_view) { return tool::Ok("written" + Filler()); });
    // Echo parses its arguments and dereferences the result, so it relies on getting valid JSON.
    // The arguments test shows the agent replaces malformed input before any tool runs.
    echo = Add("echo", false, false, [](const Context&, std::string_view args) {
      return tool::Ok(GetString(*ParseJSON(args), "text"));
    });
    agent = std::make_unique<Agent>(cfg, Tok(), registry, logs.Logger(), kSystem, provider, std::move(profile));
  }

  // If registration fails, the test is marked failed, but the tool is still returned so the test
  // can carry on and report more.
  std::shared_ptr<FakeTool> Add(std::string name, bool read_only, bool confirm, RunFn run) {
    std::string description = "fake " + name;
    auto t = std::make_shared<FakeTool>(
        std::move(name), FakeTool::Traits{.read_only = read_only, .confirm = confirm, .description = description},
        std::move(run));
    EXPECT_TRUE(registry->Register(t));
    return t;
  }

  // Every run uses the harness's own memory and recorder, so stored messages and events build up
  // in them across a single run.
  navri::Result<std::string> Run(std::string_view input = "do the task") {
    return agent->Run(Context::Background(), mem, input, rec);
  }

  // Exactly one "run summary" line is expected per run. When there is none, an empty Line is
  // returned, so callers can still call Get on it after the failed expectation.
  testing::LogCapture::Line Summary() const {
    auto s = logs.Find("run summary");
    EXPECT_EQ(s.size(), 1u);
    return s.empty() ? testing::LogCapture::Line{} : s.back();
  }

  // Only tool-role messages are collected, in stored order. Their index therefore matches the
  // order of the calls in the reply.
  std::vector<std::string> ToolMessages() const {
    std::vector<std::string> out;
    for (const auto& m : mem.OriginalMessages()) {
      if (m.Role == provider::kRoleTool) out.push_back(m.Content);
    }
    return out;
  }
};

// Builds the record the agent stores as a tool message: {"content":...}, plus "is_error":true only
// for errors. OrderedJson keeps "content" ahead of "is_error", so the dumped string compares byte
// for byte with the agent's output, as the literal record in the outcomes test shows.
std::string Record(std::string_view content, bool is_error = false) {
  OrderedJson j{{"content", content}};
  if (is_error) j["is_error"] = true;
  return DumpJSON(j);
}

// Covers one full two-iteration run: a read call, then a text answer. It checks the exact shape of
// the system text, the sampling settings, the streamed tokens, the stored messages, the debug
// lines, and that every log line shares one request identifier.
TEST(AgentTest, RequestCarriesSystemTextProfileAndToolsAndTheAnswerIsStored) {
  Harness h;
  h.rec.wants_debug = true;
  std::vector<std::string>& debug = h.rec.debug;
  std::vector<std::string>& tokens = h.rec.tokens;
  std::vector<provider::Usage>& usage = h.rec.usage;
  // The first reply asks for one read and reports 100 prompt, 10 completion and 110 total tokens.
  // Its deltas include an empty one, which the token check below shows is never forwarded.
  ScriptedReply first = ToolReply({{"read", R"({"path":"a.go"})"}});
  first.Response.Usage = {100, 10, 110};
  first.Deltas = {{"", false}, {"thinking", true}, {"Reading.", false}};
  ScriptedReply last = TextReply("The answer.", "because");
  h.provider->Add(first);
  h.provider->Add(last);
  // The memory sends its own debug lines through the callback during the run.
  h.provider->SetOnCall([&](const ChatParams&) { h.mem.EmitDebug("memory line"); });

  // A failed run prints the error's message, so a broken case shows why it failed.
  auto answer = h.Run("explain a.go");
  ASSERT_TRUE(answer) << answer.error().Message();
  EXPECT_EQ(*answer, "The answer.");

  auto reqs = h.provider->StreamRequests();
  ASSERT_EQ(reqs.size(), 2u);
  const ChatParams& p = reqs[0];
  std::string cwd = std::filesystem::current_path().string();
  // Only the first line, up to and including its newline, is matched: it must give the date and
  // the weekday.
  EXPECT_TRUE(RE2::FullMatch(p.System.substr(0, p.System.find('\n') + 1),
                             R"(Today is \d{4}-\d{2}-\d{2} \((Monday|Tuesday|Wednesday|Thursday|Friday|Saturday|Sunday)\)\.\n)"))
      << p.System;
  // After the date line come the working directory, a blank line, the configured system text, a
  // blank line and then the task context at iteration 1 of 50.
  EXPECT_TRUE(text::Contains(p.System, ").\nWorking directory: " + cwd + "\n\n" + kSystem +
                                           "\n\n[TASK CONTEXT]\nTask: explain a.go\nIteration: 1/50\n"))
      << p.System;
  // The second request's working memory reflects the read: the file it touched, the action taken
  // and the advanced iteration counter.
  EXPECT_TRUE(text::Contains(reqs[1].System, "Files read: a.go\nLast actions: read a.go\nIteration: 2/50\n"));
  EXPECT_EQ(p.Tools.size(), 3u);
  // These sampling values are what this configuration and profile produce. The disabled options
  // must all be false or zero.
  EXPECT_EQ(p.MaxTokens, 2048);
  EXPECT_EQ(p.Model, "");
  EXPECT_EQ(p.TopK, 20);
  EXPECT_EQ(p.TopP, 0.95);
  EXPECT_EQ(p.Temperature, 0.6);
  EXPECT_EQ(p.PresencePenalty, 0.5);
  EXPECT_FALSE(p.FrequencyPenalty || p.ReasoningEffort || p.EnableThinking);
  // The memory built the request: the system text and tool definitions it was given are exactly
  // what reached the provider.
  EXPECT_EQ(h.mem.build_requests[0].System, p.System);
  EXPECT_EQ(h.mem.build_requests[0].ToolDefs, p.Tools);

  // Reasoning deltas are forwarded as they come, and the final reply's reasoning ("because") comes
  // before its content. The empty first delta does not appear.
  EXPECT_EQ(tokens, (std::vector<std::string>{"thinking", "Reading.", "because", "The answer."}));
  ASSERT_EQ(usage.size(), 2u);
  EXPECT_EQ(usage[0].TotalTokens, 110);

  // user, assistant with the call, tool result, final assistant
  auto msgs = h.mem.OriginalMessages();
  // The stored conversation is user, assistant with the call, tool result, then final assistant.
  // That makes four messages, with call identifiers starting at call_1.
  ASSERT_EQ(msgs.size(), 4u);
  EXPECT_EQ(msgs[0], (Message{"user", "explain a.go"}));
  EXPECT_EQ(msgs[1].ToolCalls, first.Response.ToolCalls);
  EXPECT_EQ(msgs[2].ToolCallID, "call_1");
  // The fake read echoes its raw argument JSON, so the stored record holds that JSON followed by
  // Filler.
  EXPECT_EQ(msgs[2].Content, Record(R"(contents of {"path":"a.go"})" + Filler()));
  EXPECT_EQ(msgs[3], (Message{"assistant", "The answer.", "because"}));

  // Debug order is fixed: the request line first, then the memory's own line emitted while the
  // provider call was in flight, then the tool result line.
  ASSERT_GE(debug.size(), 4u);
  EXPECT_EQ(debug[0], "LLM request: max_tokens=2048, messages=1, tools=3");
  EXPECT_EQ(debug[1], "memory line");
  const std::string content = R"(contents of {"path":"a.go"})" + Filler();
  std::string tool_line = debug[2];
  // The duration is replaced before comparing, because it differs from run to run.
  RE2::Replace(&tool_line, R"(tokens, [0-9.]+(s|ms|µs|ns), preview)", "tokens, <took>, preview");  // timing varies
  EXPECT_EQ(tool_line,
            fmt::format("tool result (read): {} tokens, <took>, preview: {}", Tok().CountTokens(content), content));
  EXPECT_FALSE(h.mem.HasDebug());  // cleared when the run ended

  // Every log line of the run must carry a request_id. The first one seen sets the value the
  // others are compared against, and it must be eight lowercase hex digits.
  std::string id;
  for (const auto& line : h.logs.Lines()) {
    auto rid = line.Get("request_id");
    ASSERT_TRUE(rid) << line.message;
    if (id.empty()) id = *rid;
    EXPECT_EQ(*rid, id);
  }
  EXPECT_TRUE(RE2::FullMatch(id, "[0-9a-f]{8}")) << id;
  // Two iterations, two model calls and one tool call are counted for this run.
  auto summary = h.Summary();
  EXPECT_EQ(summary.Get("iterations"), "2");
  EXPECT_EQ(summary.Get("llm_calls"), "2");
  EXPECT_EQ(summary.Get("tool_calls"), "1");
}

// One scripted scenario for the cache test. read_runs is how many times the read tool really ran.
// cache_hits is a string because it is compared with a log field and is also parsed to count "tool
// cache hit" lines.
struct LoopCase {
  const char* name;
  std::vector<ScriptedReply> replies;
  size_t read_runs;
  std::string cache_hits;
  bool forced = false;  // a forced finalization came before the last request
};

// With a = read of path "a": a repeated identical call is answered from the cache; a write or an
// unknown tool clears it; a single changed byte in the arguments misses. For "fresh call resets",
// the sequence a, a(hit 1), a(hit 2), read {} (fresh, count reset), a(hit 3) gives three hits but
// never three stale iterations in a row, so nothing is forced.
TEST(AgentTest, ResultCacheAndStaleIterations) {
  const CallSpec a{"read", R"({"path":"a"})"};
  const LoopCase cases[] = {
      {"repeat answered from the cache", {ToolReply({a}), ToolReply({a}), TextReply("done")}, 1, "1"},
      {"same call twice in one reply", {ToolReply({a, a}), TextReply("done")}, 1, "1"},
      {"a write empties the cache",
       {ToolReply({a}), ToolReply({{"write", "{}"}}), ToolReply({a}), TextReply("done")}, 2, "0"},
      {"an unknown tool empties the cache",
       {ToolReply({a}), ToolReply({{"nope", "{}"}}), ToolReply({a}), TextReply("done")}, 2, "0"},
      {"arguments compared byte for byte",
       {ToolReply({a}), ToolReply({{"read", R"({"path": "a"})"}}), TextReply("done")}, 2, "0"},
      {"three cached iterations force the answer",
       {ToolReply({a}), ToolReply({a}), ToolReply({a}), ToolReply({a}), TextReply("done")}, 1, "3", true},
      {"a failure is not kept",
       {ToolReply({{"read", R"({"path":"missing"})"}}), ToolReply({{"read", R"({"path":"missing"})"}}), TextReply("done")},
       2, "0"},
      {"a fresh call resets the stale count",
       {ToolReply({a}), ToolReply({a}), ToolReply({a}), ToolReply({{"read", "{}"}}), ToolReply({a}), TextReply("done")},
       2, "3"},
  };
  // SCOPED_TRACE names the case in any failure. Each case gets a fresh Harness, so no cache or
  // stale count carries over between cases.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    for (const auto& r : c.replies) h.provider->Add(r);
    auto answer = h.Run();
    ASSERT_TRUE(answer) << answer.error().Message();
    EXPECT_EQ(*answer, "done");
    EXPECT_EQ(h.read->Calls().size(), c.read_runs);
    EXPECT_EQ(h.Summary().Get("cache_hits"), c.cache_hits);
    EXPECT_EQ(h.logs.Count("tool cache hit"), std::stoul(c.cache_hits));
    auto reqs = h.provider->StreamRequests();
    // One provider request per scripted reply, including the forced final request, so no reply is
    // left unused.
    ASSERT_EQ(reqs.size(), c.replies.size());
    EXPECT_EQ(h.logs.Count("stale loop detected, forcing finalization"), c.forced ? 1u : 0u);
    EXPECT_EQ(h.mem.summarize_calls, c.forced ? 1 : 0);
    // A forced finalization strips the tools from the last request, and it summarizes memory
    // exactly once beforehand.
    EXPECT_EQ(reqs.back().Tools.empty(), c.forced);
    if (c.forced) {
      // In the forced case, five requests give a summary of six iterations: the test expects one
      // more iteration than requests.
      EXPECT_EQ(h.Summary().Get("iterations"), std::to_string(c.replies.size() + 1));
      auto warn = h.logs.Find("stale loop detected, forcing finalization")[0];
      EXPECT_EQ(warn.Get("stale_runs"), "3");
      EXPECT_EQ(warn.Get("low_value_runs"), "0");
      // The instruction to stop calling tools is appended as the request's last user message. It
      // is given to the memory as the Tail, so it is measured with the request, but no stored
      // message holds it.
      const Message& asked = reqs.back().Messages.back();
      EXPECT_EQ(asked.Role, "user");
      EXPECT_EQ(asked.Content,
                "Please provide your final answer now based on everything you've gathered. Do not call any more "
                "tools — respond with text only.");
      // It travels with the request and is measured, but is not stored: the
      // run's exchange stays one exchange.
      EXPECT_EQ(h.mem.build_requests.back().Tail, asked.Content);
      for (const auto& m : h.mem.OriginalMessages()) EXPECT_NE(m.Content, asked.Content);
    }
  }
}

// The "ask" tool is registered as read-only, yet the same question is run twice and there are zero
// cache hits.
TEST(AgentTest, AskIsNeverAnsweredFromTheCache) {
  Harness h;
  auto ask = h.Add("ask", true, false, [](const Context&, std::string_view) { return tool::Ok("yes" + Filler()); });
  const CallSpec q{"ask", R"({"questions":[{"text":"go on?"}]})"};
  for (const auto& r : {ToolReply({q}), ToolReply({q}), TextReply("done")}) h.provider->Add(r);
  ASSERT_TRUE(h.Run());
  EXPECT_EQ(ask->Calls().size(), 2u);
  EXPECT_EQ(h.Summary().Get("cache_hits"), "0");
}

// Texts whose result records count a given number of tokens together.
std::pair<std::string, std::string> TextsTotalling(int64_t total) {
  auto tokens = [](const std::string& s) { return Tok().CountTokens(Record(s)); };
  std::vector<std::string> texts{""};
  for (int i = 1; i < 40; ++i) texts.push_back(texts.back() + " w");
  for (const auto& x : texts) {
    for (const auto& y : texts) {
      if (tokens(x) + tokens(y) == total) return {x, y};
    }
  }
  ADD_FAILURE() << "no texts totalling " << total;
  return {};
}

// Pins the low-value boundary. Each of three iterations runs two echo calls, and the "i" field
// makes their arguments differ every time. When the two records total 39 tokens, three such
// iterations force finalization with low_value_runs 3; at 40 tokens the run goes on normally.
TEST(AgentTest, LowValueIterations) {
  for (int64_t total : {39, 40}) {
    SCOPED_TRACE(total);
    Harness h;
    auto [x, y] = TextsTotalling(total);
    for (int i = 0; i < 3; ++i) {
      h.provider->Add(ToolReply({{"echo", DumpJSON(Json{{"text", x}, {"i", i}})},
                                 {"echo", DumpJSON(Json{{"text", y}, {"i", i}})}}));
    }
    h.provider->Add(TextReply("done"));
    ASSERT_TRUE(h.Run());
    bool forced = total == 39;
    EXPECT_EQ(h.mem.summarize_calls, forced ? 1 : 0);
    EXPECT_EQ(h.logs.Count("stale loop detected, forcing finalization"), forced ? 1u : 0u);
    if (forced) {
      EXPECT_EQ(h.logs.Find("stale loop detected, forcing finalization")[0].Get("low_value_runs"), "3");
    }
    EXPECT_EQ(h.provider->StreamRequests().back().Tools.empty(), forced);
  }
}

// Four sanitizing cases in one reply. "null" and whitespace-only arguments both become "{}" and
// still run. Truncated JSON becomes "{}" in the stored call but is not run, and it gets an error
// record. Valid JSON with padding is passed through unchanged.
TEST(AgentTest, ArgumentsAreSanitized) {
  Harness h;
  const std::string truncated = R"({"path": "a.go")";
  const std::string padded = "  {\"path\":\"b\"} ";
  h.provider->Add(ToolReply({{"write", "null"}, {"read", " \n"}, {"read", truncated}, {"read", padded}}));
  h.provider->Add(TextReply("done"));
  ASSERT_TRUE(h.Run());

  // Write ran once, with the "null" arguments turned into "{}".
  EXPECT_EQ(h.write->Calls(), std::vector<std::string>{"{}"});
  // Read ran twice: for the whitespace call as "{}" and for the padded one. The truncated call
  // never reached the tool.
  EXPECT_EQ(h.read->Calls(), (std::vector<std::string>{"{}", padded}));
  auto assistant = h.mem.OriginalMessages()[1];
  ASSERT_EQ(assistant.ToolCalls.size(), 4u);
  EXPECT_EQ(assistant.ToolCalls[0].Arguments, "{}");
  EXPECT_EQ(assistant.ToolCalls[1].Arguments, "{}");
  EXPECT_EQ(assistant.ToolCalls[2].Arguments, "{}");
  EXPECT_EQ(assistant.ToolCalls[3].Arguments, padded);
  const std::string invalid = Record(
      "invalid tool call: arguments were truncated (malformed JSON). Please retry with correct arguments.", true);
  auto results = h.ToolMessages();
  ASSERT_EQ(results.size(), 4u);
  EXPECT_EQ(results[2], invalid);
  // Message index 4 is the third tool message (after the user message and the assistant message),
  // and its identifier is call_3, matching its position in the reply.
  EXPECT_EQ(h.mem.OriginalMessages()[4].ToolCallID, "call_3");
  // Only the truncated call is logged as invalid; "null" and whitespace are replaced without a
  // warning.
  auto warn = h.logs.Find("invalid tool call JSON, sanitizing");
  ASSERT_EQ(warn.size(), 1u);
  EXPECT_EQ(warn[0].Get("tool"), "read");
  EXPECT_EQ(warn[0].Get("raw_args"), truncated);
}

// A reply with a flood of calls runs 64 of them; every other call gets an
// answer the model can read, so the conversation stays well formed. A long
// malformed argument is quoted only in part.
TEST(AgentTest, AReplyRunsAtMost64Calls) {
  Harness h;
  std::vector<CallSpec> calls;
  // There are 71 calls: 70 distinct echoes and one read whose argument is 100000 characters of
  // unterminated JSON.
  for (int i = 0; i < 70; ++i) calls.push_back({"echo", R"({"text":"n)" + std::to_string(i) + R"("})"});
  calls.push_back({"read", R"({"path": ")" + std::string(100000, 'x')});
  h.provider->Add(ToolReply(calls));
  h.provider->Add(TextReply("done"));
  ASSERT_TRUE(h.Run());
  EXPECT_EQ(h.echo->Calls().size(), 64u);
  auto results = h.ToolMessages();
  // Every one of the 71 calls has a tool message. Results 0 to 63 are real echo outputs; from
  // index 64 on, each is the "not run" error record.
  ASSERT_EQ(results.size(), 71u);
  EXPECT_EQ(results[63], Record("n63"));
  EXPECT_EQ(results[64], tool::EncodeResult(
                            "not run: a reply may make at most 64 tool calls; ask for the rest in the next reply", true));
  // The malformed read sits past the 64-call limit, yet its arguments are still checked and
  // logged. The logged copy is kept under 300 characters.
  auto warn = h.logs.Find("invalid tool call JSON, sanitizing");
  ASSERT_EQ(warn.size(), 1u);
  EXPECT_LT(warn[0].Get("raw_args").value_or("").size(), 300u);
}

// A reply mixing every outcome: an unknown tool, a declined write, an approved write, a tool
// returning a failure, a tool returning an error result, and a tool that throws. The policy asks
// for every call, and the recorder approves only {"ok":true}.
TEST(AgentTest, ToolOutcomesAndHooks) {
  Harness h;
  h.Add("broken", false, false, [](const Context&, std::string_view) -> navri::Result<tool::Result> {
    return Fail(Error("disk full"));
  });
  h.Add("failing", true, false, [](const Context&, std::string_view) { return tool::ErrorResult("bad path"); });
  h.Add("thrower", false, false, [](const Context&, std::string_view) -> navri::Result<tool::Result> {
    throw std::runtime_error("oops");
  });
  h.rec.policy = {.approve = tool::Approve::kNone, .asking = tool::Asking::kCanAsk, .project_dir = ""};
  h.rec.approve = [](const ToolCallView& c) { return c.Arguments == R"({"ok":true})"; };
  h.provider->Add(ToolReply({{"nope", "{}"},
                             {"write", R"({"ok":false})"},
                             {"write", R"({"ok":true})"},
                             {"broken", "{}"},
                             {"failing", "{}"},
                             {"thrower", "{}"}}));
  h.provider->Add(TextReply("done"));
  ASSERT_TRUE(h.Run());

  auto results = h.ToolMessages();
  ASSERT_EQ(results.size(), 6u);
  // Every tool message is a result record, the agent's own refusals included.
  EXPECT_EQ(results[0], Record("unknown tool \"nope\"", true));
  EXPECT_EQ(results[1], Record("user declined this action", true));
  EXPECT_EQ(results[2], Record("written" + Filler()));
  EXPECT_EQ(results[3], Record("error executing tool: disk full", true));
  // Written out literally, this pins the exact bytes of an error record independently of the
  // Record helper.
  EXPECT_EQ(results[4], R"({"content":"bad path","is_error":true})");
  // A thrown exception is caught and reported as an execution error naming the tool and the
  // exception text.
  EXPECT_EQ(results[5], Record("error executing tool: thrower tool threw: oops", true));
  EXPECT_EQ(h.write->Calls(), std::vector<std::string>{R"({"ok":true})"});
  // Nothing is reported of the unknown tool; a call is proposed before it is confirmed.
  EXPECT_EQ(h.rec.events, (std::vector<std::string>{"started do the task",
                                                    "call write",
                                                    R"(confirm write {"ok":false})",
                                                    "done write declined",
                                                    "call write",
                                                    R"(confirm write {"ok":true})",
                                                    "done write ok",
                                                    "call broken",
                                                    "done broken error",
                                                    "call failing",
                                                    "done failing error",
                                                    "call thrower",
                                                    "done thrower error",
                                                    "answer done",
                                                    "finished"}));
  EXPECT_EQ(h.logs.Count("unknown tool"), 1u);
  EXPECT_EQ(h.logs.Count("tool declined by user"), 1u);
  // Execution failures are "broken" and "thrower". The error result from "failing" is logged
  // separately as a returned error.
  EXPECT_EQ(h.logs.Count("tool execution failed"), 2u);
  EXPECT_EQ(h.logs.Count("tool returned error"), 1u);
  // All six calls count, the unknown tool included.
  EXPECT_EQ(h.Summary().Get("tool_calls"), "6");
}

// Nobody to ask: what the policy would ask about is refused, and the model hears why.
TEST(AgentTest, WithNobodyToAskConfirmedToolsAreBlocked) {
  Harness h;
  // When approval is not given and nobody can be asked, the write is refused without running. Its
  // status is "blocked", not "declined".
  h.rec.policy = {.approve = tool::Approve::kNone, .asking = tool::Asking::kNobody, .project_dir = ""};
  h.provider->Add(ToolReply({{"write", "{}"}}));
  h.provider->Add(TextReply("done"));
  ASSERT_TRUE(h.Run());
  EXPECT_TRUE(h.write->Calls().empty());
  EXPECT_EQ(h.ToolMessages(),
            std::vector<std::string>{Record("refused: this run may not do that without approval (--approve)", true)});
  // Index 2 follows "started" and "call write"; no "confirm" event appears in between.
  EXPECT_EQ(h.rec.events[2], "done write blocked");
}

// With MaxIterations 2, the hook decides whether the run may go on at the limit. The responder
// makes every reply a fresh, long echo, so no case ends early as stale. Extending once allows two
// more requests, four in total, and then the hook is asked again.
TEST(AgentTest, IterationLimit) {
  struct Case {
    const char* name;
    std::optional<std::vector<bool>> answers;  // absent: no hook
    size_t requests;
  };
  const Case cases[] = {
      {"no hook", std::nullopt, 2},
      {"hook says no", std::vector<bool>{false}, 2},
      {"hook allows once more", std::vector<bool>{true, false}, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AgentConfig cfg = TestConfig();
    cfg.MaxIterations = 2;
    Harness h(cfg);
    int n = 0;
    h.provider->SetResponder([&n](const ChatParams&) {
      return ToolReply({{"echo", DumpJSON(Json{{"text", "fresh result number " + std::to_string(++n) + Filler()}})}});
    });
    size_t asked = 0;
    if (c.answers) {
      // Each time the limit is reached, the next listed answer is used. The check below confirms
      // exactly that many were consumed.
      h.rec.more = [&] { return (*c.answers)[asked++]; };
    }
    auto r = h.Run();
    ASSERT_FALSE(r);
    // Every case ends in the same error, even after an extension.
    EXPECT_EQ(r.error().Message(), "agent loop exceeded 2 iterations");
    EXPECT_EQ(h.provider->StreamRequests().size(), c.requests);
    EXPECT_EQ(asked, c.answers ? c.answers->size() : 0u);
    auto extended = h.logs.Find("iteration limit extended by user");
    ASSERT_EQ(extended.size(), c.requests == 4 ? 1u : 0u);
    if (!extended.empty()) {
      // The extension is logged with "at" set to the iteration where the limit was reached.
      EXPECT_EQ(extended[0].Get("at"), "2");
    }
    // Even in the extended case, the last request's task context reads "Iteration: 2/2".
    EXPECT_TRUE(text::Contains(h.provider->StreamRequests().back().System, "Iteration: 2/2\n"));
  }
}

// The default cap follows the window: up to 8192 gives 1024, up to 32768 gives 4096, anything
// larger gives 16384, and a window of 0 gives 1024. A positive configured value wins, as in 32768
// with 100 giving 100, while a negative one falls back to the default.
TEST(AgentTest, ToolResultCapFollowsTheWindow) {
  struct Case {
    int64_t context, configured, want;
  };
  const Case cases[] = {{0, 0, 1024},      {8192, 0, 1024},      {8193, 0, 4096}, {32768, 0, 4096},
                        {32769, 0, 16384}, {200000, 0, 16384}, {32768, 100, 100}, {8192, -1, 1024}};
  for (const auto& c : cases) {
    AgentConfig cfg;
    cfg.ContextSize = c.context;
    cfg.MaxToolResultTokens = c.configured;
    EXPECT_EQ(ToolResultCap(cfg), c.want) << c.context << " " << c.configured;
  }

  // Builds text of more than 5000 tokens. At a 32768 window the cap is 4096, so the stored record
  // holds the tokenizer's truncation; at 65536 the cap is 16384 and the text is kept whole.
  std::string big;
  for (int i = 0; i < 6000; ++i) big += " word" + std::to_string(i % 10);
  ASSERT_GT(Tok().CountTokens(big), 5000);
  for (int64_t context : {32768, 65536}) {
    AgentConfig cfg = TestConfig();
    cfg.ContextSize = context;
    Harness h(cfg);
    h.Add("big", true, false, [&](const Context&, std::string_view) { return tool::Ok(big); });
    h.provider->Add(ToolReply({{"big", "{}"}}));
    h.provider->Add(TextReply("done"));
    ASSERT_TRUE(h.Run());
    auto record = ParseJSON(h.ToolMessages()[0]);
    ASSERT_TRUE(record);
    EXPECT_EQ(GetString(*record, "content"), context == 32768 ? Tok().TruncateText(big, 4096) : big) << context;
  }
}

// With the compatible profile, a JSON call written in the reply text is turned into a real call.
// The arguments are passed exactly as written, the text keeps only the part before the call, the
// identifier becomes "recovered_read_0", and the recovery is counted in the summary.
TEST(AgentTest, ToolCallsRecoveredFromTextAreCounted) {
  Harness h(TestConfig(), model::NewCompatible());
  h.provider->Add(TextReply(R"(Let me look. {"name": "read", "arguments": {"path": "a.go"}})"));
  h.provider->Add(TextReply("done"));
  auto r = h.Run();
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(*r, "done");
  EXPECT_EQ(h.read->Calls(), std::vector<std::string>{R"({"path": "a.go"})"});
  auto assistant = h.mem.OriginalMessages()[1];
  EXPECT_EQ(assistant.Content, "Let me look.");
  ASSERT_EQ(assistant.ToolCalls.size(), 1u);
  EXPECT_EQ(assistant.ToolCalls[0].ID, "recovered_read_0");
  EXPECT_EQ(h.Summary().Get("recoveries"), "1");
  EXPECT_EQ(h.logs.Find("recovered tool calls from text")[0].Get("count"), "1");
}

TEST(AgentTest, ContextFailuresAndOverflow) {
  // 9000 input tokens against an 8192 limit; "available -808" is 8192 minus 9000.
  const Error overflow = provider::NewContextOverflowError(9000, 8192).Wrap("chat request");
  struct Case {
    const char* name;
    std::vector<ScriptedReply> replies;
    Error build_error, overflow_error;
    std::string want;  // the answer, or the error text (prefix when ending with "...")
    bool ok;
    size_t overflow_calls;
  };
  // Case fields, in order: replies, memory build error, memory overflow-recovery error, expected
  // answer or error text, success flag, and the number of overflow recoveries. One overflow is
  // retried after the memory trims; a second overflow ends the run; a failed recovery is wrapped
  // in "overflow recovery: "; other model errors are wrapped in "provider chat: "; an error while
  // building the context is returned unwrapped.
  const Case cases[] = {
      {"one overflow recovered", {ErrorReply(overflow), TextReply("ok")}, {}, {}, "ok", true, 1},
      {"second overflow ends the run", {ErrorReply(overflow), ErrorReply(overflow)}, {}, {},
       "provider chat: chat request: context overflow: 9000 input tokens, context limit 8192, available -808", false, 1},
      {"overflow recovery fails", {ErrorReply(overflow)}, {}, Error("nothing left to drop"),
       "overflow recovery: nothing left to drop", false, 1},
      {"other model error", {ErrorReply(Error("chat request: status 500"))}, {}, {},
       "provider chat: chat request: status 500", false, 0},
      {"context building fails", {}, provider::NewContextOverflowError(9000, 8192), {},
       "context overflow: 9000 input tokens, context limit 8192, available -808", false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    // The earlier message means the first request carries two messages, the earlier one and the
    // new input.
    h.mem.Append({"user", "earlier"});
    h.mem.build_error = c.build_error;
    h.mem.overflow_error = c.overflow_error;
    for (const auto& r : c.replies) h.provider->Add(r);
    auto r = h.Run();
    ASSERT_EQ(r.has_value(), c.ok);
    EXPECT_EQ(c.ok ? *r : r.error().Message(), c.want);
    // A build error keeps its type through the run, so callers can still detect an overflow.
    if (!c.ok && c.build_error) {
      EXPECT_NE(r.error().As<provider::ContextOverflowError>(), nullptr);
    }
    ASSERT_EQ(h.mem.overflow_requests.size(), c.overflow_calls);
    auto reqs = h.provider->StreamRequests();
    EXPECT_EQ(reqs.size(), c.replies.size());
    if (c.overflow_calls == 1) {
      // Recovery is given the same system text and tool definitions that the failed request was
      // built with, together with the 9000 input tokens the error reported.
      EXPECT_EQ(h.mem.overflow_requests[0].System, h.mem.build_requests[0].System);
      EXPECT_EQ(h.mem.overflow_requests[0].ToolDefs, h.mem.build_requests[0].ToolDefs);
      EXPECT_EQ(h.mem.overflow_inputs[0], 9000);
    }
    // The retry uses the single message the memory's recovery returned and 1024 response tokens,
    // and it keeps the system text unchanged.
    if (reqs.size() == 2) {
      EXPECT_EQ(reqs[0].Messages.size(), 2u);
      ASSERT_EQ(reqs[1].Messages.size(), 1u);  // what HandleOverflow returned
      EXPECT_EQ(reqs[1].MaxTokens, 1024);
      EXPECT_EQ(reqs[1].System, reqs[0].System);
    }
    // "llm request failed" is logged only for errors that came from the provider, which are
    // exactly the ones prefixed "provider chat: ".
    EXPECT_EQ(h.logs.Count("llm request failed"), c.want.starts_with("provider chat: ") ? 1u : 0u);
    EXPECT_EQ(h.Summary().Get("llm_calls"), std::to_string(reqs.size()));
  }
}

TEST(AgentTest, PromptLayoutNames) {
  // An empty name means the tail layout, the same as "tail".
  for (auto [name, want] : {std::pair{"system", PromptLayout::kSystem}, std::pair{"", PromptLayout::kTail},
                            std::pair{"tail", PromptLayout::kTail}}) {
    auto got = ParsePromptLayout(name);
    ASSERT_TRUE(got) << name;
    EXPECT_EQ(*got, want) << name;
  }
  auto bad = ParsePromptLayout("bottom");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "unknown prompt layout \"bottom\" (want system or tail)");
}

// With the tail layout the system text stays the same at every iteration:
// the routing hint and the working memory travel after the conversation, in
// the last user message, and no second system message appears.
TEST(AgentTest, TailLayoutKeepsTheSystemTextStable) {
  AgentConfig cfg = TestConfig();
  cfg.PromptLayout = PromptLayout::kTail;
  cfg.DisableTaskRouting = false;
  Harness h(cfg);
  h.provider->Add(TextReply(R"({"strategy":"plan","scope":"medium"})"));
  h.provider->Add(ToolReply({{"read", R"({"path":"a.go"})"}}));
  h.provider->Add(ToolReply({{"read", R"({"path":"b.go"})"}}));
  h.provider->Add(TextReply("done"));
  const std::string input = "go through the handlers and make the error messages consistent everywhere";
  ASSERT_TRUE(h.Run(input));
  auto reqs = h.provider->StreamRequests();
  ASSERT_EQ(reqs.size(), 3u);
  for (size_t i = 0; i < reqs.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(reqs[i].System, reqs[0].System);
    EXPECT_TRUE(reqs[i].System.ends_with(kSystem)) << reqs[i].System;
    for (const auto& m : reqs[i].Messages) EXPECT_NE(m.Role, provider::kRoleSystem);
    const Message& last = reqs[i].Messages.back();
    ASSERT_EQ(last.Role, provider::kRoleUser);
    // The classification's context was built first.
    const std::string& tail = h.mem.build_requests[i + 1].Tail;
    // The tail starts with the routing hint, carries the task context and ends with the iteration
    // counter.
    EXPECT_TRUE(tail.starts_with("[TASK ROUTING]This is a medium-scope task.")) << tail;
    EXPECT_TRUE(text::Contains(tail, fmt::format("\n\n[TASK CONTEXT]\nTask: {}\n", input))) << tail;
    EXPECT_TRUE(tail.ends_with(fmt::format("Iteration: {}/50", i + 1))) << tail;
    EXPECT_TRUE(last.Content.ends_with(tail));
  }
  // The classification was the same request up to the user's message: the
  // instruction in place of the working context, the tools still offered.
  const ChatParams routed = h.provider->Calls()[0].Params;
  EXPECT_EQ(h.mem.build_requests[0].Tail, prompt::Router());
  EXPECT_EQ(routed.System, reqs[0].System);
  EXPECT_EQ(routed.Tools, reqs[0].Tools);
  ASSERT_EQ(routed.Messages.size(), 1u);
  // The classification sent the user's input with the router instruction appended after a blank
  // line, and the same system text and tools as the main requests.
  EXPECT_EQ(routed.Messages[0].Content, input + "\n\n" + std::string(prompt::Router()));
  // Joined to the request itself when that is last, a message of its own after tool results.
  EXPECT_EQ(reqs[0].Messages.size(), 1u);
  // In the first request the tail is joined to the input after a blank line. After a tool result
  // it is its own user message, so the second request has four messages: user, assistant, tool,
  // user.
  EXPECT_EQ(reqs[0].Messages[0].Content, input + "\n\n" + h.mem.build_requests[1].Tail);
  EXPECT_EQ(reqs[1].Messages.size(), 4u);
  EXPECT_EQ(reqs[1].Messages[2].Role, provider::kRoleTool);
  // Nothing of it is stored.
  for (const auto& m : h.mem.OriginalMessages()) EXPECT_FALSE(text::Contains(m.Content, "[TASK CONTEXT]"));
}

// With the system layout, the routing hint sits between the system text and the task context. The
// classification call is not streamed and is limited to RouterMaxTokens, here 99.
TEST(AgentTest, RoutingHintFollowsTheSystemText) {
  AgentConfig cfg = TestConfig();
  cfg.DisableTaskRouting = false;
  cfg.RouterMaxTokens = 99;
  Harness h(cfg);
  h.provider->Add(TextReply(R"({"strategy":"plan","scope":"medium"})"));
  h.provider->Add(TextReply("done"));
  ASSERT_TRUE(h.Run("go through the handlers and make the error messages consistent everywhere"));
  auto calls = h.provider->Calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_FALSE(calls[0].Streamed);
  EXPECT_EQ(calls[0].Params.MaxTokens, 99);
  EXPECT_TRUE(text::Contains(calls[1].Params.System,
                             kSystem + "\n\n[TASK ROUTING]This is a medium-scope task. Call `plan` tool FIRST to "
                                       "structure your approach.\n\n\n[TASK CONTEXT]\n"));
  // Routing is part of the run: its line carries the run's request identifier.
  auto classified = h.logs.Find("router: classified");
  ASSERT_EQ(classified.size(), 1u);
  auto summary = h.logs.Find("run summary");
  ASSERT_EQ(summary.size(), 1u);
  // The classification's log line must carry a request_id, and it must equal the one in the run
  // summary.
  EXPECT_TRUE(classified[0].Get("request_id"));
  EXPECT_EQ(classified[0].Get("request_id"), summary[0].Get("request_id"));
}

TEST(AgentTest, PersistentMemoriesJoinTheWorkingMemory) {
  testing::TempDir dir;
  // A fresh store in a temporary directory holds two entries, each with a category.
  auto store = memory::persistent::NewStore(dir.Path(".navri/memory.json"));
  ASSERT_TRUE(store);
  ASSERT_TRUE((*store)->Add({"", "The user prefers tabs for indentation", "preference"}));
  ASSERT_TRUE((*store)->Add({"", "The project builds with cmake and ninja", "fact"}));
  Harness h;
  h.agent->SetPersistentStore(*store);
  h.rec.wants_debug = true;
  const std::vector<std::string>& debug = h.rec.debug;
  h.provider->Add(TextReply("done"));
  ASSERT_TRUE(h.Run("how should I indent with tabs"));
  const std::string system = h.provider->StreamRequests()[0].System;
  // Each memory is listed under "[MEMORIES]" as "- [category] text".
  EXPECT_TRUE(text::Contains(system, "\n\n[MEMORIES]\n- [preference] The user prefers tabs for indentation\n"));
  EXPECT_TRUE(text::Contains(system, "- [fact] The project builds with cmake and ninja\n"));
  // The first debug line reports how many memories were loaded.
  EXPECT_EQ(debug[0], "loaded 2 persistent memories");
}

// When the planner tool's framed answer arrives, its steps fill the live plan as s1, s2 with open
// boxes. If the model had already set a plan through update_plan, that plan is kept instead,
// leaving only its goal. The first request never carries a plan.
TEST(AgentTest, PlanResultFillsTheLivePlanUnlessTheModelSetOne) {
  for (bool model_set_plan : {false, true}) {
    SCOPED_TRACE(model_set_plan);
    Harness h;
    ASSERT_TRUE(h.registry->Register(tool::updateplan::New()));
    // Framed as the planner tool frames its answer.
    h.Add("plan", true, false, [](const Context&, std::string_view) {
      return tool::Ok("[PLAN — execute each step below as a tool call]\n\nStep 1: list(path=.) — look\n"
                      "Step 2: read(path=README.md) — learn\n\n[NOW: execute Step 1 by calling the tool directly]");
    });
    if (model_set_plan) h.provider->Add(ToolReply({{"update_plan", R"({"goal":"mine"})"}}));
    h.provider->Add(ToolReply({{"plan", R"({"task":"study"})"}}));
    h.provider->Add(TextReply("done"));
    ASSERT_TRUE(h.Run());
    auto reqs = h.provider->StreamRequests();
    const std::string& last = reqs.back().System;
    if (model_set_plan) {
      EXPECT_TRUE(last.ends_with("\n\n[PLAN]\nGoal: mine\n")) << last;
    } else {
      EXPECT_TRUE(last.ends_with("\n\n[PLAN]\nSteps:\n  [ ] s1: list(path=.) — look\n  [ ] s2: read(path=README.md) — "
                                 "learn\n"))
          << last;
    }
    EXPECT_FALSE(text::Contains(reqs[0].System, "[PLAN]"));
  }
}

// Two conversations on one agent: a run started while another is in the
// middle of its work never sees the other's plan.
TEST(AgentTest, ConversationsKeepTheirOwnPlans) {
  Harness h;
  ASSERT_TRUE(h.registry->Register(tool::updateplan::New()));
  MemoryDouble other;
  // The step is the number of tool messages so far, which tells the responder how far each
  // conversation has come.
  auto step = [](const ChatParams& p) {
    size_t tools = 0;
    for (const auto& m : p.Messages) tools += m.Role == "tool" ? 1 : 0;
    return tools;
  };
  // Conversation A sets its goal, reads, then answers. B sets its goal, then answers.
  h.provider->SetResponder([&](const ChatParams& p) {
    bool a = p.Messages[0].Content == "task A";
    switch (step(p)) {
      case 0: return ToolReply({{"update_plan", a ? R"({"goal":"goal A"})" : R"({"goal":"goal B"})"}});
      case 1: return a ? ToolReply({{"read", "{}"}}) : TextReply("B done");
      default: return TextReply("A done");
    }
  });
  bool started_b = false;
  navri::Result<std::string> b_answer = Fail(Error("not run"));
  // When A's second request is made, B runs to its end on another memory, nested inside A's
  // provider call. B therefore starts and finishes while A is in the middle of its work.
  h.provider->SetOnCall([&](const ChatParams& p) {
    if (p.Messages[0].Content == "task A" && step(p) == 1 && !started_b) {
      started_b = true;
      b_answer = h.agent->Run(Context::Background(), other, "task B");
    }
  });
  auto a_answer = h.Run("task A");
  ASSERT_TRUE(a_answer);
  ASSERT_TRUE(b_answer);
  EXPECT_EQ(*b_answer, "B done");
  // No request may show the other conversation's goal. Every request after the first must show its
  // own.
  for (const auto& p : h.provider->StreamRequests()) {
    bool a = p.Messages[0].Content == "task A";
    EXPECT_FALSE(text::Contains(p.System, a ? "goal B" : "goal A")) << p.System;
    if (step(p) > 0) {
      EXPECT_TRUE(text::Contains(p.System, a ? "Goal: goal A\n" : "Goal: goal B\n")) << p.System;
    }
  }
}

// Two runs on separate threads share one Agent and one provider but use separate memories. Each
// updates its plan twice, and neither may see the other's goal.
TEST(AgentTest, ConcurrentRunsOnDifferentMemories) {
  Harness h;
  ASSERT_TRUE(h.registry->Register(tool::updateplan::New()));
  // Each run's first request waits here until both have arrived, so the two runs overlap.
  std::latch started(2);
  h.provider->SetResponder([](const ChatParams& p) {
    const std::string& who = p.Messages[0].Content;
    // The message count goes 1, then 3 (user, assistant, tool), then 5. So each run updates its
    // plan twice, and the goal names the message count, before answering.
    if (p.Messages.size() < 4) {
      return ToolReply({{"update_plan", DumpJSON(Json{{"goal", who + " " + std::to_string(p.Messages.size())}})}});
    }
    return TextReply(who + " done");
  });
  h.provider->SetOnCall([&](const ChatParams& p) {
    if (p.Messages.size() == 1) started.arrive_and_wait();
  });
  std::vector<std::unique_ptr<MemoryDouble>> mems;
  std::vector<std::future<navri::Result<std::string>>> runs;
  // The memories live on the heap: the unique_ptr keeps each address fixed while the vector grows,
  // and each thread holds a reference to one.
  for (std::string who : {"left", "right"}) {
    mems.push_back(std::make_unique<MemoryDouble>());
    runs.push_back(std::async(std::launch::async, [&h, &m = *mems.back(), who] {
      return h.agent->Run(Context::Background(), m, who);
    }));
  }
  EXPECT_EQ(*runs[0].get(), "left done");
  EXPECT_EQ(*runs[1].get(), "right done");
  for (const auto& p : h.provider->StreamRequests()) {
    bool left = p.Messages[0].Content == "left";
    EXPECT_FALSE(text::Contains(p.System, left ? "Goal: right" : "Goal: left")) << p.System;
  }
}

// A tool that runs a child agent on a fresh memory under the tool call's
// context, the way the sub-agent tool does.
TEST(AgentTest, SubAgentSharesItsParentsPlan) {
  Harness h;
  auto update_plan = tool::updateplan::New();
  ASSERT_TRUE(h.registry->Register(update_plan));
  auto child_registry = std::make_shared<tool::Registry>();
  ASSERT_TRUE(child_registry->Register(update_plan));
  auto child_provider = std::make_shared<ScriptedProvider>();
  child_provider->Add(ToolReply({{"update_plan", R"({"goal":"child goal"})"}}));
  child_provider->Add(TextReply("child done"));
  AgentConfig child_cfg = TestConfig();
  Agent child(child_cfg, Tok(), child_registry, log::Discard(), kSystem, child_provider, model::NewQwen3());
  h.Add("subagent", true, false, [&](const Context& ctx, std::string_view) {
    MemoryDouble fresh;
    auto r = child.Run(ctx, fresh, "child task");
    return r ? tool::Ok(*r) : tool::ErrorResult(r.error().Message());
  });
  h.provider->Add(ToolReply({{"update_plan", R"({"goal":"parent goal"})"}}));
  h.provider->Add(ToolReply({{"subagent", R"({"task":"x"})"}}));
  h.provider->Add(TextReply("done"));
  ASSERT_TRUE(h.Run());
  auto reqs = h.provider->StreamRequests();
  // The parent's second request shows the goal the parent set.
  EXPECT_TRUE(text::Contains(reqs[1].System, "Goal: parent goal\n"));
  // After the child's run, the parent's plan carries the child's goal: the two share one plan.
  EXPECT_TRUE(reqs[2].System.ends_with("\n\n[PLAN]\nGoal: child goal\n")) << reqs[2].System;
  auto child_reqs = child_provider->StreamRequests();
  // The child starts from its parent's plan and does not erase it.
  EXPECT_TRUE(text::Contains(child_reqs[0].System, "\n\n[PLAN]\nGoal: parent goal\n")) << child_reqs[0].System;
  EXPECT_TRUE(text::Contains(child_reqs[1].System, "Goal: child goal\n"));
}

// Cancels once the run is waiting, either inside a tool or inside a model call. The run must end
// within ten seconds with a cancellation error.
TEST(AgentTest, CancellationEndsTheRunPromptly) {
  struct Case {
    const char* name;
    bool in_tool;
  };
  for (const Case& c : {Case{"during a model call", false}, Case{"during a tool", true}}) {
    SCOPED_TRACE(c.name);
    Harness h;
    std::latch waiting(1);
    // Signals that it has started, then waits until the context is done and returns its error.
    h.Add("slow", false, false, [&](const Context& ctx, std::string_view) -> navri::Result<tool::Result> {
      waiting.count_down();
      ctx.Wait();
      return Fail(ctx.Err());
    });
    if (c.in_tool) {
      // The write follows the slow tool in the same reply, so it would start only after the
      // cancellation.
      h.provider->Add(ToolReply({{"slow", "{}"}, {"write", "{}"}}));
    } else {
      ScriptedReply block = TextReply("never");
      // This reply blocks until the request's context is done, and the call hook signals that the
      // model call has begun.
      block.BlockUntilDone = true;
      h.provider->Add(block);
      h.provider->SetOnCall([&](const ChatParams&) { waiting.count_down(); });
    }
    // Any later provider call gets a plain answer instead of running out of script.
    h.provider->SetFallback(TextReply("after cancel"));
    auto [ctx, cancel] = WithCancel(Context::Background());
    auto run = std::async(std::launch::async, [&h, ctx = ctx] { return h.agent->Run(ctx, h.mem, "task"); });
    waiting.wait();
    cancel();
    ASSERT_EQ(run.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    auto r = run.get();
    ASSERT_FALSE(r);
    // The model call, or the memory before it, fails on the done context.
    EXPECT_TRUE(r.error().Message().ends_with("context canceled")) << r.error().Message();
    // The error must still be recognised as a cancellation, whatever it is wrapped in.
    EXPECT_TRUE(r.error().Is(ErrCanceled()));
    if (!c.in_tool) {
      EXPECT_EQ(r.error().Message(), "provider chat: context canceled");
    }
    if (c.in_tool) {
      EXPECT_TRUE(h.write->Calls().empty());  // not started once the run was cancelled
      // Both calls get a record: the slow tool reports its own cancellation, and the write, which
      // never ran, gets the same message.
      EXPECT_EQ(h.ToolMessages(),
                (std::vector<std::string>{Record("error executing tool: context canceled", true),
                                          Record("error executing tool: context canceled", true)}));
    }
  }
}

}  // namespace
}  // namespace navri::agent
