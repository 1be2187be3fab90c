#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"

// The service's counters, in Prometheus' text format. Observing is a few
// relaxed atomic additions (a lock only for a tool name seen the first time),
// so the request path pays next to nothing; the text is built when scraped.
namespace navri::metrics {

// Requests and times of one kind, in buckets of fixed upper bounds (seconds).
class Histogram {
 public:
  explicit Histogram(std::span<const double> bounds);
  void Observe(Duration d);
  // The _bucket, _sum and _count lines; labels is "" or `a="b",` (with the comma).
  void Write(std::string& out, std::string_view name, std::string_view labels) const;

 private:
  std::vector<double> bounds_;
  std::unique_ptr<std::atomic<uint64_t>[]> counts_;  // one per bound, not cumulative; the last is +Inf
  std::atomic<uint64_t> sum_ns_{0};
};

// The routes requests are counted by: a fixed set, so a client cannot grow
// the output with paths of its own.
enum class Route { kHealth, kReady, kMetrics, kChat, kCompletions, kModels, kSessions, kOther, kCount };
std::string_view RouteName(Route r);

enum class Outcome { kOk, kError, kCancelled, kCount };
std::string_view OutcomeName(Outcome o);

// Read from their owners when scraped.
struct Gauges {
  uint64_t runs_active = 0;
  uint64_t runs_queued = 0;
  uint64_t runs_refused = 0;  // a counter the HTTP server keeps
  uint64_t mcp_connected = 0;
};

class Metrics {
 public:
  Metrics();

  // elapsed: none for a request refused before it was served (busy, too large).
  void HTTPRequest(Route route, int status, std::optional<Duration> elapsed);
  // ttft: when the first streamed piece came, for streamed requests that had one.
  void ModelRequest(Outcome outcome, std::optional<Duration> ttft, Duration elapsed);
  void Tokens(int64_t prompt, int64_t completion, int64_t cached);
  void ToolCall(std::string_view tool, bool is_error);
  void StoreError();

  // The whole exposition, the gauges given beside what was counted here.
  std::string Text(const Gauges& g) const;

 private:
  static constexpr int kMaxStatus = 600;
  static constexpr size_t kRoutes = static_cast<size_t>(Route::kCount);
  static constexpr size_t kOutcomes = static_cast<size_t>(Outcome::kCount);
  struct ToolCounts {
    std::atomic<uint64_t> ok{0};
    std::atomic<uint64_t> error{0};
  };
  void WriteHTTP(std::string& out) const;
  void WriteModel(std::string& out) const;
  void WriteTools(std::string& out) const;

  // Indexed by route, then status (0 for one out of range).
  std::unique_ptr<std::atomic<uint64_t>[]> http_counts_;
  std::vector<std::unique_ptr<Histogram>> http_seconds_;
  std::array<std::atomic<uint64_t>, kOutcomes> model_counts_{};
  Histogram model_ttft_;
  Histogram model_seconds_;
  std::atomic<uint64_t> prompt_tokens_{0}, completion_tokens_{0}, cached_tokens_{0};
  std::atomic<uint64_t> store_errors_{0};
  mutable std::mutex tools_mu_;  // the map, not the counts
  std::map<std::string, std::unique_ptr<ToolCounts>, std::less<>> tools_;
};

// A label value as the format wants it: backslash, quote and line feed
// escaped, other control characters and invalid UTF-8 replaced.
std::string EscapeLabel(std::string_view value);

}  // namespace navri::metrics
