// read on a 256 KiB source file: the first window and a window near the end.
//
//   cmake -S . -B build/bench -G Ninja -DNAVRI_BENCH=ON -DCMAKE_BUILD_TYPE=Release
//   cmake --build build/bench --target bench_tool_read
//   build/bench/bench/bench_tool_read --benchmark_repetitions=10 --benchmark_report_aggregates_only=true

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "support/temp_dir.h"
#include "tool/read/read.h"

namespace navri::tool::read {
namespace {

void BM_Read256KiB(benchmark::State& state) {
  testing::TempDir tmp;
  std::string content;
  for (int i = 0; content.size() < 262144; ++i) content += fmt::format("    value_{} := compute(input[{}], {}) // line\n", i, i, i * 7);
  content.resize(262144);
  std::string path = tmp.Write("big.go", content);
  std::string args = fmt::format(R"({{"path":"{}","offset":{}}})", path, state.range(0));
  auto tool = New();
  for (auto _ : state) {
    auto r = tool->Execute(Context::Background(), args);
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 262144);
}
BENCHMARK(BM_Read256KiB)->Arg(1)->Arg(5000)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace navri::tool::read
