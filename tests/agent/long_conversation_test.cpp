// Long, tool-heavy conversations driven through the real wiring (system
// prompt, tools, store, OpenAI client) against a model server that enforces
// its context window exactly, the way users run navri on a local model.

#include <algorithm>
#include <deque>
#include <map>
#include <fstream>
#include <mutex>

#include <gtest/gtest.h>

#include "bootstrap/bootstrap.h"
#include "base/json.h"
#include "base/text.h"
#include "memory/history/store.h"
#include "memory/summarize/exchange.h"
#include "provider/factory/factory.h"
#include "provider/openai/client.h"
#include "support/fake_model_server.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace navri::agent {
namespace {

using testsupport::ContextWindow;
using testsupport::FakeModelServer;
using testsupport::OverflowWording;
using testsupport::RecordedRequest;
using testsupport::Reply;

const tokenizer::Tokenizer& Tok() {
  static const tokenizer::Tokenizer tok = *tokenizer::New("o200k_base");
  return tok;
}

Reply Answer(std::string_view text) {
  return testsupport::SSEReply({testsupport::chunk::Content(text), testsupport::chunk::Finish("stop")});
}

Reply Summary(std::string_view text) { return testsupport::JSONReply(testsupport::ChatCompletionBody(text)); }

bool IsCondensation(const Json& body) {
  return text::Contains(body["messages"][0].value("content", ""), "## Goal");
}
bool IsOverview(const Json& body) {
  return text::Contains(body["messages"][0].value("content", ""), "structured overview");
}

// One conversation of the real wiring against the fake server. Agent
// requests (streamed) are answered from a list; summarizer requests by a
// function of their own.
// Keeps the debug lines of a run; everything runs unasked.
struct DebugLines : agent::RunObserver {
  std::vector<std::string>* into;
  explicit DebugLines(std::vector<std::string>* d) : into(d) {}
  tool::ApprovalPolicy Approval() const override { return {.approve = tool::Approve::kAll}; }
  bool WantsDebug() const override { return true; }
  void Debug(std::string_view line) override { into->emplace_back(line); }
};

struct Conversation {
  FakeModelServer server;
  testing::TempDir dir;
  testing::LogCapture logs;
  std::vector<std::string> debug;
  std::unique_ptr<bootstrap::Components> comps;
  std::shared_ptr<memory::Memory> mem;

  std::mutex mu;
  std::deque<Reply> agent_replies;
  std::function<Reply(const Json& body)> summarizer = [](const Json& body) {
    return Summary(IsCondensation(body) ? "## Goal\nSUMMARY OF THE EARLIER WORK" : "OVERVIEW OF THE DATA");
  };
  int calls = 0;
  bool text_calls = false;  // tool calls written in the content, for the text-protocol client

  Conversation(int64_t context_size, ContextWindow window,
               std::function<void(bootstrap::Config&, FakeModelServer&)> adjust = nullptr) {
    server.EnforceWindow(window, Tok());
    server.Handle("POST", "/v1/chat/completions", [this](const RecordedRequest& req) {
      Json body = req.JSON();
      std::lock_guard lock(mu);
      if (!body.value("stream", false)) return summarizer(body);
      if (agent_replies.empty()) return Answer("nothing scripted");
      Reply r = std::move(agent_replies.front());
      agent_replies.pop_front();
      return r;
    });
    bootstrap::Config cfg;
    cfg.Logger = logs.Logger();
    cfg.Provider = provider::openai::New(server.BaseURL());
    cfg.AgentCfg = bootstrap::DefaultAgentConfig(context_size);
    cfg.AgentCfg.DisableTaskRouting = true;
    cfg.MemoryCfg = bootstrap::DefaultStoreConfig(context_size);
    cfg.ModelName = "qwen3-coder";
    cfg.EmbeddingProvider = "none";
    if (adjust) adjust(cfg, server);
    auto built = bootstrap::Build(Context::Background(), cfg);
    EXPECT_TRUE(built) << built.error().Message();
    comps = std::make_unique<bootstrap::Components>(std::move(*built));
    mem = comps->Memory;
  }

