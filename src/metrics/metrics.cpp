#include "metrics/metrics.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/text.h"
#include "navri/build_info.h"

namespace navri::metrics {

namespace {

constexpr std::memory_order kRelaxed = std::memory_order_relaxed;

constexpr double kHTTPBounds[] = {0.0005, 0.001, 0.005, 0.01, 0.05, 0.1, 0.5, 1, 5, 30, 120};
constexpr double kFirstTokenBounds[] = {0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10, 30, 60};
constexpr double kModelBounds[] = {0.1, 0.5, 1, 2.5, 5, 10, 30, 60, 120, 300};

// Prometheus reads Go's float texts; fmt's shortest form ("0.005", "1e-05") is one of them.
std::string Number(double d) { return fmt::format("{}", d); }

void Head(std::string& out, std::string_view name, std::string_view type, std::string_view help) {
  out += fmt::format("# HELP {} {}\n# TYPE {} {}\n", name, help, name, type);
}

void Sample(std::string& out, std::string_view name, std::string_view labels, uint64_t value) {
  out += name;
  if (!labels.empty()) {
    out += '{';
    out += labels;
    out += '}';
  }
  out += ' ';
  out += std::to_string(value);
  out += '\n';
}

}  // namespace

std::string_view RouteName(Route r) {
  switch (r) {
    case Route::kHealth: return "/health";
    case Route::kReady: return "/ready";
    case Route::kMetrics: return "/metrics";
    case Route::kChat: return "/api/chat";
    case Route::kCompletions: return "/v1/chat/completions";
    case Route::kModels: return "/v1/models";
    case Route::kSessions: return "/api/sessions";
    case Route::kOther:
    case Route::kCount: break;
  }
  return "other";
}

std::string_view OutcomeName(Outcome o) {
  switch (o) {
    case Outcome::kOk: return "ok";
    case Outcome::kError: return "error";
    case Outcome::kCancelled: return "cancelled";
    case Outcome::kCount: break;
  }
  return "error";
}

std::string EscapeLabel(std::string_view value) {
  std::string clean = text::SanitizeUTF8(value);
  std::string out;
  out.reserve(clean.size());
  for (char c : clean) {
    auto b = static_cast<unsigned char>(c);
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '"') {
      out += "\\\"";
    } else if (c == '\n') {
      out += "\\n";
    } else if (b < 0x20 || b == 0x7F) {
      out += "\xEF\xBF\xBD";  // U+FFFD
    } else {
      out += c;
    }
  }
  return out;
}

// Histogram

Histogram::Histogram(std::span<const double> bounds)
    : bounds_(bounds.begin(), bounds.end()), counts_(new std::atomic<uint64_t>[bounds.size() + 1]) {
  for (size_t i = 0; i <= bounds_.size(); ++i) counts_[i].store(0, kRelaxed);
}

void Histogram::Observe(Duration d) {
  const double seconds = std::chrono::duration<double>(d).count();
  size_t i = 0;
  while (i < bounds_.size() && seconds > bounds_[i]) ++i;
  counts_[i].fetch_add(1, kRelaxed);
  sum_ns_.fetch_add(static_cast<uint64_t>(std::max<int64_t>(d.count(), 0)), kRelaxed);
}

void Histogram::Write(std::string& out, std::string_view name, std::string_view labels) const {
  uint64_t cumulative = 0;
  const std::string bucket = std::string(name) + "_bucket";
  for (size_t i = 0; i <= bounds_.size(); ++i) {
    cumulative += counts_[i].load(kRelaxed);
    std::string le = i < bounds_.size() ? Number(bounds_[i]) : "+Inf";
    Sample(out, bucket, fmt::format("{}le=\"{}\"", labels, le), cumulative);
  }
  std::string bare(labels.substr(0, labels.empty() ? 0 : labels.size() - 1));  // without the last comma
  double sum = static_cast<double>(sum_ns_.load(kRelaxed)) / 1e9;
  out += std::string(name) + "_sum" + (bare.empty() ? "" : "{" + bare + "}") + " " + Number(sum) + "\n";
  Sample(out, std::string(name) + "_count", bare, cumulative);
}

// Metrics

Metrics::Metrics()
    : http_counts_(new std::atomic<uint64_t>[kRoutes * kMaxStatus]),
      model_ttft_(kFirstTokenBounds),
      model_seconds_(kModelBounds) {
  for (size_t i = 0; i < kRoutes * kMaxStatus; ++i) http_counts_[i].store(0, kRelaxed);
  for (size_t i = 0; i < kRoutes; ++i) http_seconds_.push_back(std::make_unique<Histogram>(kHTTPBounds));
}

void Metrics::HTTPRequest(Route route, int status, std::optional<Duration> elapsed) {
  auto r = std::min(static_cast<size_t>(route), kRoutes - 1);
  size_t s = status >= 100 && status < kMaxStatus ? static_cast<size_t>(status) : 0;
  http_counts_[r * kMaxStatus + s].fetch_add(1, kRelaxed);
  if (elapsed) http_seconds_[r]->Observe(*elapsed);
}

void Metrics::ModelRequest(Outcome outcome, std::optional<Duration> ttft, Duration elapsed) {
  model_counts_[std::min(static_cast<size_t>(outcome), kOutcomes - 1)].fetch_add(1, kRelaxed);
  if (ttft) model_ttft_.Observe(*ttft);
  model_seconds_.Observe(elapsed);
}

