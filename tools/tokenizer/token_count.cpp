// Counts o200k_base tokens of files, and serves the side-by-side benchmark:
//
//   navri_token_count FILE...         token count of each file
//   navri_token_count --bench FILE    {"file","bytes","tokens","cold_mb_s","warm_mb_s","new_us",...}:
//                                     the first pass of this process, then the median of 5
//                                     (wall time; *_cpu_mb_s from the thread's CPU time)
//   navri_token_count --check FILE    compares {"text","count","ids"} JSON lines (from
//                                     tools/tokenizer/reference.js jsonl) with our encoder
//   navri_token_count --startup       New() and one count, then exit; --startup-none exits
//                                     at once (the two time the tokenizer's share of start-up)

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <sys/resource.h>
#include <time.h>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tokenizer/tokenizer.h"

namespace {

using Clock = std::chrono::steady_clock;

// Opens in binary mode so every byte is counted as stored, with no newline translation; returns
// false only when the file cannot be opened.
bool ReadFile(const std::string& path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream ss;
  ss << in.rdbuf();
  out = ss.str();
  return true;
}

double Seconds(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

// CPU time of the calling thread: what a pass costs, whatever else the machine runs.
double ThreadCpu() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Counted for the whole process; Bench takes the difference around the cold pass, so the result
// shows pages first touched during that pass.
long MinorFaults() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_minflt;
}

// Peak resident size over the process's life so far; ru_maxrss is kilobytes on Linux, so dividing
// by 1e3 gives megabytes there.
double MaxRssMb() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_maxrss) / 1e3;
}

int Bench(const std::string& file) {
  std::string text;
  if (!ReadFile(file, text)) {
    std::fprintf(stderr, "navri_token_count: cannot read %s\n", file.c_str());
    return 1;
  }
  // Construction is timed on its own and reported as new_us, so that cost stays out of the cold
  // throughput.
  auto t0 = Clock::now();
  auto tok = navri::tokenizer::New("o200k_base");
  auto t1 = Clock::now();
  if (!tok) {
    std::fprintf(stderr, "navri_token_count: %s\n", tok.error().Message().c_str());
    return 1;
  }
  auto c0 = Clock::now();
  double u0 = ThreadCpu();
  long f0 = MinorFaults();
  // The first count of this process is the cold pass, and it pays for any first use of the
  // encoder's tables.
  int64_t tokens = tok->CountTokens(text);
  double cold = Seconds(c0, Clock::now());
  double cold_cpu = ThreadCpu() - u0;
  long cold_faults = MinorFaults() - f0;
  std::vector<double> warm;
  std::vector<double> warm_cpu;
  for (int i = 0; i < 5; ++i) {
    auto w0 = Clock::now();
    double v0 = ThreadCpu();
    // Each warm pass must give the cold pass's count; on a difference Bench returns 1 and prints
    // nothing.
    if (tok->CountTokens(text) != tokens) return 1;
    warm.push_back(Seconds(w0, Clock::now()));
    warm_cpu.push_back(ThreadCpu() - v0);
  }
  // After sorting, index 2 of the five samples is the median: for times 4, 9, 5, 6, 5 ms the
  // sorted list is 4, 5, 5, 6, 9, and 5 ms is used.
  std::sort(warm.begin(), warm.end());
  std::sort(warm_cpu.begin(), warm_cpu.end());
  double mb = static_cast<double>(text.size()) / 1e6;
  nlohmann::json out = {{"file", file},
                        {"bytes", text.size()},
                        {"tokens", tokens},
                        {"cold_mb_s", mb / cold},
                        {"warm_mb_s", mb / warm[2]},
                        {"cold_cpu_mb_s", mb / cold_cpu},
                        {"warm_cpu_mb_s", mb / warm_cpu[2]},
                        {"cold_page_faults", cold_faults},
                        {"new_us", Seconds(t0, t1) * 1e6},
                        {"table_mb", static_cast<double>(tok->encoder().TableBytes()) / 1e6},
                        {"rss_mb", MaxRssMb()}};
  std::cout << out.dump() << "\n";
  return 0;
}

// Reads one JSON object per line and skips empty lines; a line that does not parse, or lacks
// "text", "ids" or "count", throws from the JSON library and ends the run.
int Check(const std::string& file) {
  std::ifstream in(file);
  if (!in) {
    std::fprintf(stderr, "navri_token_count: cannot read %s\n", file.c_str());
    return 1;
  }
  auto tok = navri::tokenizer::New("o200k_base");
  if (!tok) return 1;
  std::string line;
  int checked = 0;
  int mismatches = 0;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    auto rec = nlohmann::json::parse(line);
    std::string text = rec.at("text").get<std::string>();
    auto want = rec.at("ids").get<std::vector<uint32_t>>();
    auto got = tok->Encode(text);
    // A text passes only if both the full id list and CountTokens agree with the record.
    bool ok = got == want && tok->CountTokens(text) == rec.at("count").get<int64_t>();
    ++checked;
    if (ok) continue;
    // Every mismatch is counted, but only the first five are printed, to keep the output short.
    if (++mismatches <= 5) {
      std::cout << "mismatch: " << nlohmann::json(text).dump() << "\n  want " << nlohmann::json(want).dump()
                << "\n  got  " << nlohmann::json(got).dump() << "\n";
    }
  }
  std::cout << "checked " << checked << " texts, " << mismatches << " mismatches\n";
  return mismatches == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  // Modes are matched on exact argument counts, so "--bench" with no file or with two files falls
  // through to the usage message.
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 2 && args[0] == "--bench") return Bench(args[1]);
  if (args.size() == 2 && args[0] == "--check") return Check(args[1]);
  if (args.size() == 1 && args[0] == "--startup-none") return 0;
  if (args.size() == 1 && args[0] == "--startup") {
    auto tok = navri::tokenizer::New("o200k_base");
    // Start-up mode succeeds only if the tokenizer builds and "hello" counts as exactly one token.
    return tok && tok->CountTokens("hello") == 1 ? 0 : 1;
  }
  if (args.empty() || args[0].starts_with("--")) {
    std::fprintf(stderr, "usage: navri_token_count FILE... | --bench FILE | --check FILE.jsonl\n");
    return 2;
  }
  auto tok = navri::tokenizer::New("o200k_base");
  if (!tok) {
    std::fprintf(stderr, "navri_token_count: %s\n", tok.error().Message().c_str());
    return 1;
  }
  // An unreadable file sets the exit code to 1 but does not stop the remaining files from being
  // counted.
  int rc = 0;
  for (const auto& f : args) {
    std::string text;
    if (!ReadFile(f, text)) {
      std::fprintf(stderr, "navri_token_count: cannot read %s\n", f.c_str());
      rc = 1;
      continue;
    }
    // Output is the count, a tab and the path, one line per readable file in argument order.
    std::cout << tok->CountTokens(text) << "\t" << f << "\n";
  }
  return rc;
}
