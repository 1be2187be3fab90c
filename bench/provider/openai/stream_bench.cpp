// Server-sent events through the structured client's stream parser, fed in
// 16 KiB reads as they come off a socket. Reports MB/s of the raw stream.
#include <benchmark/benchmark.h>

#include "provider/openai/stream.h"
#include "support/sse_recording.h"

namespace navri::provider::openai {
namespace {

constexpr size_t kRecordingBytes = 50u << 20;
constexpr size_t kReadSize = 16 << 10;

const std::string& Recording() {
  static const std::string r = testsupport::RecordedSSE(kRecordingBytes, testsupport::Recording::kStructured);
  return r;
}

void BM_OpenAIStreamParser(benchmark::State& state) {
  const std::string& sse = Recording();
  size_t delivered = 0;
  for (auto _ : state) {
    sseParser parser([&](const ChatDelta& d) { delivered += d.Content.size(); });
    for (size_t off = 0; off < sse.size(); off += kReadSize) {
      if (!parser.Feed(std::string_view(sse).substr(off, kReadSize)).value_or(false)) break;
    }
    auto resp = parser.Finish();
    if (!resp || resp->StopReason != "stop") state.SkipWithError("the recording did not parse to its end");
    benchmark::DoNotOptimize(resp);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * sse.size()));
  state.counters["delivered_MB"] = static_cast<double>(delivered) / state.iterations() / 1e6;
}
BENCHMARK(BM_OpenAIStreamParser)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace
}  // namespace navri::provider::openai
