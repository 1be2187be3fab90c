// Rendering a long Markdown answer: prose, lists, tables, quotes and code.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <string>

#include "render/renderer.h"

namespace navri::render {
namespace {

const char* kCode[] = {
    "```go\n"
    "func (s *Server) Handle(w http.ResponseWriter, r *http.Request) {\n"
    "\tctx, cancel := context.WithTimeout(r.Context(), 30*time.Second)\n"
    "\tdefer cancel()\n"
    "\tif err := s.store.Save(ctx, r.Body); err != nil { // keep the body\n"
    "\t\thttp.Error(w, err.Error(), http.StatusInternalServerError)\n"
    "\t\treturn\n"
    "\t}\n"
    "\tfmt.Fprintf(w, \"saved %d bytes\\n\", r.ContentLength)\n"
    "}\n"
    "```\n",
    "```python\n"
    "def parse(lines: list[str]) -> dict:\n"
    "    \"\"\"Parse key=value lines.\"\"\"\n"
    "    out = {}\n"
    "    for n, line in enumerate(lines, 1):\n"
    "        if not line or line.startswith('#'):\n"
    "            continue\n"
    "        key, _, value = line.partition('=')\n"
    "        out[key.strip()] = value.strip()  # last one wins\n"
    "    return out\n"
    "```\n",
    "```cpp\n"
    "#include <vector>\n"
    "int Sum(const std::vector<int>& v) {\n"
    "  int total = 0;\n"
    "  for (int x : v) total += x * 2;  // doubled\n"
    "  return total;\n"
    "}\n"
    "static_assert(sizeof(int) == 4, \"int\");\n"
    "auto s = Sum({1, 2, 3});\n"
    "```\n",
    "```bash\n"
    "set -euo pipefail\n"
    "for f in src/*.cpp; do\n"
    "  echo \"building $f\" >&2\n"
    "  g++ -c \"$f\" -o \"${f%.cpp}.o\" || exit 1\n"
    "done\n"
    "ls -la build | grep -v '^total'\n"
    "```\n",
};

// About 2,000 lines of a model's answer.
std::string LongAnswer(bool highlight) {
  std::string doc;
  int lines = 0;
  for (int section = 0; lines < 2000; ++section) {
    std::string code = kCode[section % 4];
    if (!highlight) code.replace(3, code.find('\n') - 3, "nohl");
    std::string s =
        "## Step " + std::to_string(section) + ": what changes\n\n"
        "The handler reads the **request body** once and passes it to the store; errors are reported with "
        "`http.Error` and the *status code* 500. See [the docs](https://pkg.go.dev/net/http) for details,\n"
        "and note that the context ends after thirty seconds so a slow client cannot hold a worker.\n\n"
        "- validate the input before saving it\n"
        "- keep the ~~old~~ new behaviour for empty bodies\n"
        "- log the `request_id` with every error\n"
        "  - including the ones from the store\n"
        "  - and the time-outs\n\n"
        "| File | Lines | Change |\n"
        "|------|------:|:-------|\n"
        "| server.go | 120 | new handler |\n"
        "| store.go | 45 | context added |\n"
        "| server_test.go | 210 | table-driven tests |\n"
        "| README.md | 12 | usage |\n\n" +
        code +
        "\n> Note: the store must be safe for concurrent use.\n\n"
        "1. run the tests\n"
        "2. check the logs\n"
        "3. deploy\n\n";
    for (char c : s) lines += c == '\n';
    doc += s;
  }
  return doc;
}

void BM_Render2000Lines(benchmark::State& state) {
  bool highlight = state.range(0) != 0;
  std::string doc = LongAnswer(highlight);
  Renderer r({NormalizeListMarkers, NeutralizeColoredEmoji}, 94);
  r.Apply(doc);  // language definitions load once per process
  for (auto _ : state) benchmark::DoNotOptimize(r.Apply(doc));
  state.counters["input_lines"] = static_cast<double>(std::count(doc.begin(), doc.end(), '\n'));
}
BENCHMARK(BM_Render2000Lines)->Arg(1)->Arg(0)->ArgName("highlight")->Repetitions(5)->ReportAggregatesOnly(true)->Unit(benchmark::kMillisecond);

void BM_RenderBlock(benchmark::State& state) {
  // One streamed block, as the chat prints them.
  std::string block =
      "The handler reads the **request body** once and passes it to the store; errors are reported with "
      "`http.Error` and the *status code* 500.\n\n";
  Renderer r({NormalizeListMarkers, NeutralizeColoredEmoji}, 94);
  for (auto _ : state) benchmark::DoNotOptimize(r.Apply(block));
}
BENCHMARK(BM_RenderBlock)->Repetitions(5)->ReportAggregatesOnly(true)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace navri::render
