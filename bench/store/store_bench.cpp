// The session store: saving one turn, loading a long conversation, and the
// space a conversation takes. PostgreSQL figures need a server: run
// bench/store/postgres.sh, which starts a throwaway one.
//
//   cmake -S . -B build/bench -G Ninja -DNAVRI_BENCH=ON -DCMAKE_BUILD_TYPE=Release
//   cmake --build build/bench --target bench_store
//   build/bench/bench/bench_store --benchmark_repetitions=5 --benchmark_report_aggregates_only=true

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <random>

#include "store/postgres.h"
#include "store/pq.h"
#include "store/sqlite.h"

namespace navri::store {
namespace {

const Context kBg = Context::Background();

// Printable text that does not compress to nothing.
std::string Text(std::mt19937& rng, size_t bytes) {
  static constexpr std::string_view kWords[] = {"func", "return", "error", "config", "server", "handler", "parse",
                                                "buffer", "token", "cache", "thread", "mutex", "build", "test\n"};
  std::string s;
  while (s.size() < bytes) {
    s += kWords[rng() % std::size(kWords)];
    s += ' ';
  }
  return s;
}

// A typical exchange of an agent run: a request, a tool call, a file read of
// about 2 KB, the answer.
std::vector<provider::Message> Exchange(std::mt19937& rng, int i) {
  std::string n = std::to_string(i);
  return {
      {.Role = provider::kRoleUser, .Content = Text(rng, 120)},
      {.Role = provider::kRoleAssistant,
       .Content = "",
       .ToolCalls = {{.ID = "call_" + n, .Name = "read_file", .Arguments = "{\"path\":\"src/file" + n + ".cpp\"}"}}},
      {.Role = provider::kRoleTool, .Content = Text(rng, 2000), .ToolCallID = "call_" + n},
      {.Role = provider::kRoleAssistant, .Content = Text(rng, 600)},
  };
}

MemoryState State(std::mt19937& rng, int exchanges) {
  MemoryState s{.InputTokens = 1000 + exchanges * 50};
  for (int i = 0; i < std::min(exchanges, 40); ++i) {
    s.Timeline.push_back(Fact{.Type = "action", .Content = Text(rng, 80), .ExchangeID = i});
  }
  return s;
}

struct Backend {
  std::unique_ptr<Store> store;
  std::string dir;  // the SQLite folder, removed after
  std::string url;  // the PostgreSQL database, dropped after

