// BuildContext on long conversations with the keyword retriever.
//
//   cmake -S . -B build/bench -G Ninja -DNAVRI_BENCH=ON -DCMAKE_BUILD_TYPE=Release
//   cmake --build build/bench --target bench_memory_history
//   build/bench/bench/bench_memory_history --benchmark_repetitions=10 --benchmark_report_aggregates_only=true

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <malloc.h>
#include <sys/resource.h>

#include <random>

#include "memory/history/store.h"
#include "store/sqlite.h"
#include "support/temp_dir.h"

namespace navri::memory::history {
namespace {

using provider::Message;

const tokenizer::Tokenizer& Tok() {
  static const tokenizer::Tokenizer tok = tokenizer::New("o200k_base").value();
  return tok;
}

// Words of a made-up code base, so that texts differ from exchange to exchange.
const std::vector<std::string>& Vocabulary() {
  static const std::vector<std::string> words = [] {
    std::vector<std::string> w = {"func",   "return", "error",  "config", "server", "handler", "request", "parse",
                                  "buffer", "token",  "cache",  "index",  "vector", "string",  "thread",  "mutex",
                                  "nginx",  "proxy",  "deploy", "docker", "build",  "test",    "lint",    "файл",
                                  "ошибка", "сервер", "запрос", "ответ",  "модуль", "память"};
    std::mt19937 rng(7);
    for (int i = 0; i < 400; ++i) w.push_back(fmt::format("ident{}_{}", i, rng() % 1000));
    return w;
  }();
  return words;
}

std::string Text(std::mt19937& rng, size_t bytes) {
  const auto& v = Vocabulary();
  std::string s;
  while (s.size() < bytes) {
    s += v[rng() % v.size()];
    s += (rng() % 9 == 0) ? "\n" : (rng() % 5 == 0 ? "(); " : " ");
  }
  s.resize(bytes);
  while (!s.empty() && (static_cast<unsigned char>(s.back()) & 0xC0) == 0x80) s.pop_back();
  if (!s.empty() && static_cast<unsigned char>(s.back()) >= 0xC0) s.pop_back();
  return s;
}

// Five messages per exchange: the request, an assistant turn calling read and
// exec, their two 2 KB results, and the answer.
std::vector<Message> Conversation(int exchanges) {
  std::mt19937 rng(42);
  std::vector<Message> out;
  for (int i = 0; i < exchanges; ++i) {
    std::string path = fmt::format("src/{}/{}.go", Vocabulary()[rng() % 30], Vocabulary()[30 + rng() % 400]);
    out.push_back({.Role = "user", .Content = fmt::format("please look at {} and {}", path, Text(rng, 120))});
    out.push_back({.Role = "assistant",
                   .Content = "",
                   .ToolCalls = {{.ID = fmt::format("r{}", i), .Name = "read",
                                  .Arguments = fmt::format(R"({{"path":"{}"}})", path)},
                                 {.ID = fmt::format("e{}", i), .Name = "exec",
                                  .Arguments = fmt::format(R"({{"command":"go test ./{}"}})", path)}}});
    out.push_back({.Role = "tool", .Content = Text(rng, 2048), .ToolCallID = fmt::format("r{}", i)});
    out.push_back({.Role = "tool", .Content = Text(rng, 2048), .ToolCallID = fmt::format("e{}", i)});
    out.push_back({.Role = "assistant", .Content = Text(rng, 300)});
  }
  return out;
}

ContextRequest Request() {
  std::mt19937 rng(3);
  ContextRequest req;
  req.System = Text(rng, 6000);
  for (int i = 0; i < 13; ++i) {
    req.ToolDefs.push_back({.Name = fmt::format("tool{}", i), .Description = Text(rng, 300),
                            .Parameters = R"({"type":"object","properties":{"path":{"type":"string"}}})"});
  }
  return req;
}

std::unique_ptr<Store> MakeStore(int exchanges, int64_t window) {
  StoreConfig cfg{.ContextSize = window, .MaxCompletionRatio = 0.25, .SafetyMarginPct = 10,
                  .MinCompletionTokens = 128, .EmergencyCompressTo = 50, .SummarizeMaxTokens = 768,
                  .OverviewMaxTokens = 768, .CondenseThresholdPct = 75};
  auto s = NewStore(cfg, Tok(), log::Discard(), nullptr, "", nullptr, BuilderConfig{});
  for (auto& m : Conversation(exchanges)) s->Append(std::move(m));
  return s;
}

void BuildWarm(benchmark::State& state, int exchanges, int64_t window) {
  auto store = MakeStore(exchanges, window);
  auto req = Request();
  auto ctx = Context::Background();
  if (!store->BuildContext(ctx, req)) state.SkipWithError("build failed");
  for (auto _ : state) {
    auto r = store->BuildContext(ctx, req);
    benchmark::DoNotOptimize(r);
  }
  state.counters["messages"] = static_cast<double>(store->Entries().size());
  state.counters["input_tokens"] = static_cast<double>(store->InputTokens());
}

void BM_BuildContext_400x_131072(benchmark::State& state) { BuildWarm(state, 400, 131072); }
void BM_BuildContext_50x_32768(benchmark::State& state) { BuildWarm(state, 50, 32768); }

// The first build measures every message once and extracts every fact.
void BM_FirstBuildContext_400x_131072(benchmark::State& state) {
  auto req = Request();
  for (auto _ : state) {
    state.PauseTiming();
    auto store = MakeStore(400, 131072);
    state.ResumeTiming();
    auto r = store->BuildContext(Context::Background(), req);
    benchmark::DoNotOptimize(r);
    state.PauseTiming();
    store.reset();
    state.ResumeTiming();
  }
}

// Heap held by a 400-exchange store after it built a context, and the peak
// resident size of the process so far.
void BM_StoreMemory_400x(benchmark::State& state) {
  for (auto _ : state) {
    size_t before = mallinfo2().uordblks;
    auto store = MakeStore(400, 131072);
    auto r = store->BuildContext(Context::Background(), Request());
    benchmark::DoNotOptimize(r);
    size_t after = mallinfo2().uordblks;
    state.counters["store_heap_MiB"] = static_cast<double>(after - before) / (1 << 20);
  }
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  state.counters["peak_rss_MiB"] = static_cast<double>(ru.ru_maxrss) / 1024;
}

BENCHMARK(BM_BuildContext_400x_131072)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BuildContext_50x_32768)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FirstBuildContext_400x_131072)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_StoreMemory_400x)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
// Resuming a saved 400-exchange conversation (2,000 messages) from SQLite:
// loading it and rebuilding the memory, up to the point where the chat can
// show it and send the next request.
void BM_Resume400x_SQLite(benchmark::State& state) {
  testing::TempDir dir;
  const Context ctx = Context::Background();
  auto db = store::OpenSQLite(ctx, {.path = dir.Path("sessions.db")});
  if (!db) return state.SkipWithError(db.error().Message().c_str());
  std::shared_ptr<store::Store> shared = std::move(*db);
  {
    auto saving = MakeStore(0, 131072);
    saving->SaveTo(SaveTarget{.DB = shared, .ID = "c", .Model = "m", .Project = "/p"});
    for (auto& m : Conversation(400)) saving->Append(std::move(m));
    if (!saving->BuildContext(ctx, Request())) return state.SkipWithError("build failed");
  }
  size_t messages = 0;
  for (auto _ : state) {
    auto c = shared->Load(ctx, "c");
    if (!c) return state.SkipWithError(c.error().Message().c_str());
    auto mem = MakeStore(0, 131072);
    mem->Restore(*c);
    messages = mem->Entries().size();
    benchmark::DoNotOptimize(mem);
  }
  state.counters["messages"] = static_cast<double>(messages);
}
BENCHMARK(BM_Resume400x_SQLite)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace navri::memory::history
