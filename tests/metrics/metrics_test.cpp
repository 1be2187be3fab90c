#include "metrics/metrics.h"

#include <gtest/gtest.h>

namespace navri::metrics {
namespace {

using namespace std::chrono_literals;

bool Has(const std::string& text, const std::string& line) { return text.find("\n" + line + "\n") != std::string::npos; }

// A tool name comes from an MCP server's list: whatever it holds, the label
// stays one line and one value.
TEST(MetricsTest, LabelValuesAreEscaped) {
  struct Case {
    std::string raw, want;
  };
  const Case cases[] = {
      {"read", "read"},
      {R"(say "hi")", R"(say \"hi\")"},
      {R"(back\slash)", R"(back\\slash)"},
      {"two\nlines", R"(two\nlines)"},
      {"esc\x1b]0;owned\x07", "esc\xEF\xBF\xBD]0;owned\xEF\xBF\xBD"},
      {"bad \xff utf8", "bad \xEF\xBF\xBD utf8"},
      {"кириллица", "кириллица"},
  };
  for (const auto& c : cases) EXPECT_EQ(EscapeLabel(c.raw), c.want) << c.raw;

  Metrics m;
  m.ToolCall("a\"b\nc", true);
  std::string text = m.Text({});
  EXPECT_TRUE(Has(text, R"(navri_tool_calls_total{tool="a\"b\nc",outcome="error"} 1)")) << text;
}

// Buckets are cumulative and end with +Inf; the sum is in seconds; a status
// out of range and an unknown route still count, under fixed labels.
TEST(MetricsTest, HistogramsAndRequestCounts) {
  Metrics m;
  m.HTTPRequest(Route::kHealth, 200, 300us);
  m.HTTPRequest(Route::kHealth, 200, 20ms);
  m.HTTPRequest(Route::kHealth, 200, 10min);
  m.HTTPRequest(Route::kChat, 503, std::nullopt);  // refused: counted, not timed
  m.HTTPRequest(Route::kOther, 999, 1ms);
  std::string text = m.Text({.runs_active = 2, .runs_queued = 1, .runs_refused = 4, .mcp_connected = 3});
  for (const char* line : {
           R"(navri_http_requests_total{route="/health",code="200"} 3)",
           R"(navri_http_requests_total{route="/api/chat",code="503"} 1)",
           R"(navri_http_requests_total{route="other",code="other"} 1)",
           R"(navri_http_request_duration_seconds_bucket{route="/health",le="0.0005"} 1)",
           R"(navri_http_request_duration_seconds_bucket{route="/health",le="0.05"} 2)",
           R"(navri_http_request_duration_seconds_bucket{route="/health",le="120"} 2)",
           R"(navri_http_request_duration_seconds_bucket{route="/health",le="+Inf"} 3)",
           R"(navri_http_request_duration_seconds_sum{route="/health"} 600.0203)",
           R"(navri_http_request_duration_seconds_count{route="/health"} 3)",
           R"(navri_http_request_duration_seconds_count{route="/api/chat"} 0)",
           "navri_runs_active 2",
           "navri_runs_queued 1",
           "navri_runs_refused_total 4",
           "navri_mcp_servers_connected 3",
       }) {
    EXPECT_TRUE(Has(text, line)) << line << "\n" << text;
  }
}

}  // namespace
}  // namespace navri::metrics
