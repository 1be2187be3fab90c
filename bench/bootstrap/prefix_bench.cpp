// How much of each request a local model server has to process again.
//
// Servers such as llama.cpp keep the computed state of the previous prompt and
// reuse the longest prefix the next request shares with it; everything after
// the first token that differs is processed again. This drives the real wiring
// (system prompt, tools, store, client) through a scripted conversation at a
// 32k window: four earlier runs, then one run of a 20-iteration tool loop.
// For each loop iteration it lays the request out as a chat template does,
// tokenizes it and counts the tokens after the first difference from the
// previous request ("re-processed tokens"; they include what the iteration
// added, which any layout must send) and the tokens of the previous request
// after that point ("discarded": computed state the server throws away).
//
// OneSlot replays every request of a whole session (the task classifier's,
// the agent's, the summarizer's) in order against one cached prompt, as a
// server with one slot keeps it (llama.cpp with one slot, LM Studio, Ollama
// with one parallel request): each request is processed from the first token
// that differs from the cached one, and then becomes the cache.
//
//   cmake -S . -B build/bench -G Ninja -DNAVRI_BENCH=ON -DCMAKE_BUILD_TYPE=Release
//   cmake --build build/bench --target bench_bootstrap
//   build/bench/bench/bench_bootstrap --benchmark_filter='PromptPrefix|OneSlot'


#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <algorithm>
#include <deque>
#include <map>
#include <mutex>
#include <numeric>

#include "bootstrap/bootstrap.h"
#include "base/json.h"
#include "provider/factory/factory.h"
#include "support/fake_model_server.h"
#include "support/temp_dir.h"

namespace navri::bootstrap {
namespace {

using testsupport::FakeModelServer;
using testsupport::Reply;

constexpr int64_t kWindow = 32768;
constexpr int kLoopIterations = 20;

const tokenizer::Tokenizer& Tok() {
  static const tokenizer::Tokenizer tok = *tokenizer::New("o200k_base");
  return tok;
}

// A source file of n lines that reads like code.
std::string Source(int module, int n) {
  std::string out = fmt::format("// module {}: request handling\n#include \"module{}.h\"\n\n", module, module);
  for (int i = 0; out.size() < 40 || i < n; ++i) {
    switch (i % 5) {
      case 0: out += fmt::format("Status Handler{}::Serve{}(const Request& req) {{\n", module, i); break;
      case 1: out += fmt::format("  if (!req.valid()) return Error(\"bad request {}\");\n", i); break;
      case 2: out += fmt::format("  auto r = store_.Lookup(req.key(), /*retries=*/{});\n", i % 4); break;
      case 3: out += "  if (!r) return r.error().Wrap(\"lookup\");\n"; break;
      default: out += "  return Ok(*r);\n}\n"; break;
    }
  }
  return out;
}

bool IsClassification(const testsupport::RecordedRequest& req) {
  const Json body = req.JSON();
  if (!body.contains("messages") || body["messages"].empty()) return false;
  const Json& last = body["messages"].back();
  return last.is_object() && last.value("content", "").find("[TASK CLASSIFICATION]") != std::string::npos;
}

struct Loop {
  FakeModelServer server;
  testing::TempDir dir;
  std::unique_ptr<Components> comps;
  std::mutex mu;
  std::deque<Reply> replies;
  int calls = 0;
  bool text_calls = false;  // the text-protocol client reads calls from the content

  Loop(agent::PromptLayout layout, const std::string& client, bool routing = false) : text_calls(client == "raw") {
    server.Handle("POST", "/v1/chat/completions", [this](const testsupport::RecordedRequest& req) {
      std::lock_guard lock(mu);
      if (IsClassification(req)) {
        return testsupport::JSONReply(testsupport::ChatCompletionBody(
            R"({"scope": "medium", "strategy": "plan", "needs_clarification": false, "extracted_facts": []})"));
      }
      if (!req.JSON().value("stream", false) || replies.empty()) {
        return testsupport::JSONReply(testsupport::ChatCompletionBody("## Goal\nsummary"));
      }
      Reply r = std::move(replies.front());
      replies.pop_front();
      return r;
    });
    Config cfg;
    cfg.Logger = log::Discard();
    cfg.Provider = provider::factory::New(client, server.BaseURL(), "qwen3-coder", "", nullptr);
    cfg.AgentCfg = DefaultAgentConfig(kWindow);
    cfg.AgentCfg.DisableTaskRouting = !routing;
    cfg.AgentCfg.PromptLayout = layout;
    cfg.MemoryCfg = DefaultStoreConfig(kWindow);
    cfg.ModelName = "qwen3-coder";
    cfg.EmbeddingProvider = "none";
    auto built = Build(Context::Background(), cfg);
    if (built) comps = std::make_unique<Components>(std::move(*built));
    for (int m = 0; m < 24; ++m) dir.Write(fmt::format("src/module{}.cc", m), Source(m, 40 + (m * 37) % 100));
  }

