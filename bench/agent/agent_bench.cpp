// The agent's own work per loop iteration: system text and working memory,
// the request, sanitising, the result cache, capping and counting results,
// bookkeeping. The model answers at once from a table and the tools return
// at once, so what is measured is the agent around them.
#include <atomic>

#include <benchmark/benchmark.h>

#include "agent/agent.h"
#include "base/json.h"
#include "memory/persistent/store.h"
#include "prompt/prompt.h"
#include "support/temp_dir.h"
#include "tool/updateplan/update_plan.h"

namespace navri::agent {
namespace {

constexpr int kLoopIterations = 10;  // per run: 9 with a tool call, then the answer

const char* const kToolNames[] = {"ask",    "read",       "edit", "list",        "write",    "fetch",   "exec",
                                  "search", "web_search", "plan", "remember", "subagent"};

std::string ResultText() {
  std::string out;
  for (int i = 1; out.size() < 1200; ++i) out += fmt::format("{:6}\tfunc handler{}(w http.ResponseWriter) {{\n", i, i);
  return out;
}

class BenchTool : public tool::Tool {
 public:
  BenchTool(std::string name, bool read_only) : name_(std::move(name)), read_only_(read_only) {}
  std::string Description() const override {
    return "The " + name_ + " tool. " + std::string(180, 'd');
  }
  navri::Result<tool::Result> Execute(const Context&, std::string_view) override { return tool::Ok(result_); }
  std::string FormatCall(std::string_view) const override { return name_; }
  bool IsReadOnly() const override { return read_only_; }
  std::string Name() const override { return name_; }
  std::string Parameters() const override {
    return R"j({"type":"object","properties":{"path":{"type":"string","description":"Absolute or relative path to a file or directory"},"offset":{"type":"integer","description":"Line number to start reading from (1-based, default: 1)"},"limit":{"type":"integer","description":"Maximum number of lines to read (default and max: 250)"}},"required":["path"]})j";
  }

 private:
  std::string name_;
  bool read_only_;
  std::string result_ = ResultText();
};

// Answers from a fixed cycle, recording nothing.
class CycleProvider : public provider::Provider {
 public:
  Result<provider::ChatResponse> Chat(const Context&, const provider::ChatParams&) override { return Next(); }
  Result<provider::ChatResponse> ChatStream(const Context&, const provider::ChatParams&,
                                            const provider::StreamCallback& cb) override {
    auto r = Next();
    if (cb && !r.Content.empty()) cb({r.Content, false});
    return r;
  }

 private:
  provider::ChatResponse Next() {
    int i = n_++ % kLoopIterations;
    provider::ChatResponse r;
    r.Usage = {9000, 120, 9120};
    if (i == kLoopIterations - 1) {
      r.Content = "Here is the answer.";
      r.StopReason = "stop";
      return r;
    }
    r.Content = "Looking at the next file.";
    r.StopReason = "tool_calls";
    // Every third call repeats an earlier one, so the cache answers it.
    std::string path = fmt::format("internal/pkg/file{}.go", i % 3 == 2 ? i - 1 : i);
    std::string name = i % 4 == 3 ? "search" : "read";
    r.ToolCalls.push_back({"call_" + std::to_string(i), name, DumpJSON(Json{{"path", path}})});
    return r;
  }
  int n_ = 0;
};

// Keeps the conversation and hands back its last messages.
class WindowMemory : public memory::Memory {
 public:
  void Append(provider::Message m) override { all_.push_back(std::move(m)); }
  Result<memory::ContextResult> BuildContext(const Context&, const memory::ContextRequest&) override {
    size_t from = all_.size() > 12 ? all_.size() - 12 : 0;
    input_.store(static_cast<int64_t>(all_.size()));
    return memory::ContextResult{{all_.begin() + static_cast<long>(from), all_.end()}, 8192};
  }
  Result<memory::ContextResult> HandleOverflow(const Context& ctx, const memory::ContextRequest& req,
                                               const provider::ContextOverflowError&) override {
    return BuildContext(ctx, req);
  }
  int64_t InputTokens() const override { return input_.load(); }
  std::vector<provider::Message> Messages() const override { return all_; }
  std::vector<provider::Message> OriginalMessages() const override { return all_; }
  void SetDebug(memory::DebugFunc) override {}
  void SetMessages(std::vector<provider::Message> m) override { all_ = std::move(m); }
  Result<void> Summarize(const Context&) override { return {}; }

 private:
  std::vector<provider::Message> all_;
  std::atomic<int64_t> input_{0};
};

void BM_AgentIteration(benchmark::State& state) {
  auto registry = std::make_shared<tool::Registry>();
  for (const char* name : kToolNames) {
    bool read_only = std::string_view(name) != "edit" && std::string_view(name) != "write" &&
                     std::string_view(name) != "exec" && std::string_view(name) != "remember";
    (void)registry->Register(std::make_shared<BenchTool>(name, read_only));
  }
  (void)registry->Register(tool::updateplan::New());  // the thirteenth

  testing::TempDir dir;
  auto store = *memory::persistent::NewStore(dir.Path("memory.json"));
  for (int i = 0; i < 5; ++i) {
    (void)store->Add({"", fmt::format("Handlers in package {} return errors wrapped with the step name", i), "convention"});
  }

  AgentConfig cfg;
  cfg.ContextSize = 32768;
  cfg.MaxIterations = 50;
  cfg.StaleRunsThreshold = 3;
  cfg.DisableTaskRouting = true;
  auto provider = std::make_shared<CycleProvider>();
  Agent agent(cfg, *tokenizer::New("o200k_base"), registry, log::Discard(), std::string(prompt::System()), provider,
              model::NewGPTOSS(), store);
  const std::string request = "Review the error handling of the handlers in internal/pkg and explain what to change";

  for (auto _ : state) {
    WindowMemory mem;
    auto r = agent.Run(Context::Background(), mem, request);
    if (!r) state.SkipWithError(r.error().Message().c_str());
    benchmark::DoNotOptimize(r);
  }
  state.counters["per_iteration"] =
      benchmark::Counter(static_cast<double>(state.iterations() * kLoopIterations),
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_AgentIteration)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace navri::agent
