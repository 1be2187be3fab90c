// edit in replace mode on a 1 MB file: find the unique text, rebuild the file,
// write it to a temporary file, flush it to disk and rename it over the old one.
//
//   cmake --build build/bench --target bench_tool_edit
//   build/bench/bench/bench_tool_edit --benchmark_repetitions=10 --benchmark_report_aggregates_only=true

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "support/temp_dir.h"
#include "tool/edit/edit.h"

namespace navri::tool::edit {
namespace {

void BM_ReplaceIn1MB(benchmark::State& state) {
  testing::TempDir tmp;
  std::string content;
  for (int i = 0; content.size() < 1000000; ++i) content += fmt::format("line {} of the generated file\n", i);
  content.insert(content.size() / 2, "UNIQUE_MARKER_A\n");
  std::string path = tmp.Write("big.txt", content);
  auto tool = New();
  std::string to_b = fmt::format(R"({{"path":"{}","mode":"replace","old_string":"UNIQUE_MARKER_A","new_string":"UNIQUE_MARKER_B"}})", path);
  std::string to_a = fmt::format(R"({{"path":"{}","mode":"replace","old_string":"UNIQUE_MARKER_B","new_string":"UNIQUE_MARKER_A"}})", path);
  bool flip = false;
  for (auto _ : state) {
    auto r = tool->Execute(Context::Background(), flip ? to_a : to_b);
    if (r->IsError) state.SkipWithError(r->Content.c_str());
    flip = !flip;
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(content.size()));
}
BENCHMARK(BM_ReplaceIn1MB)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace navri::tool::edit
