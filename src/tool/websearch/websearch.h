#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "tool/fetch/hosts.h"
#include "tool/names.h"
#include "tool/tool.h"

namespace navri::tool::websearch {

inline constexpr int kMaxResults = 10;
inline constexpr int kAttempts = 3;

struct Options {
  // Scheme and host of the results service; empty: https and the configured host.
  std::string base_url;
  // The waits after the first and the second failed attempt.
  Duration first_wait = std::chrono::seconds(1);
  Duration second_wait = std::chrono::seconds(2);
  Duration deadline = std::chrono::seconds(30);
};

struct searchResult {
  std::string Title;
  std::string URL;
  std::string Description;

  bool operator==(const searchResult&) const = default;
};

// "web_search": DuckDuckGo's HTML results as a numbered list.
class WebSearchTool : public Tool {
 public:
  explicit WebSearchTool(Options opts = {});

  std::string Description() const override;
  navri::Result<Result> Execute(const Context& ctx, std::string_view arguments) override;
  std::string FormatCall(std::string_view arguments) const override;
  bool IsReadOnly() const override { return true; }
  std::string Name() const override { return std::string(kWebSearch); }
  std::string Parameters() const override;

 private:
  navri::Result<std::string> Search(const Context& ctx, const std::string& form) const;
  navri::Result<std::string> DoRequest(const Context& ctx, const std::string& form) const;
  Options opts_;
};

std::shared_ptr<WebSearchTool> New(Options opts = {});

// "kl=<region>&kp=-1&q=<query>", form-encoded.
std::string BuildForm(std::string_view query, std::string_view region);
// The result blocks of a results page, in document order.
navri::Result<std::vector<searchResult>> ParseResults(std::string_view html);
std::string FormatResults(const std::vector<searchResult>& results);
// The address a result link leads to, one that fetch can open: the service's
// redirect links (//duckduckgo.com/l/?uddg=<target>&rut=...) become their
// http or https target, and links without a scheme get https.
std::string ResultURL(std::string_view href, const fetch::ServiceHosts& hosts = {});

}  // namespace navri::tool::websearch