  void Call(std::string_view name, const Json& args) {
    std::lock_guard lock(mu);
    if (text_calls) {
      std::string call = DumpJSON(Json{{"name", std::string(name)}, {"arguments", args}});
      replies.push_back(testsupport::SSEReply({testsupport::chunk::Content("Looking further.\n<tool_call>\n" + call +
                                                                           "\n</tool_call>"),
                                               testsupport::chunk::Finish("stop")}));
      return;
    }
    replies.push_back(testsupport::SSEReply(
        {testsupport::chunk::Content("Looking further."),
         testsupport::chunk::ToolCall(0, fmt::format("call_{}", ++calls), name, DumpJSON(args)),
         testsupport::chunk::Finish("tool_calls")}));
  }
  void Say(std::string_view text) {
    std::lock_guard lock(mu);
    replies.push_back(testsupport::SSEReply({testsupport::chunk::Content(text), testsupport::chunk::Finish("stop")}));
  }
  std::string Module(int m) { return dir.Path(fmt::format("src/module{}.cc", m)); }

  bool Run(std::string_view input) {
    return static_cast<bool>(comps->Agent->Run(Context::Background(), *comps->Memory, input));
  }
};

std::string Answer(int words) {
  std::string out = "The handlers wrap their errors with the step name;";
  for (int i = 0; i < words; ++i) out += fmt::format(" point{}", i % 17);
  return out + ".";
}

struct Iteration {
  int64_t tokens = 0;
  int64_t reprocessed = 0;  // after the first token that differs from the previous request
  int64_t discarded = 0;    // of the previous request, after that token: work a server throws away
};

// The loop's requests, each against the request before it.
// page: lines per read in the loop (0: whole files).
std::vector<Iteration> Measure(agent::PromptLayout layout, const std::string& client, int page) {
  Loop loop(layout, client);
  if (!loop.comps) return {};
  for (int run = 0; run < 4; ++run) {
    loop.Call("read", Json{{"path", loop.Module(2 * run)}});
    loop.Call("read", Json{{"path", loop.Module(2 * run + 1)}});
    loop.Say(Answer(150));
    if (!loop.Run(fmt::format("look at module{} and module{} and tell me how they report errors", 2 * run,
                              2 * run + 1))) {
      return {};
    }
  }
  const size_t before = loop.server.RequestCount();
  loop.Call("update_plan", Json{{"goal", "review error handling in every module"},
                                {"steps", Json::array({{{"id", "1"}, {"description", "read the modules"},
                                                        {"status", "in_progress"}}})}});
  for (int i = 1; i < kLoopIterations; ++i) {
    if (i % 4 == 3) {
      loop.Call("list", Json{{"path", loop.dir.Path("src")}});
    } else {
      Json args{{"path", loop.Module(8 + i)}};
      if (page > 0) args["limit"] = page;
      loop.Call("read", args);
    }
  }
  loop.Say(Answer(300));
  if (!loop.Run("review the error handling across all the modules and list what to change")) return {};

  auto reqs = loop.server.Requests();
  std::vector<Iteration> out;
  std::vector<uint32_t> prev = testsupport::PromptTokenIDs(Tok(), testsupport::ChatTemplate(reqs[before - 1].JSON()));
  for (size_t i = before; i < reqs.size() && out.size() < kLoopIterations; ++i) {
    if (!reqs[i].JSON().value("stream", false)) continue;
    auto cur = testsupport::PromptTokenIDs(Tok(), testsupport::ChatTemplate(reqs[i].JSON()));
    auto diff = std::mismatch(prev.begin(), prev.end(), cur.begin(), cur.end());
    out.push_back({static_cast<int64_t>(cur.size()), static_cast<int64_t>(cur.end() - diff.second),
                   static_cast<int64_t>(prev.end() - diff.first)});
    prev = std::move(cur);
  }
  return out;
}

template <class T>
double Median(std::vector<T> v) {
  std::sort(v.begin(), v.end());
  if (v.empty()) return 0;
  size_t n = v.size();
  return n % 2 ? static_cast<double>(v[n / 2]) : (static_cast<double>(v[n / 2 - 1]) + static_cast<double>(v[n / 2])) / 2;
}

void BM_PromptPrefix(benchmark::State& state, agent::PromptLayout layout, const char* client, int page) {
  std::vector<Iteration> its;
  for (auto _ : state) its = Measure(layout, client, page);
  if (its.size() != kLoopIterations) {
    state.SkipWithError("the scripted conversation did not run");
    return;
  }
  std::vector<double> shares, discarded_shares;
  std::vector<int64_t> reprocessed, discarded;
  std::string table;
  for (size_t i = 0; i < its.size(); ++i) {
    shares.push_back(100.0 * static_cast<double>(its[i].reprocessed) / static_cast<double>(its[i].tokens));
    discarded_shares.push_back(100.0 * static_cast<double>(its[i].discarded) / static_cast<double>(its[i].tokens));
    reprocessed.push_back(its[i].reprocessed);
    discarded.push_back(its[i].discarded);
    table += fmt::format(" {}:{}/{}", i + 1, its[i].reprocessed, its[i].tokens);
  }
  fmt::print(stderr, "{} {} (page {}) re-processed/request tokens per iteration:{}\n",
             layout == agent::PromptLayout::kTail ? "tail" : "system", client, page, table);
  state.counters["median_reprocessed"] = Median(reprocessed);
  state.counters["median_share_pct"] = Median(shares);
  state.counters["median_discarded"] = Median(discarded);
  state.counters["median_discarded_pct"] = Median(discarded_shares);
  state.counters["median_request"] = Median([&] {
    std::vector<int64_t> v;
    for (const auto& it : its) v.push_back(it.tokens);
    return v;
  }());
  state.counters["sum_reprocessed"] = static_cast<double>(std::accumulate(reprocessed.begin(), reprocessed.end(), int64_t{0}));
}

// Whole files (40 to 140 lines, about 1,400 tokens on average), then reads of
// 60-line pages (about 800), with both clients.
BENCHMARK_CAPTURE(BM_PromptPrefix, system_openai, agent::PromptLayout::kSystem, "openai", 0)
    ->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_PromptPrefix, tail_openai, agent::PromptLayout::kTail, "openai", 0)
    ->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_PromptPrefix, system_raw, agent::PromptLayout::kSystem, "raw", 0)
    ->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_PromptPrefix, tail_raw, agent::PromptLayout::kTail, "raw", 0)
    ->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_PromptPrefix, system_openai_paged, agent::PromptLayout::kSystem, "openai", 60)
    ->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_PromptPrefix, tail_openai_paged, agent::PromptLayout::kTail, "openai", 60)
    ->Iterations(1)->Unit(benchmark::kMillisecond);

