// Server-sent events through the text-protocol client's stream parser, with
// its callback once per character, fed in 16 KiB reads. Reports MB/s of the
// raw stream.
#include <benchmark/benchmark.h>

#include "provider/raw/stream_parser.h"
#include "support/sse_recording.h"

namespace navri::provider::raw {
namespace {

constexpr size_t kRecordingBytes = 50u << 20;
constexpr size_t kReadSize = 16 << 10;

const std::string& Recording() {
  static const std::string r = testsupport::RecordedSSE(kRecordingBytes, testsupport::Recording::kTagged);
  return r;
}

void BM_RawStreamParser(benchmark::State& state) {
  const std::string& sse = Recording();
  size_t calls = 0;
  for (auto _ : state) {
    sseParser parser([&](const ChatDelta&) { ++calls; });
    for (size_t off = 0; off < sse.size(); off += kReadSize) {
      if (!parser.Feed(std::string_view(sse).substr(off, kReadSize)).value_or(false)) break;
    }
    auto resp = parser.Finish();
    if (!resp || resp->ToolCalls.empty()) state.SkipWithError("the recording did not parse to its end");
    benchmark::DoNotOptimize(resp);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * sse.size()));
  state.counters["callbacks_M"] = static_cast<double>(calls) / state.iterations() / 1e6;
}
BENCHMARK(BM_RawStreamParser)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace
}  // namespace navri::provider::raw
