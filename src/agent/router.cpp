#include "agent/router.h"

#include "agent/agent.h"

#include <re2/re2.h>

#include "base/json.h"
#include "base/text.h"
#include "prompt/prompt.h"

namespace navri::agent {

namespace {

// Where a file-like token starts: text start or a blank or quote, then
// name characters, a dot and an extension.
const RE2& PathPattern() {
  static const RE2 re(R"((?:^|[\s"'`])[A-Za-z0-9_./\-]+\.[A-Za-z0-9]+)");
  return re;
}

constexpr std::string_view kBroadScope[] = {
    "проект", "весь",   "всё",    "все файлы", "целиком", "каждый", "полный",   "полностью", "глубок",  "подробн",
    "all",    "entire", "whole",  "deep",      "complete", "every", "full",     "codebase",  "кодов",   "репозитори"};

constexpr std::string_view kAnalytical[] = {
    "анализ",  "проанализ", "ревью", "review", "аудит",   "audit",   "отчет",    "отчёт",
    "report",  "оцен",      "сравн", "плюс",   "минус",   "преимущ", "недостат", "обзор",
    "разбор",  "исследу",   "изуч",  "analy",  "assess",  "evaluate", "examine", "inspect"};

constexpr std::string_view kFallbackHint =
    "\n\n[TASK ROUTING] This is a broad analytical task. Follow these rules strictly:\n"
    "1. Call `plan` tool FIRST to decompose the work.\n"
    "2. The plan MUST use `subagent` to split analysis by area/package.\n"
    "3. Do NOT read more than 5-6 files in the main conversation.\n"
    "4. Each subagent should analyze one area and return structured findings. "
    "Specify tools=[\"read\", \"list\", \"search\"].\n"
    "5. After all subagents complete, combine results into a final report.\n";

bool ContainsAny(std::string_view lower, std::span<const std::string_view> words) {
  for (auto w : words) {
    if (lower.find(w) != std::string_view::npos) return true;
  }
  return false;
}

std::string StringMember(const Json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return "";
  if (!it->is_string()) throw Json::type_error::create(302, fmt::format("{} must be a string", key), nullptr);
  return it->get<std::string>();
}

// Decodes the router's JSON the way a typed record would be: missing keys
// give empty values, wrong types are an error.
Result<RoutingDecision> DecodeDecision(std::string_view raw) {
  auto j = ParseJSON(raw);
  if (!j) return Fail(j.error());
  if (!j->is_object()) return Fail(Errorf("expected a JSON object, got {}", j->type_name()));
  try {
    RoutingDecision d;
    d.Strategy = StringMember(*j, "strategy");
    d.Scope = StringMember(*j, "scope");
    d.Clarification = StringMember(*j, "clarification_question");
    if (auto it = j->find("needs_clarification"); it != j->end() && !it->is_null()) d.NeedsClarify = it->get<bool>();
    if (auto it = j->find("extracted_facts"); it != j->end() && !it->is_null()) {
      d.Facts = it->get<std::vector<std::string>>();
    }
    return d;
  } catch (const Json::exception& e) {
    return Fail(Error(e.what()));
  }
}

}  // namespace

Result<bool> ParseTaskRouting(std::string_view name) {
  if (name == "on" || name.empty()) return true;
  if (name == "off") return false;
  return Fail(Errorf("unknown task routing {} (want on or off)", text::Quote(name)));
}

bool IsSimpleRequest(std::string_view text) {
  if (text::RuneCount(text::TrimSpace(text)) > 150) return false;
  if (text::Fields(text).size() > 15) return false;
  return RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), PathPattern());
}

bool IsBroadScope(std::string_view lower) { return ContainsAny(lower, kBroadScope); }
bool IsAnalytical(std::string_view lower) { return ContainsAny(lower, kAnalytical); }

std::string KeywordFallback(std::string_view text) {
  std::string lower = text::ToLower(text);
  if (IsBroadScope(lower) && IsAnalytical(lower)) return std::string(kFallbackHint);
  return "";
}

std::string StripJSONFence(std::string_view text) {
  std::string_view s = text::TrimSpace(text);
  if (s.starts_with("```json")) {
    s.remove_prefix(7);
  } else if (s.starts_with("```")) {
    s.remove_prefix(3);
  } else {
    return std::string(s);
  }
  if (s.ends_with("```")) s.remove_suffix(3);
  return std::string(text::TrimSpace(s));
}