// The one-slot cache model: what the server computes for each request of a
// session, in order.
struct Replayed {
  std::string kind;  // "router", "agent" or "summarizer"
  int64_t tokens = 0;
  int64_t processed = 0;  // after the first token that differs from the cache
  int64_t discarded = 0;  // of the cache, after that token
  int64_t cached = 0;     // the cache's size before the request
};

std::vector<Replayed> ReplayOneSlot(const std::vector<testsupport::RecordedRequest>& reqs) {
  std::vector<Replayed> out;
  std::vector<uint32_t> cache;
  for (const auto& r : reqs) {
    if (!r.Target.ends_with("/chat/completions")) continue;
    const Json body = r.JSON();
    auto cur = testsupport::PromptTokenIDs(Tok(), testsupport::ChatTemplate(body));
    auto diff = std::mismatch(cache.begin(), cache.end(), cur.begin(), cur.end());
    std::string kind = IsClassification(r) ? "router" : body.value("stream", false) ? "agent" : "summarizer";
    out.push_back({kind, static_cast<int64_t>(cur.size()), static_cast<int64_t>(cur.end() - diff.second),
                   static_cast<int64_t>(cache.end() - diff.first), static_cast<int64_t>(cache.size())});
    cache = std::move(cur);
  }
  return out;
}

