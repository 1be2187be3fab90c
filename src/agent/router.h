#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "log/log.h"
#include "provider/provider.h"

// Task routing: before a run's first model call, the model sizes the request
// up and yields a hint for the working context (ask first, plan first, or plan
// and split the work among sub-agents). The question continues the run's own
// first request (same system text, tools and conversation, the instruction
// after the newest user message, which forbids tool calls), so a server that keeps
// one prompt cache computes only the instruction and reuses the rest for the
// agent's request that follows.
namespace navri::agent {

// The router's reply limit when the setting is 0 or less.
inline constexpr int64_t kDefaultRouterMaxTokens = 256;
// The classification is given up after this long (then keywords decide).
inline constexpr Duration kRouterTimeout = std::chrono::seconds(30);

struct RoutingDecision {
  std::string Strategy;  // "direct", "plan" or "plan_and_subagent"
  std::string Scope;     // "small", "medium" or "large"
  bool NeedsClarify = false;
  std::string Clarification;
  std::vector<std::string> Facts;
};

// The hint for text, the newest user message, which ends request (the
// agent's first request of the run, without its working context); empty when
// none is needed. Never fails: a failed classification falls back to keywords.
// on_overflow, when given, hears of a server refusing the request as too
// long, so that the window it reported is not learned a second time.
using OverflowFunc = std::function<void(const provider::ContextOverflowError&)>;
std::string RouteTask(const Context& ctx, provider::Provider& provider, const log::Logger& logger,
                      provider::ChatParams request, std::string_view text, int64_t max_tokens,
                      Duration timeout = kRouterTimeout, const OverflowFunc& on_overflow = nullptr);

// "on" (also for "") or "off": whether runs classify their request.
Result<bool> ParseTaskRouting(std::string_view name);

// Short (150 characters, 15 words at most) and naming something file-like.
bool IsSimpleRequest(std::string_view text);
// The classification request: request with the instruction after its last
// user message (which forbids tool calls; a reply that makes one anyway has
// no JSON and counts as a failed classification).
provider::ChatParams ClassificationRequest(provider::ChatParams request, int64_t max_tokens);
Result<RoutingDecision> ClassifyTask(const Context& ctx, provider::Provider& provider, const log::Logger& logger,
                                     provider::ChatParams request, int64_t max_tokens,
                                     Duration timeout = kRouterTimeout);
std::string BuildRoutingHint(const RoutingDecision& d);
std::string KeywordFallback(std::string_view text);
// Keyword tests on lower-cased text (plain substring matches).
bool IsBroadScope(std::string_view lower);
bool IsAnalytical(std::string_view lower);
std::string StripJSONFence(std::string_view text);

}  // namespace navri::agent
