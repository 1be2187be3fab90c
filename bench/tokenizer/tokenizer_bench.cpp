// Token counting throughput. Texts: the built-in generated ones below, plus every
// *.txt in $NAVRI_TOKENIZER_CORPUS (bench/tokenizer/make_corpus.js writes them).
// BM_Count repeats over the same text, so it is warm (piece cache filled);
// BM_Encode keeps no cache and shows the splitting and merging alone.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <thread>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tokenizer/tokenizer.h"

namespace {

using navri::tokenizer::Tokenizer;

const Tokenizer& Tok() {
  static const Tokenizer tok = *navri::tokenizer::New("o200k_base");
  return tok;
}

// A small deterministic generator, so runs compare.
struct Rng {
  uint64_t s = 0x9E3779B97F4A7C15ull;
  uint32_t Next(uint32_t n) {
    s ^= s << 13;
    s ^= s >> 7;
    s ^= s << 17;
    return static_cast<uint32_t>(s % n);
  }
};

void AppendCodePoint(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Random CJK ideographs and Gothic letters: one long word the cache cannot help with.
std::string RareLetters(size_t chars) {
  Rng rng;
  std::string s;
  for (size_t i = 0; i < chars; ++i) {
    AppendCodePoint(s, rng.Next(2) ? 0x4E00 + rng.Next(0x51A6) : 0x10330 + rng.Next(26));
  }
  return s;
}

void BM_New(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(navri::tokenizer::New("o200k_base"));
}
BENCHMARK(BM_New);

void CountText(benchmark::State& state, const std::string& text) {
  const Tokenizer& tok = Tok();
  for (auto _ : state) benchmark::DoNotOptimize(tok.CountTokens(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
  state.counters["tokens"] = static_cast<double>(tok.CountTokens(text));
}

// Encoding keeps no cache: every pass splits and merges every piece again.
void EncodeText(benchmark::State& state, const std::string& text) {
  const Tokenizer& tok = Tok();
  for (auto _ : state) benchmark::DoNotOptimize(tok.Encode(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}

// Texts with no spaces to cut at, 4 MB each: every one is a few huge pieces.
std::string RandomFrom(const std::vector<char32_t>& alphabet, size_t bytes) {
  Rng rng;
  std::string s;
  while (s.size() < bytes) AppendCodePoint(s, alphabet[rng.Next(static_cast<uint32_t>(alphabet.size()))]);
  return s;
}

std::vector<char32_t> Range(char32_t lo, char32_t hi) {
  std::vector<char32_t> v;
  for (char32_t c = lo; c <= hi; ++c) v.push_back(c);
  return v;
}

const std::vector<std::pair<std::string, std::string>>& WorstCases() {
  static const auto* cases = [] {
    constexpr size_t kBytes = 4 << 20;
    std::vector<char32_t> mixed = Range('a', 'z');
    for (auto r : {Range(0x430, 0x44F), Range(0x4E00, 0x4FFF), Range(0x3B1, 0x3C9), Range(0x5D0, 0x5EA)}) {
      mixed.insert(mixed.end(), r.begin(), r.end());
    }
    std::vector<char32_t> punct;
    for (char32_t c : std::u32string(U"!\"#$%&()*+,-.:;<=>?@[\\]^_`{|}~")) punct.push_back(c);
    return new std::vector<std::pair<std::string, std::string>>{
        {"run_a", std::string(kBytes, 'a')},
        {"run_space", std::string(kBytes, ' ') + "x"},
        {"run_equals", std::string(kBytes, '=')},
        {"run_cyrillic", RandomFrom({0x44F}, kBytes)},
        {"random_lower", RandomFrom(Range('a', 'z'), kBytes * 4)},
        {"random_punct", RandomFrom(punct, kBytes)},
        {"mixed_scripts", RandomFrom(mixed, kBytes)},
    };
  }();
  return *cases;
}

// Worst cases: pieces of megabytes that no cache holds, counted and cut.
void BM_WorstCount(benchmark::State& state) {
  const auto& [name, text] = WorstCases()[static_cast<size_t>(state.range(0))];
  state.SetLabel(name);
  for (auto _ : state) benchmark::DoNotOptimize(Tok().CountTokens(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_WorstCount)->DenseRange(0, 6)->Unit(benchmark::kMillisecond);

void BM_WorstTruncate(benchmark::State& state) {
  const auto& [name, text] = WorstCases()[static_cast<size_t>(state.range(0))];
  state.SetLabel(name);
  for (auto _ : state) benchmark::DoNotOptimize(Tok().TruncateText(text, 1000));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_WorstTruncate)->DenseRange(0, 6)->Unit(benchmark::kMillisecond);

// How long a count goes on once its run is cancelled, 20 ms into a worst-case
// text (random letters: one piece; random punctuation: one piece): the time from
// cancel() to the count's return. Manual time is that latency; "max_ms" the worst.
void BM_CancelLatency(benchmark::State& state) {
  const std::string& text = WorstCases()[static_cast<size_t>(state.range(0))].second;
  state.SetLabel(WorstCases()[static_cast<size_t>(state.range(0))].first);
  double worst = 0;
  for (auto _ : state) {
    auto [ctx, cancel] = navri::WithCancel(navri::Context::Background());
    std::chrono::steady_clock::time_point done;
    std::thread counter([&, c = ctx] {
      benchmark::DoNotOptimize(Tok().CountTokens(text, c));
      done = std::chrono::steady_clock::now();
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const auto cancelled = std::chrono::steady_clock::now();
    cancel();
    counter.join();
    const double s = std::chrono::duration<double>(done - cancelled).count();
    worst = std::max(worst, s * 1e3);
    state.SetIterationTime(std::max(s, 0.0));
  }
  state.counters["max_ms"] = worst;
}
BENCHMARK(BM_CancelLatency)->Arg(4)->Arg(5)->Iterations(20)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_Truncate(benchmark::State& state) {
  std::string text;
  for (int i = 0; i < 2000; ++i) text += "Привет, мир! Hello, world! 你好，世界！\n";
  for (auto _ : state) benchmark::DoNotOptimize(Tok().TruncateText(text, 1000));
}
BENCHMARK(BM_Truncate);

std::string ReadFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Registers one benchmark per text; runs before main through static initialisation.
const bool kRegistered = [] {
  static std::vector<std::pair<std::string, std::string>> texts = {
      {"letter_run_10000", std::string(10000, 'a')},
      {"space_run_10000", std::string(10000, ' ') + "x"},
      {"rare_letters_3000", RareLetters(3000)},
      {"cyrillic_run_4000", [] {
         std::string s;
         for (int i = 0; i < 4000; ++i) s += "я";
         return s;
       }()},
  };
  if (const char* dir = std::getenv("NAVRI_TOKENIZER_CORPUS")) {
    std::vector<std::filesystem::path> files;
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
      if (e.path().extension() == ".txt") files.push_back(e.path());
    }
    std::sort(files.begin(), files.end());
    for (const auto& f : files) texts.emplace_back(f.stem().string(), ReadFile(f));
  }
  for (const auto& [name, text] : texts) {
    benchmark::RegisterBenchmark(("BM_Count/" + name).c_str(),
                                 [&text = text](benchmark::State& st) { CountText(st, text); });
    benchmark::RegisterBenchmark(("BM_Encode/" + name).c_str(),
                                 [&text = text](benchmark::State& st) { EncodeText(st, text); });
  }
  return true;
}();

}  // namespace
