// list, recursive, over a tree of 10,000 entries (100 folders of 99 files,
// plus the folders themselves), three levels deep.
//
//   cmake --build build/bench --target bench_tool_list
//   build/bench/bench/bench_tool_list --benchmark_repetitions=10 --benchmark_report_aggregates_only=true

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "support/temp_dir.h"
#include "tool/list/list.h"

namespace navri::tool::list {
namespace {

void BM_ListTree10000(benchmark::State& state) {
  testing::TempDir tmp;
  for (int d = 0; d < 100; ++d) {
    for (int f = 0; f < 99; ++f) tmp.Write(fmt::format("pkg{:02d}/sub/file{:02d}.go", d, f), "package x\n");
  }
  auto tool = New();
  std::string args = fmt::format(R"({{"path":"{}","recursive":true,"max_depth":3}})", tmp.path());
  size_t lines = 0;
  for (auto _ : state) {
    auto r = tool->Execute(Context::Background(), args);
    lines = static_cast<size_t>(std::count(r->Content.begin(), r->Content.end(), '\n'));
    benchmark::DoNotOptimize(r);
  }
  state.counters["entries"] = static_cast<double>(lines);
}
BENCHMARK(BM_ListTree10000)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace navri::tool::list