std::string BuildRoutingHint(const RoutingDecision& d) {
  if (d.Strategy == "direct" && !d.NeedsClarify) return "";
  std::string hint = "\n\n[TASK ROUTING]";
  if (d.NeedsClarify && !d.Clarification.empty()) {
    hint += " The user's request needs clarification before you start.\n";
    hint += "Use the `ask` tool FIRST to clarify: " + d.Clarification;
    hint += "\nAfter getting the answer, proceed with the task.\n";
    return hint;
  }
  if (!d.Facts.empty()) hint += " Key facts from the request: " + text::Join(d.Facts, "; ") + ".\n";
  if (d.Strategy == "plan") {
    hint += "This is a medium-scope task. Call `plan` tool FIRST to structure your approach.\n";
  } else if (d.Strategy == "plan_and_subagent") {
    hint +=
        "This is a large-scope task. Follow these rules strictly:\n"
        "1. Call `plan` tool FIRST to decompose the work.\n"
        "2. The plan MUST use `subagent` to split work by area/package.\n"
        "3. Do NOT read more than 5-6 files in the main conversation.\n"
        "4. Each subagent should analyze one area and return structured findings.\n"
        "5. After all subagents complete, combine results into a final report.\n";
  }
  return hint;
}

provider::ChatParams ClassificationRequest(provider::ChatParams request, int64_t max_tokens) {
  AppendTail(request.Messages, prompt::Router());
  request.MaxTokens = max_tokens > 0 ? max_tokens : kDefaultRouterMaxTokens;
  request.Temperature = 0.0;
  request.TopP.reset();
  request.TopK.reset();
  request.FrequencyPenalty.reset();
  request.PresencePenalty.reset();
  return request;
}

Result<RoutingDecision> ClassifyTask(const Context& ctx, provider::Provider& provider, const log::Logger& logger,
                                     provider::ChatParams request, int64_t max_tokens, Duration timeout) {
  provider::ChatParams params = ClassificationRequest(std::move(request), max_tokens);
  auto [call_ctx, cancel] = WithTimeout(ctx, timeout);
  auto start = Clock::now();
  auto resp = provider.Chat(call_ctx, params);
  cancel();
  auto elapsed = Clock::now() - start;
  if (!resp) {
    auto ms = std::chrono::round<std::chrono::milliseconds>(elapsed);
    return Fail(resp.error().WrapAs(
        fmt::format("LLM call failed after {}: {}", text::FormatDuration(ms), resp.error().Message())));
  }
  logger.Debug("router: LLM response", {{"elapsed", elapsed},
                                        {"content_len", resp->Content.size()},
                                        {"prompt_tokens", resp->Usage.PromptTokens},
                                        {"completion_tokens", resp->Usage.CompletionTokens}});
  std::string_view body = text::TrimSpace(resp->Content);
  if (body.empty()) body = text::TrimSpace(resp->Reasoning);
  if (body.empty()) return Fail(Errorf("empty response (stop_reason={})", resp->StopReason));
  std::string raw = StripJSONFence(body);
  auto d = DecodeDecision(raw);
  if (!d) {
    return Fail(d.error().WrapAs(
        fmt::format("invalid JSON from router: {} (raw: {})", d.error().Message(), text::CutBytes(raw, 200))));
  }
  if (d->Strategy.empty()) d->Strategy = "direct";
  if (d->Scope.empty()) d->Scope = "small";
  return *d;
}

std::string RouteTask(const Context& ctx, provider::Provider& provider, const log::Logger& logger,
                      provider::ChatParams request, std::string_view text, int64_t max_tokens, Duration timeout,
                      const OverflowFunc& on_overflow) {
  if (IsSimpleRequest(text)) {
    logger.Debug("router: simple request, skipping LLM classification");
    return "";
  }
  auto d = ClassifyTask(ctx, provider, logger, std::move(request), max_tokens, timeout);
  if (!d) {
    logger.Warn("router: LLM classification failed, falling back to keywords", {{"error", d.error()}});
    const auto* overflow = d.error().As<provider::ContextOverflowError>();
    if (overflow != nullptr && on_overflow) on_overflow(*overflow);
    return KeywordFallback(text);
  }
  logger.Info("router: classified", {{"strategy", d->Strategy},
                                     {"scope", d->Scope},
                                     {"needs_clarification", d->NeedsClarify},
                                     {"facts_count", d->Facts.size()}});
  return BuildRoutingHint(*d);
}

}  // namespace navri::agent
