// Retrieve over 1,000 memories: the five best for a typical request.
//
//   cmake --build build/bench --target bench_memory_persistent
//   build/bench/bench/bench_memory_persistent --benchmark_repetitions=10 --benchmark_report_aggregates_only=true

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <random>

#include "base/json.h"
#include "memory/persistent/store.h"
#include "support/temp_dir.h"

namespace navri::memory::persistent {
namespace {

const char* const kWords[] = {"build", "test", "tabs", "spaces", "deploy", "docker", "config", "server", "nginx",
                              "parser", "error", "lint", "format", "branch", "review", "release", "cache", "index",
                              "сборка", "тесты", "сервер", "ошибка", "модуль", "память", "пользователь", "проект"};
const char* const kCategories[] = {"preference", "convention", "fact", "decision"};

void BM_Retrieve1000(benchmark::State& state) {
  testing::TempDir tmp;
  std::mt19937 rng(1);
  OrderedJson doc = {{"version", 1}, {"memories", OrderedJson::array()}};
  auto now = std::chrono::system_clock::now();
  for (int i = 0; i < 1000; ++i) {
    std::string content;
    for (int w = 0; w < 14; ++w) content += std::string(kWords[rng() % std::size(kWords)]) + " ";
    content += fmt::format("item{}", i);
    doc["memories"].push_back({{"id", fmt::format("id-{}", i)},
                               {"content", content},
                               {"category", kCategories[rng() % 4]},
                               {"created_at", FormatTime(now - std::chrono::hours(rng() % 5000))},
                               {"tags", {kWords[rng() % std::size(kWords)]}}});
  }
  std::string path = tmp.Write("memory.json", DumpJSON(doc, {.indent = 2}));
  auto store = NewStore(path).value();
  for (auto _ : state) {
    auto best = store->Retrieve("please fix the nginx config on the build server and run the tests", 5);
    benchmark::DoNotOptimize(best);
  }
}
BENCHMARK(BM_Retrieve1000)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace navri::memory::persistent