  // A model turn calling one tool.
  void Call(std::string_view name, const Json& args) {
    std::string id = fmt::format("call_{}", ++calls);
    std::lock_guard lock(mu);
    if (text_calls) {
      std::string call = DumpJSON(Json{{"name", std::string(name)}, {"arguments", args}});
      agent_replies.push_back(Answer("<tool_call>\n" + call + "\n</tool_call>"));
      return;
    }
    agent_replies.push_back(testsupport::SSEReply({testsupport::chunk::ToolCall(0, id, name, DumpJSON(args)),
                                                   testsupport::chunk::Finish("tool_calls")}));
  }
  void Say(std::string_view text) {
    std::lock_guard lock(mu);
    agent_replies.push_back(Answer(text));
  }
  void Read(const std::string& path) { Call("read", Json{{"path", path}}); }

  std::string File(const std::string& name, const std::string& content) {
    std::string path = dir.Path(name);
    std::ofstream(path) << content;
    return path;
  }

  Result<std::string> Run(std::string_view input) {
    DebugLines observer(&debug);
    return comps->Agent->Run(Context::Background(), *mem, input, observer);
  }

  // What the agent sent (streamed requests), in order; refused ones included.
  std::vector<RecordedRequest> AgentRequests() const {
    std::vector<RecordedRequest> out;
    for (auto& r : server.Requests()) {
      if (r.Target.ends_with("/chat/completions") && r.JSON().value("stream", false)) out.push_back(r);
    }
    return out;
  }
  std::vector<RecordedRequest> SummarizerRequests() const {
    std::vector<RecordedRequest> out;
    for (auto& r : server.Requests()) {
      if (r.Target.ends_with("/chat/completions") && !r.JSON().value("stream", false)) out.push_back(r);
    }
    return out;
  }
};

// Every message's content of a request, joined.
std::string AllText(const RecordedRequest& r) {
  std::string out;
  const Json body = r.JSON();
  for (const auto& m : body["messages"]) {
    if (!m.contains("content") || !m["content"].is_string()) continue;
    out += memory::summarize::DecodeToolResult(m["content"].get<std::string>()).Content + "\n";
  }
  return out;
}

std::string NumberedLines(int n, std::string_view stem) {
  std::string out;
  for (int i = 1; i <= n; ++i) out += fmt::format("{} {} = {};\n", stem, i, i * 7);
  return out;
}

int LinesSeen(const std::string& text, int n, std::string_view stem) {
  int seen = 0;
  for (int i = 1; i <= n; ++i) seen += text::Contains(text, fmt::format("{} {} = {};", stem, i, i * 7)) ? 1 : 0;
  return seen;
}

// A server whose real window is smaller than --context-size refuses a
// request for the reply it asks for; the retry is built for the window the
// server reported and goes through. (A refusal of the prompt itself takes the
// emergency path, below.)
TEST(LongConversation, OverflowRetryConverges) {
  struct Case {
    const char* name;
    int64_t server_window;
    OverflowWording wording;
  } cases[] = {
      {"vllm at 6,400", 6400, OverflowWording::kVLLM},
      {"vllm at 6,800", 6800, OverflowWording::kVLLM},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Conversation conv(8192, {c.server_window, c.wording});
    std::string a = conv.File("a.txt", NumberedLines(150, "alpha"));
    std::string b = conv.File("b.txt", NumberedLines(150, "beta"));
    conv.Read(a);
    conv.Read(b);
    conv.Say("both read");
    auto answer = conv.Run("read a.txt and then b.txt");
    ASSERT_TRUE(answer) << answer.error().Message();
    EXPECT_EQ(*answer, "both read");

    auto reqs = conv.AgentRequests();
    int refused = 0;
    for (size_t i = 0; i < reqs.size(); ++i) {
      if (!reqs[i].Refused) continue;
      ++refused;
      ASSERT_LT(i + 1, reqs.size());
      const auto& retry = reqs[i + 1];
      EXPECT_FALSE(retry.Refused);
      int64_t max_tokens = retry.JSON()["max_tokens"];
      EXPECT_LE(retry.PromptTokens + max_tokens, c.server_window);
      EXPECT_LT(retry.PromptTokens + max_tokens,
                reqs[i].PromptTokens + reqs[i].JSON()["max_tokens"].get<int64_t>());
    }
    EXPECT_GE(refused, 1);
    // Once told, the store builds for the server's window: one refusal is enough.
    EXPECT_EQ(refused, 1);
  }
}

// The input itself does not fit: the overview request and the emergency
// list are bounded by the server's window, and the list ends where the
// conversation does, never with an assistant message.
TEST(LongConversation, EmergencyRecoveryFitsTheServer) {
  Conversation conv(16384, {8192, OverflowWording::kLlamaCpp});
  std::vector<std::string> files;
  for (int i = 0; i < 4; ++i) {
    files.push_back(conv.File(fmt::format("f{}.txt", i), NumberedLines(400, fmt::format("file{}", i))));
    conv.Read(files.back());
  }
  conv.Say("all four read");
  auto answer = conv.Run("read the four files one by one");
  ASSERT_TRUE(answer) << answer.error().Message();
  EXPECT_EQ(*answer, "all four read");

  bool refused = false;
  for (const auto& r : conv.server.Requests()) {
    if (!r.Target.ends_with("/chat/completions")) continue;
    if (r.Refused) {
      EXPECT_FALSE(refused) << "a second refusal";
      refused = true;
      continue;
    }
    if (!refused) continue;
    // Everything sent after the refusal fits the server, reply included.
    Json body = r.JSON();
    EXPECT_LE(r.PromptTokens + body.value("max_tokens", int64_t{0}), 8192) << body["messages"][0].value("content", "");
    if (body.value("stream", false)) {
      EXPECT_NE(body["messages"].back().value("role", ""), "assistant");
    }
  }
  EXPECT_TRUE(refused);
  auto overviews = conv.SummarizerRequests();
  EXPECT_TRUE(std::any_of(overviews.begin(), overviews.end(), [](const auto& r) { return IsOverview(r.JSON()); }));
}

// A summarizer that fails or hangs (cut at its deadline) is tried at most
// once per user turn, and after N failures in a row not in the next 2^N - 1
// turns: over 12 turns past the threshold, in the first, third and seventh.
TEST(LongConversation, FailingSummarizerBacksOff) {
  struct Case {
    const char* name;
    bool hang;
  } cases[] = {{"fails", false}, {"hangs", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Conversation conv(8192, {0}, [](bootstrap::Config& cfg, FakeModelServer&) {
      cfg.MemoryCfg.CondenseThresholdPct = 30;
      cfg.MemoryCfg.SummarizeTimeout = std::chrono::milliseconds(300);
    });
    conv.summarizer = [&](const Json&) {
      Reply r = testsupport::TextReply("summarizer down", 500);
      if (c.hang) r.HeadDelay = testsupport::kForever;
      return r;
    };
    std::vector<size_t> attempts;
    for (int turn = 0; turn < 14; ++turn) {
      const size_t before = conv.SummarizerRequests().size();
      conv.Read(conv.File(fmt::format("e{}.txt", turn), NumberedLines(120, fmt::format("early{}", turn))));
      conv.Call("list", Json{{"path", conv.dir.Path("")}});
      conv.Say("read");
      ASSERT_TRUE(conv.Run(fmt::format("read early file {}", turn)));
      attempts.push_back(conv.SummarizerRequests().size() - before);
    }
    // The first attempt comes once the view has passed the threshold; every
    // later turn is past it too.
    const auto first = std::find(attempts.begin(), attempts.end(), 1u) - attempts.begin();
    ASSERT_LE(first, 2);
    std::vector<size_t> want(14, 0);
    for (auto t : {first, first + 2, first + 6}) want[static_cast<size_t>(t)] = 1;
    EXPECT_EQ(attempts, want);
  }
}

// When a stale loop forces the final answer, the request for it still shows
// what the run gathered: the tool results are there, not one-line notes.
TEST(LongConversation, FinalAnswerSeesTheGatheredResults) {
  Conversation conv(32768, {0});
  std::string path = conv.File("notes.txt", NumberedLines(60, "gamma"));
  for (int i = 0; i < 4; ++i) conv.Read(path);  // the last three are cache hits
  conv.Say("final");
  auto answer = conv.Run("what does notes.txt say");
  ASSERT_TRUE(answer) << answer.error().Message();
  EXPECT_EQ(conv.logs.Count("stale loop detected, forcing finalization"), 1u);
  auto reqs = conv.AgentRequests();
  ASSERT_EQ(reqs.size(), 5u);
  Json last = reqs.back().JSON();
  EXPECT_FALSE(last.contains("tools"));
  std::string text = AllText(reqs.back());
  EXPECT_EQ(LinesSeen(text, 60, "gamma"), 60);
  EXPECT_FALSE(text::Contains(text, "[read: результат"));
  EXPECT_TRUE(text::Contains(last["messages"].back().value("content", ""), "Please provide your final answer now"));
  // The request is not stored: the run's exchange ends with the answer.
  auto stored = conv.mem->OriginalMessages();
  EXPECT_EQ(stored.back().Content, "final");
  for (const auto& m : stored) EXPECT_FALSE(text::Contains(m.Content, "Please provide your final answer now"));
}

// Once a range is condensed, its summary goes with every later request,
// however many exchanges follow and whatever the relevance ranking thinks.
TEST(LongConversation, CondensationSummariesStay) {
  Conversation conv(8192, {0}, [](bootstrap::Config& cfg, FakeModelServer&) { cfg.MemoryCfg.CondenseThresholdPct = 40; });
  for (int i = 0; i < 8 && conv.SummarizerRequests().empty(); ++i) {
    conv.Read(conv.File(fmt::format("s{}.txt", i), NumberedLines(120, fmt::format("sigma{}", i))));
    conv.Say("done");
    ASSERT_TRUE(conv.Run(fmt::format("read file number {}", i)));
  }
  ASSERT_FALSE(conv.SummarizerRequests().empty());
  const size_t condensed_at = conv.AgentRequests().size();
  for (int i = 0; i < 6; ++i) {
    conv.Say("ok");
    ASSERT_TRUE(conv.Run(fmt::format("unrelated question {} about weather", i)));
  }
  auto reqs = conv.AgentRequests();
  for (size_t i = condensed_at; i < reqs.size(); ++i) {
    EXPECT_TRUE(text::Contains(AllText(reqs[i]), "SUMMARY OF THE EARLIER WORK")) << "request " << i;
  }
}

// At 8,192 tokens with the default system text and tools there is room for
// the newest exchange: a file read reaches the model with most of its lines,
// a long request is sent whole, and one that cannot fit is refused clearly.
TEST(LongConversation, SmallWindowKeepsTheNewestExchange) {
  {
    // 200 short lines: about 1,000 tokens, within the cap of one result.
    Conversation conv(8192, {8192, OverflowWording::kLlamaCpp});
    std::string file;
    for (int i = 1; i <= 200; ++i) file += fmt::format("d{}\n", i);
    conv.Read(conv.File("big.txt", file));
    conv.Say("read it");
    ASSERT_TRUE(conv.Run("read big.txt"));
    auto reqs = conv.AgentRequests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_FALSE(reqs[1].Refused);
    std::string text = AllText(reqs[1]);
    int seen = 0;
    for (int i = 1; i <= 200; ++i) seen += text::Contains(text, fmt::format("|d{}\n", i)) ? 1 : 0;
    // The memory sends the exchange whole (the reply gives up a little); only
    // the agent's cap of one result at this window shortens the file.
    EXPECT_GT(seen, 140);
    EXPECT_TRUE(std::none_of(conv.debug.begin(), conv.debug.end(),
                             [](const std::string& l) { return l.starts_with("exchange compress:"); }));
  }
  {
    Conversation conv(8192, {8192, OverflowWording::kLlamaCpp});
    std::string request = "please consider: " + NumberedLines(90, "epsilon");
    ASSERT_GT(Tok().CountTokens(request), 618);
    conv.Say("fine");
    ASSERT_TRUE(conv.Run(request));
    EXPECT_TRUE(conv.AgentRequests()[0].LastUserMessage().starts_with(request + "\n\n[TASK CONTEXT]"));
  }
  {
    Conversation conv(8192, {8192, OverflowWording::kLlamaCpp});
    auto r = conv.Run(NumberedLines(1200, "zeta"));
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Message().starts_with("message too long: ~")) << r.error().Message();
    EXPECT_TRUE(text::Contains(r.error().Message(), "tokens, the window leaves room for ~")) << r.error().Message();
    EXPECT_TRUE(conv.AgentRequests().empty());
  }
}

// Facts and notes count the lines of what the tool returned, not of its JSON
// record; a failed command is told as failed; the texts follow --lang.
TEST(LongConversation, ToolActivityReachesTheTimeline) {
  struct Case {
    const char* lang;
    const char* read_fact;  // {} the file's number
    const char* failed_exec;
    const char* note;
    const char* acknowledged;
  } cases[] = {
      {"ru", "finding: прочитан t{}.txt (32 строк)", "action: не удалось: команда echo build failed >&2; false",
       "[read: результат ~32 строк, данные использованы в ответе выше]", "Принято."},
      {"en", "finding: read t{}.txt (32 lines)", "action: failed: command echo build failed >&2; false",
       "[read: a result of ~32 lines, its data was used in the answer above]", "Understood."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lang);
    Conversation conv(32768, {0}, [&](bootstrap::Config& cfg, FakeModelServer&) { cfg.MemoryCfg.Language = c.lang; });
    for (int i = 0; i < 3; ++i) {
      conv.Read(conv.File(fmt::format("t{}.txt", i), NumberedLines(30, fmt::format("theta{}", i))));
      conv.Say("read");
      ASSERT_TRUE(conv.Run(fmt::format("read t{}.txt", i)));
    }
    conv.Call("exec", Json{{"command", "echo build failed >&2; false"}});
    conv.Say("ran");
    ASSERT_TRUE(conv.Run("run the build"));
    conv.Say("fine");
    ASSERT_TRUE(conv.Run("anything else?"));

    Json msgs = conv.AgentRequests().back().JSON()["messages"];
    std::string first = msgs[1].value("content", "");
    ASSERT_TRUE(first.starts_with("[FACT TIMELINE]\n")) << first;
    EXPECT_EQ(msgs[2].value("content", ""), c.acknowledged);
    // The read tool numbers 31 lines (the file ends with a newline) and ends each with one.
    for (int i = 0; i < 3; ++i) {
      EXPECT_TRUE(text::Contains(first, fmt::format(fmt::runtime(c.read_fact), i))) << first;
    }
    EXPECT_TRUE(text::Contains(first, c.failed_exec)) << first;
    EXPECT_TRUE(text::Contains(first, "error: exec: ")) << first;
    // The older exchanges' long results went as notes with the real line count.
    std::string all = AllText(conv.AgentRequests().back());
    EXPECT_TRUE(text::Contains(all, c.note)) << all;
  }
}

// A condensation summary is written from a transcript that carries the tool
// results, so its findings have something to work from.
TEST(LongConversation, CondensationSeesToolResults) {
  Conversation conv(8192, {8192, OverflowWording::kVLLM},
                    [](bootstrap::Config& cfg, FakeModelServer&) { cfg.MemoryCfg.CondenseThresholdPct = 40; });
  for (int i = 0; i < 8 && conv.SummarizerRequests().empty(); ++i) {
    conv.Read(conv.File(fmt::format("k{}.txt", i), NumberedLines(120, fmt::format("kappa{}", i))));
    conv.Say("done");
    ASSERT_TRUE(conv.Run(fmt::format("read k{}.txt", i)));
  }
  auto sums = conv.SummarizerRequests();
  ASSERT_FALSE(sums.empty());
  std::string transcript = sums[0].JSON()["messages"][1].value("content", "");
  EXPECT_TRUE(text::Contains(transcript, "Tool result (read): 1|kappa0 1 = 7;")) << transcript;
  EXPECT_FALSE(sums[0].Refused);
  EXPECT_LE(sums[0].PromptTokens + sums[0].JSON()["max_tokens"].get<int64_t>(), 8192);
}

// Every text is embedded once for the life of the conversation.
TEST(LongConversation, EmbeddingsAreComputedOncePerText) {
  std::mutex mu;
  std::map<std::string, int> embedded;
  auto vectors = [&](const RecordedRequest& req) {
    Json out = Json::array();
    std::lock_guard lock(mu);
    const Json body = req.JSON();
    for (const auto& t : body["input"]) {
      std::string s = t.get<std::string>();
      ++embedded[s];
      out.push_back({{"embedding", {static_cast<double>(s.size() % 7) + 1, 1.0, 0.5}}});
    }
    return testsupport::JSONReply(DumpJSON(Json{{"data", out}}));
  };
  Conversation conv(32768, {0}, [&](bootstrap::Config& cfg, FakeModelServer& server) {
    server.Handle("POST", "/v1/embeddings", vectors);
    cfg.EmbeddingProvider = "openai";
    cfg.EmbeddingModel = "embed";
    cfg.EmbeddingBaseURL = server.BaseURL();
  });
  for (int i = 0; i < 8; ++i) {
    conv.Call("list", Json{{"path", conv.dir.Path("")}});
    conv.Say("listed");
    ASSERT_TRUE(conv.Run(fmt::format("list the folder, round {}", i)));
  }
  EXPECT_TRUE(std::any_of(conv.debug.begin(), conv.debug.end(), [](const std::string& l) {
    return l.starts_with("context builder: retriever=HybridRetriever (embedding=openai dim=3");
  }));
  std::lock_guard lock(mu);
  ASSERT_GT(embedded.size(), 3u);
  for (const auto& [text, times] : embedded) EXPECT_EQ(times, 1) << text;
}

// The tail layout keeps one system message, first, and the same at every
// iteration, with either client; the per-iteration text ends the request.
TEST(LongConversation, TailLayoutOnBothClients) {
  for (const char* client : {"openai", "raw"}) {
    SCOPED_TRACE(client);
    Conversation conv(32768, {0}, [&](bootstrap::Config& cfg, FakeModelServer& server) {
      cfg.Provider = provider::factory::New(client, server.BaseURL(), "qwen3-coder", "", nullptr);
      cfg.AgentCfg.PromptLayout = PromptLayout::kTail;
    });
    conv.text_calls = std::string_view(client) == "raw";
    conv.Read(conv.File("a.txt", NumberedLines(10, "iota")));
    conv.Call("list", Json{{"path", conv.dir.Path("")}});
    conv.Say("done");
    ASSERT_TRUE(conv.Run("read a.txt and list the folder"));
    auto reqs = conv.AgentRequests();
    ASSERT_EQ(reqs.size(), 3u);
    for (size_t i = 0; i < reqs.size(); ++i) {
      Json msgs = reqs[i].JSON()["messages"];
      EXPECT_EQ(msgs[0]["role"], "system");
      EXPECT_EQ(msgs[0]["content"], reqs[0].JSON()["messages"][0]["content"]);
      for (size_t k = 1; k < msgs.size(); ++k) EXPECT_NE(msgs[k]["role"], "system");
      EXPECT_EQ(msgs.back()["role"], "user");
      EXPECT_TRUE(msgs.back()["content"].get<std::string>().ends_with(fmt::format("Iteration: {}/50", i + 1)));
      // Everything before the tail is what the previous request sent.
      if (i > 0) {
        std::string prev = testsupport::ChatTemplate(reqs[i - 1].JSON());
        std::string cur = testsupport::ChatTemplate(reqs[i].JSON());
        size_t same = 0;
        while (same < prev.size() && same < cur.size() && prev[same] == cur[same]) ++same;
        EXPECT_GT(same, prev.rfind("[TASK CONTEXT]") - 200) << client;
      }
    }
  }
}

// A window that cannot hold the instructions and tools fails the request at
// once, without retries, in words that say why and what to change, the
// server's own included; the next request is not sent at all. With task
// routing the one request is the classifier's.
TEST(LongConversation, WindowTooSmallForAnyRequest) {
  for (bool routing : {false, true}) {
    SCOPED_TRACE(routing ? "routing" : "no routing");
    Conversation conv(32768, {4096, OverflowWording::kLlamaCpp},
                      [&](bootstrap::Config& cfg, FakeModelServer&) { cfg.AgentCfg.DisableTaskRouting = !routing; });
    auto r = conv.Run("hello there, how are you today");
    ASSERT_FALSE(r);
    const std::string& msg = r.error().Message();
    EXPECT_TRUE(msg.starts_with("the model's window of 4096 tokens cannot hold a request: ")) << msg;
    EXPECT_TRUE(text::Contains(msg, "the server said: the request exceeds the available context size")) << msg;
    EXPECT_TRUE(text::Contains(msg, "llama.cpp: -c 8192; Ollama: num_ctx; LM Studio: the model's context length"))
        << msg;
    EXPECT_TRUE(text::Contains(msg, "--context-size")) << msg;
    ASSERT_EQ(conv.server.RequestCount(), 1u);
    EXPECT_EQ(conv.server.LastRequest().JSON().value("stream", false), !routing);

    auto again = conv.Run("and now, how are you?");
    ASSERT_FALSE(again);
    EXPECT_TRUE(again.error().Message().starts_with("the model's window of 4096 tokens cannot hold a request: "));
    EXPECT_EQ(conv.server.RequestCount(), 1u);
  }
}

// The server's window, asked at start through whichever endpoint the server
// has, sizes every request from the first: a read that would overflow a
// 32k-sized request goes through unrefused. A server that says nothing keeps
// --context-size.
TEST(LongConversation, ServerReportsItsWindow) {
  struct Case {
    const char* name;
    std::string method, target, body;
    std::string source;  // "": the server says nothing
  } cases[] = {
      {"llama.cpp", "GET", "/props", R"({"default_generation_settings":{"n_ctx":12288},"total_slots":1})",
       "llama.cpp /props"},
      {"llama.cpp, older", "GET", "/props", R"({"n_ctx":12288})", "llama.cpp /props"},
      {"vLLM", "GET", "/v1/models", R"({"object":"list","data":[{"id":"qwen3-coder","max_model_len":12288}]})",
       "vLLM /v1/models"},
      {"LM Studio", "GET", "/api/v0/models",
       R"({"data":[{"id":"other","loaded_context_length":65536},{"id":"qwen3-coder","state":"loaded","max_context_length":131072,"loaded_context_length":12288}]})",
       "LM Studio /api/v0/models"},
      {"Ollama ps", "GET", "/api/ps", R"({"models":[{"name":"qwen3-coder","model":"qwen3-coder","context_length":12288}]})",
       "Ollama /api/ps"},
      {"Ollama show", "POST", "/api/show", R"({"parameters":"temperature 0.7\nnum_ctx 12288","model_info":{}})",
       "Ollama /api/show"},
      {"nothing said", "GET", "/nowhere", "{}", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Conversation conv(32768, {c.source.empty() ? 0 : 12288, OverflowWording::kVLLM},
                      [&](bootstrap::Config& cfg, FakeModelServer& server) {
                        server.Handle(c.method, c.target,
                                      [&](const RecordedRequest&) { return testsupport::JSONReply(c.body); });
                        cfg.ServerURL = server.BaseURL();
                      });
    ASSERT_NE(conv.comps->WindowProbe, nullptr);
    ASSERT_TRUE(conv.comps->WindowProbe->WaitProbed(std::chrono::seconds(30)));
    conv.Read(conv.File("big.txt", NumberedLines(400, "omega")));
    conv.Say("read");
    auto answer = conv.Run("read big.txt");
    ASSERT_TRUE(answer) << answer.error().Message();
    auto reqs = conv.AgentRequests();
    ASSERT_EQ(reqs.size(), 2u);
    const std::string note = conv.comps->WindowProbe->Note();
    if (c.source.empty()) {
      EXPECT_EQ(note, "");
      EXPECT_EQ(reqs[0].JSON()["max_tokens"], 4096);
      continue;
    }
    EXPECT_EQ(note, "the model server's window is 12288 tokens (" + c.source +
                        "), smaller than --context-size 32768: requests are built for 12288");
    for (const auto& r : reqs) EXPECT_FALSE(r.Refused);
    EXPECT_LE(reqs[1].PromptTokens + reqs[1].JSON()["max_tokens"].get<int64_t>(), 12288);
  }
}

}  // namespace
}  // namespace navri::agent