// The scripted session of Measure (four runs, then a 20-iteration tool loop),
// or three runs of plain questions and answers.
std::vector<testsupport::RecordedRequest> Session(bool tools, bool routing, agent::PromptLayout layout) {
  Loop loop(layout, "openai", routing);
  if (!loop.comps) return {};
  if (!tools) {
    for (int run = 0; run < 3; ++run) {
      loop.Say(Answer(200));
      if (!loop.Run(fmt::format("explain how the request handlers of this service report their errors, part {}", run))) {
        return {};
      }
    }
    return loop.server.Requests();
  }
  for (int run = 0; run < 4; ++run) {
    loop.Call("read", Json{{"path", loop.Module(2 * run)}});
    loop.Call("read", Json{{"path", loop.Module(2 * run + 1)}});
    loop.Say(Answer(150));
    if (!loop.Run(fmt::format("look at module{} and module{} and tell me how they report errors", 2 * run,
                              2 * run + 1))) {
      return {};
    }
  }
  loop.Call("update_plan", Json{{"goal", "review error handling in every module"},
                                {"steps", Json::array({{{"id", "1"}, {"description", "read the modules"},
                                                        {"status", "in_progress"}}})}});
  for (int i = 1; i < kLoopIterations; ++i) {
    if (i % 4 == 3) {
      loop.Call("list", Json{{"path", loop.dir.Path("src")}});
    } else {
      loop.Call("read", Json{{"path", loop.Module(8 + i)}});
    }
  }
  loop.Say(Answer(300));
  if (!loop.Run("review the error handling across all the modules and list what to change")) return {};
  return loop.server.Requests();
}

void BM_OneSlot(benchmark::State& state, bool tools, bool routing, agent::PromptLayout layout) {
  std::vector<Replayed> reps;
  for (auto _ : state) reps = ReplayOneSlot(Session(tools, routing, layout));
  int64_t final_tokens = 0;
  for (const auto& r : reps) {
    if (r.kind == "agent") final_tokens = r.tokens;
  }
  if (reps.empty() || final_tokens == 0) {
    state.SkipWithError("the scripted session did not run");
    return;
  }
  int64_t processed = 0;
  std::map<std::string, int64_t> by_kind;
  std::vector<double> discarded_pct;  // per agent request after another agent request's loop step
  std::string table;
  for (size_t i = 0; i < reps.size(); ++i) {
    processed += reps[i].processed;
    by_kind[reps[i].kind] += reps[i].processed;
    if (reps[i].kind == "agent" && reps[i].cached > 0) {
      discarded_pct.push_back(100.0 * static_cast<double>(reps[i].discarded) / static_cast<double>(reps[i].cached));
    }
    table += fmt::format(" {}:{}/{}", reps[i].kind[0], reps[i].processed, reps[i].tokens);
  }
  fmt::print(stderr, "one slot ({}, routing {}, {}): processed/request tokens:{}\n", tools ? "tools" : "no tools",
             routing ? "on" : "off", layout == agent::PromptLayout::kTail ? "tail" : "system", table);
  state.counters["requests"] = static_cast<double>(reps.size());
  state.counters["processed"] = static_cast<double>(processed);
  state.counters["final_request"] = static_cast<double>(final_tokens);
  state.counters["processed_x_final"] = static_cast<double>(processed) / static_cast<double>(final_tokens);
  state.counters["router_processed"] = static_cast<double>(by_kind["router"]);
  state.counters["summarizer_processed"] = static_cast<double>(by_kind["summarizer"]);
  state.counters["median_agent_discarded_pct"] = Median(discarded_pct);
}

// The 20-iteration session at 32k and a 3-turn chat without tools, with the
// defaults (tail, routing on), routing off, and the system layout.
BENCHMARK_CAPTURE(BM_OneSlot, session_default, true, true, agent::PromptLayout::kTail)
    ->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_OneSlot, session_routing_off, true, false, agent::PromptLayout::kTail)
    ->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_OneSlot, session_system_layout, true, true, agent::PromptLayout::kSystem)
    ->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_OneSlot, chat_default, false, true, agent::PromptLayout::kTail)
    ->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_OneSlot, chat_routing_off, false, false, agent::PromptLayout::kTail)
    ->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace navri::bootstrap
