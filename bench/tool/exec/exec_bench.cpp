// The cost of the sandbox on a command's start: the same short command
// (`true`) run by the exec tool with --sandbox off and workspace. Run the
// two rows alternately and compare medians:
//
//   for i in 1 2 3 4 5; do
//     bench_tool_exec --benchmark_filter=Off --benchmark_repetitions=5 --benchmark_report_aggregates_only=true
//     bench_tool_exec --benchmark_filter=Workspace --benchmark_repetitions=5 --benchmark_report_aggregates_only=true
//   done

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>

#include "base/context.h"
#include "base/sandbox.h"
#include "tool/exec/exec.h"

namespace navri::tool::exec {
namespace {

void Run(benchmark::State& state, sandbox::Mode mode) {
  std::string project = std::filesystem::current_path().string();
  const char* home = std::getenv("HOME");
  sandbox::Policy policy{mode, sandbox::WorkspaceFolders(project, home ? home : ""), true};
  auto tool = New(policy);
  if (mode != sandbox::Mode::kOff && sandbox::LandlockABI() == 0) {
    state.SkipWithError("this kernel has no landlock");
    return;
  }
  for (auto _ : state) {
    auto r = tool->Execute(Context::Background(), R"({"command":"true"})");
    if (!r || r->IsError) state.SkipWithError("the command failed");
  }
}

void BM_ExecStartSandboxOff(benchmark::State& state) { Run(state, sandbox::Mode::kOff); }
void BM_ExecStartSandboxWorkspace(benchmark::State& state) { Run(state, sandbox::Mode::kWorkspace); }

BENCHMARK(BM_ExecStartSandboxOff)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ExecStartSandboxWorkspace)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace navri::tool::exec