void Metrics::Tokens(int64_t prompt, int64_t completion, int64_t cached) {
  auto add = [](std::atomic<uint64_t>& a, int64_t n) {
    if (n > 0) a.fetch_add(static_cast<uint64_t>(n), kRelaxed);
  };
  add(prompt_tokens_, prompt);
  add(completion_tokens_, completion);
  add(cached_tokens_, cached);
}

void Metrics::ToolCall(std::string_view tool, bool is_error) {
  ToolCounts* counts = nullptr;
  {
    std::lock_guard lock(tools_mu_);
    auto it = tools_.find(tool);
    if (it == tools_.end()) it = tools_.emplace(std::string(tool), std::make_unique<ToolCounts>()).first;
    counts = it->second.get();
  }
  (is_error ? counts->error : counts->ok).fetch_add(1, kRelaxed);
}

void Metrics::StoreError() { store_errors_.fetch_add(1, kRelaxed); }

void Metrics::WriteHTTP(std::string& out) const {
  Head(out, "navri_http_requests_total", "counter", "HTTP requests answered, by route and status code.");
  for (size_t r = 0; r < kRoutes; ++r) {
    for (int s = 0; s < kMaxStatus; ++s) {
      uint64_t n = http_counts_[r * kMaxStatus + static_cast<size_t>(s)].load(kRelaxed);
      if (n == 0) continue;
      Sample(out, "navri_http_requests_total",
             fmt::format("route=\"{}\",code=\"{}\"", RouteName(static_cast<Route>(r)), s == 0 ? "other" : std::to_string(s)),
             n);
    }
  }
  Head(out, "navri_http_request_duration_seconds", "histogram", "Time to answer HTTP requests, by route.");
  for (size_t r = 0; r < kRoutes; ++r) {
    http_seconds_[r]->Write(out, "navri_http_request_duration_seconds",
                            fmt::format("route=\"{}\",", RouteName(static_cast<Route>(r))));
  }
}

void Metrics::WriteModel(std::string& out) const {
  Head(out, "navri_model_requests_total", "counter", "Requests to the model server, by outcome.");
  for (size_t o = 0; o < kOutcomes; ++o) {
    Sample(out, "navri_model_requests_total", fmt::format("outcome=\"{}\"", OutcomeName(static_cast<Outcome>(o))),
           model_counts_[o].load(kRelaxed));
  }
  Head(out, "navri_model_time_to_first_token_seconds", "histogram",
       "Time from a streamed model request to its first piece of text.");
  model_ttft_.Write(out, "navri_model_time_to_first_token_seconds", "");
  Head(out, "navri_model_request_duration_seconds", "histogram", "Time of whole model requests.");
  model_seconds_.Write(out, "navri_model_request_duration_seconds", "");
  Head(out, "navri_model_tokens_total", "counter", "Tokens the model server reported, by kind.");
  Sample(out, "navri_model_tokens_total", "kind=\"prompt\"", prompt_tokens_.load(kRelaxed));
  Sample(out, "navri_model_tokens_total", "kind=\"completion\"", completion_tokens_.load(kRelaxed));
  Sample(out, "navri_model_tokens_total", "kind=\"cached\"", cached_tokens_.load(kRelaxed));
}

void Metrics::WriteTools(std::string& out) const {
  Head(out, "navri_tool_calls_total", "counter", "Tool calls, by tool and outcome.");
  std::lock_guard lock(tools_mu_);
  for (const auto& [name, counts] : tools_) {
    std::string tool = EscapeLabel(name);
    Sample(out, "navri_tool_calls_total", fmt::format("tool=\"{}\",outcome=\"ok\"", tool), counts->ok.load(kRelaxed));
    Sample(out, "navri_tool_calls_total", fmt::format("tool=\"{}\",outcome=\"error\"", tool),
           counts->error.load(kRelaxed));
  }
}

std::string Metrics::Text(const Gauges& g) const {
  std::string out;
  out.reserve(16 * 1024);
  Head(out, "navri_build_info", "gauge", "The running version and commit.");
  Sample(out, "navri_build_info",
         fmt::format("version=\"{}\",commit=\"{}\"", EscapeLabel(build::kVersion), EscapeLabel(build::kCommit)), 1);
  WriteHTTP(out);
  Head(out, "navri_runs_active", "gauge", "Chats running now.");
  Sample(out, "navri_runs_active", "", g.runs_active);
  Head(out, "navri_runs_queued", "gauge", "Chats waiting for a run slot.");
  Sample(out, "navri_runs_queued", "", g.runs_queued);
  Head(out, "navri_runs_refused_total", "counter", "Chats refused because the service was busy or shutting down.");
  Sample(out, "navri_runs_refused_total", "", g.runs_refused);
  WriteModel(out);
  WriteTools(out);
  Head(out, "navri_mcp_servers_connected", "gauge", "MCP servers connected now.");
  Sample(out, "navri_mcp_servers_connected", "", g.mcp_connected);
  Head(out, "navri_session_store_errors_total", "counter", "Session store operations that failed.");
  Sample(out, "navri_session_store_errors_total", "", store_errors_.load(kRelaxed));
  return out;
}

}  // namespace navri::metrics