  ~Backend() {
    store.reset();
    if (!dir.empty()) std::filesystem::remove_all(dir);
    if (!url.empty()) {
      const char* admin = std::getenv("NAVRI_BENCH_POSTGRES_URL");
      auto c = pq::Conn::Connect(kBg, admin, std::chrono::seconds(10));
      if (c) (void)(*c)->Exec(kBg, fmt::format("DROP DATABASE {} WITH (FORCE)", url.substr(url.rfind('/') + 1)).c_str());
    }
  }
};

// A fresh, empty store; nullptr (and the benchmark skipped) when the backend
// is not available.
std::unique_ptr<Backend> Fresh(benchmark::State& state, bool postgres) {
  auto b = std::make_unique<Backend>();
  static int counter = 0;
  if (!postgres) {
    b->dir = fmt::format("{}/navri-bench-{}-{}", std::filesystem::temp_directory_path().string(), ::getpid(), counter++);
    auto s = OpenSQLite(kBg, SQLiteOptions{.path = b->dir + "/s.db"});
    if (!s) state.SkipWithError(s.error().Message().c_str());
    if (s) b->store = std::move(*s);
    return b->store ? std::move(b) : nullptr;
  }
  const char* admin = std::getenv("NAVRI_BENCH_POSTGRES_URL");
  if (admin == nullptr) {
    state.SkipWithError("NAVRI_BENCH_POSTGRES_URL is not set (bench/store/postgres.sh sets it)");
    return nullptr;
  }
  std::string name = fmt::format("navri_bench_{}_{}", ::getpid(), counter++);
  auto c = pq::Conn::Connect(kBg, admin, std::chrono::seconds(10));
  if (!c || !(*c)->Exec(kBg, ("CREATE DATABASE " + name).c_str())) {
    state.SkipWithError("cannot create a database on the server");
    return nullptr;
  }
  b->url = std::string(admin).substr(0, std::string(admin).rfind('/') + 1) + name;
  auto s = OpenPostgres(kBg, PostgresOptions{.url = b->url});
  if (!s) state.SkipWithError(s.error().Message().c_str());
  if (s) b->store = std::move(*s);
  return b->store ? std::move(b) : nullptr;
}

// A conversation of n exchanges, saved message by message as a run would.
std::string Fill(Store& s, int n, std::mt19937& rng) {
  std::string id = s.Create(kBg, NewSession{.Model = "bench", .Project = "/bench"})->ID;
  for (int i = 0; i < n; ++i) {
    auto ex = Exchange(rng, i);
    MemoryState st = State(rng, i + 1);
    for (size_t k = 0; k < ex.size(); ++k) (void)s.Append(kBg, id, {&ex[k], 1}, k + 1 == ex.size() ? &st : nullptr);
  }
  return id;
}

// One completed model turn (or tool result) with the memory state beside it:
// what the memory layer commits as a run goes.
void BM_SaveTurn(benchmark::State& state) {
  auto b = Fresh(state, state.range(0) == 1);
  if (!b) return;
  std::mt19937 rng(1);
  std::string id = Fill(*b->store, 20, rng);
  auto ex = Exchange(rng, 99);
  MemoryState st = State(rng, 21);
  size_t k = 0;
  for (auto _ : state) {
    auto r = b->store->Append(kBg, id, {&ex[k++ % ex.size()], 1}, &st);
    if (!r) state.SkipWithError(r.error().Message().c_str());
  }
}
BENCHMARK(BM_SaveTurn)->ArgName("postgres")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond)->UseRealTime();

// Loading the whole of a 400-exchange conversation (1,600 messages) to resume it.
void BM_Load400Exchanges(benchmark::State& state) {
  auto b = Fresh(state, state.range(0) == 1);
  if (!b) return;
  std::mt19937 rng(2);
  std::string id = Fill(*b->store, 400, rng);
  for (auto _ : state) {
    auto c = b->store->Load(kBg, id);
    if (!c || c->Messages.size() != 1600) state.SkipWithError("load failed");
    benchmark::DoNotOptimize(c);
  }
}
BENCHMARK(BM_Load400Exchanges)->ArgName("postgres")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

int64_t SQLiteFileBytes(const std::string& path) {
  sqlite3* db = nullptr;
  sqlite3_open(path.c_str(), &db);
  sqlite3_exec(db, "PRAGMA wal_checkpoint(TRUNCATE)", nullptr, nullptr, nullptr);
  sqlite3_close(db);
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_size : 0;
}

// The space 100 exchanges take (about 2.7 KB of message text each); a
// one-shot measurement reported as counters.
void BM_SizePer100Exchanges(benchmark::State& state) {
  bool postgres = state.range(0) == 1;
  int64_t empty = 0, full = 0, text = 0;
  for (auto _ : state) {
    auto b = Fresh(state, postgres);
    if (!b) return;
    auto measure = [&]() -> int64_t {
      if (!postgres) return SQLiteFileBytes(b->dir + "/s.db");
      auto c = pq::Conn::Connect(kBg, b->url, std::chrono::seconds(10));
      auto r = (*c)->Exec(kBg, "VACUUM");
      r = (*c)->Exec(kBg,
                     "SELECT pg_total_relation_size('navri_sessions') + pg_total_relation_size('navri_messages')");
      return r ? r->Int(0, 0) : 0;
    };
    empty = measure();
    std::mt19937 rng(3);
    std::string id = Fill(*b->store, 100, rng);
    full = measure();
    text = b->store->Info(kBg, id)->Bytes;
  }
  state.counters["store_bytes"] = static_cast<double>(full - empty);
  state.counters["saved_json_bytes"] = static_cast<double>(text);
}
BENCHMARK(BM_SizePer100Exchanges)->ArgName("postgres")->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace navri::store
