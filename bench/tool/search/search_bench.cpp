// search over this repository with ripgrep: process start, the search and
// the formatting of the first 50 of several hundred matches.
//
//   cmake --build build/bench --target bench_tool_search
//   build/bench/bench/bench_tool_search --benchmark_repetitions=10 --benchmark_report_aggregates_only=true

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <filesystem>

#include "tool/search/search.h"

namespace navri::tool::search {
namespace {

std::string RepoRoot() {
  if (const char* dir = std::getenv("NAVRI_SOURCE_DIR")) return dir;
  return std::filesystem::path(__FILE__).parent_path().parent_path().parent_path().parent_path().string();
}

void BM_SearchRepository(benchmark::State& state) {
  auto tool = New();
  std::string args = fmt::format(R"({{"pattern":"Result","path":"{}/src"}})", RepoRoot());
  std::string summary;
  for (auto _ : state) {
    auto r = tool->Execute(Context::Background(), args);
    if (r->IsError) state.SkipWithError(r->Content.c_str());
    summary = r->Content.substr(0, r->Content.find('\n'));
  }
  state.SetLabel(summary);
}
BENCHMARK(BM_SearchRepository)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace navri::tool::search
