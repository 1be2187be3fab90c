#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "log/log.h"
#include "provider/provider.h"

// Task routing: before a run's first model call, a short separate exchange
// sizes the request up and yields a hint for the system text (ask first, plan
// first, or plan and split the work among sub-agents).
namespace navri::agent {

// The router's reply limit when the setting is 0 or less.
inline constexpr int64_t kDefaultRouterMaxTokens = 256;

struct RoutingDecision {
  std::string Strategy;  // "direct", "plan" or "plan_and_subagent"
  std::string Scope;     // "small", "medium" or "large"
  bool NeedsClarify = false;
  std::string Clarification;
  std::vector<std::string> Facts;
};

// The hint for text; empty when none is needed. Never fails: a failed
// classification falls back to keywords.
std::string RouteTask(const Context& ctx, provider::Provider& provider, const log::Logger& logger,
                      std::string_view text, int64_t max_tokens);

// Short (150 characters, 15 words at most) and naming something file-like.
bool IsSimpleRequest(std::string_view text);
Result<RoutingDecision> ClassifyTask(const Context& ctx, provider::Provider& provider, const log::Logger& logger,
                                     std::string_view text, int64_t max_tokens);
std::string BuildRoutingHint(const RoutingDecision& d);
std::string KeywordFallback(std::string_view text);
// Keyword tests on lower-cased text (plain substring matches).
bool IsBroadScope(std::string_view lower);
bool IsAnalytical(std::string_view lower);
std::string StripJSONFence(std::string_view text);

}  // namespace navri::agent
