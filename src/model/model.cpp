/*
 * Picks a per-family profile from a model name; each profile supplies sampling defaults, a
 * fallback for tool calls written as text, and the markers to strip from shown text. Match
 * lowercases the name, tries four family matchers in a fixed order and builds the first hit, or
 * the compatible profile when none matches. Profiles hold no mutable state, and each call builds a
 * new one. RecoverToolCalls first looks for the known written forms that name an offered tool, and
 * only then asks the profile. DisplayName and IsEmbedding work on the name alone.
 */
#include "model/model.h"

#include <array>
#include <fmt/format.h>

#include "base/text.h"

namespace navri::model {

namespace {

// Each marker is removed everywhere, in the order given; for example, "a<|message|>b" with marker
// "<|message|>" gives "ab".
std::string strip(std::string_view text, std::initializer_list<std::string_view> markers) {
  std::string out(text);
  for (auto m : markers) out = text::ReplaceAll(out, m, "");
  return out;
}

// Families whose tool calls are parsed by the server: nothing to recover or strip.
class plainProfile : public Model {
 public:
  plainProfile(std::string family, model::SamplingParams params)
      : family_(std::move(family)), params_(std::move(params)) {}
  std::string Family() const override { return family_; }
  // There are no calls and the text is returned unchanged, so for these families only the known
  // forms tried in RecoverToolCalls can yield calls.
  recovery::Found Recover(std::string_view text) const override { return {{}, std::string(text)}; }
  model::SamplingParams SamplingParams() const override { return params_; }
  std::string StripArtifacts(std::string_view text) const override { return std::string(text); }

 private:
  std::string family_;
  model::SamplingParams params_;
};

recovery::Found RecoverFromText(std::string_view text) {
  // The channel form is tried first. The bare-JSON scan runs on the original text only when the
  // channel form finds nothing, so the two results are never merged.
  auto found = recovery::ChannelToolCalls(text);
  if (!found.Calls.empty()) return found;
  return recovery::EmbeddedToolCalls(text);
}

class gptossProfile : public Model {
 public:
  std::string Family() const override { return "gpt-oss"; }
  recovery::Found Recover(std::string_view text) const override { return RecoverFromText(text); }
  model::SamplingParams SamplingParams() const override {
    // This profile also sets ReasoningEffort, which compatibleProfile does not; TopK and TopP stay
    // absent and are left to the server.
    return {.Temperature = 0, .PresencePenalty = 0.1, .FrequencyPenalty = 0.3, .ReasoningEffort = "medium"};
  }
  std::string StripArtifacts(std::string_view text) const override {
    return strip(text, {"<|channel|>", "<|constrain|>", "<|message|>"});
  }
};

class compatibleProfile : public Model {
 public:
  std::string Family() const override { return "compatible"; }
  recovery::Found Recover(std::string_view text) const override { return RecoverFromText(text); }
  model::SamplingParams SamplingParams() const override {
    return {.Temperature = 0, .PresencePenalty = 0.1, .FrequencyPenalty = 0.3};
  }
  std::string StripArtifacts(std::string_view text) const override {
    // "CallCheck" is dropped here as well, which matches the working copy that EmbeddedToolCalls
    // scans.
    return strip(text, {"CallCheck", "<tool_call>", "</tool_call>", "<|channel|>", "<|constrain|>", "<|message|>"});
  }
};

// This is a plain case-sensitive substring search, so Match lowercases the name before any matcher
// sees it.
bool ContainsAny(std::string_view s, std::initializer_list<std::string_view> subs) {
  for (auto sub : subs) {
    if (s.find(sub) != std::string_view::npos) return true;
  }
  return false;
}

bool MatchQwen3(std::string_view n) { return ContainsAny(n, {"qwen3", "qwen/qwen3", "qwq"}); }
bool MatchDeepSeek(std::string_view n) { return ContainsAny(n, {"deepseek"}); }
bool MatchGLM(std::string_view n) { return ContainsAny(n, {"glm-4", "glm-5"}); }
bool MatchGPTOSS(std::string_view n) { return ContainsAny(n, {"gpt-oss"}); }

}  // namespace

void SamplingParams::ApplyTo(provider::ChatParams& p) const {
  // Each test checks whether the optional is present, not its value, so a present 0 is copied;
  // absent settings leave p's current field untouched.
  if (TopK) p.TopK = TopK;
  if (TopP) p.TopP = TopP;
  if (Temperature) p.Temperature = Temperature;
  if (PresencePenalty) p.PresencePenalty = PresencePenalty;
  if (FrequencyPenalty) p.FrequencyPenalty = FrequencyPenalty;
  if (ReasoningEffort) p.ReasoningEffort = ReasoningEffort;
}

ModelPtr NewQwen3() {
  return std::make_shared<plainProfile>(
      "qwen3", model::SamplingParams{.TopK = 20, .TopP = 0.95, .Temperature = 0.6, .PresencePenalty = 0.5});
}
ModelPtr NewDeepSeek() {
  return std::make_shared<plainProfile>("deepseek", model::SamplingParams{.TopP = 0.95, .Temperature = 0.6});
}
ModelPtr NewGLM() {
  return std::make_shared<plainProfile>(
      "glm", model::SamplingParams{.TopP = 0.9, .Temperature = 0.6, .PresencePenalty = 0.1});
}
ModelPtr NewGPTOSS() { return std::make_shared<gptossProfile>(); }
ModelPtr NewCompatible() { return std::make_shared<compatibleProfile>(); }

recovery::Found RecoverToolCalls(const Model* profile, std::string_view text,
                                 const std::vector<provider::ToolDefinition>& tools) {
  auto found = recovery::KnownToolCalls(text, tools);
  // A found known form, or a null profile, ends the search here. With an empty tools list
  // KnownToolCalls finds nothing, so the profile's own recovery decides.
  if (!found.Calls.empty() || profile == nullptr) return found;
  return profile->Recover(text);
}

ModelPtr Match(std::string_view name) {
  struct entry {
    bool (*matches)(std::string_view);
    ModelPtr (*make)();
  };
  // Order settles names that match several families: "deepseek-r1-0528-qwen3-8b" contains both
  // "qwen3" and "deepseek" and gets the Qwen3 profile because it is tried first.
  static constexpr std::array<entry, 4> kFamilies = {{
      {MatchQwen3, NewQwen3},
      {MatchDeepSeek, NewDeepSeek},
      {MatchGLM, NewGLM},
      {MatchGPTOSS, NewGPTOSS},
  }};
  std::string lower = text::ToLower(name);
  for (const auto& f : kFamilies) {
    if (f.matches(lower)) return f.make();
  }
  // Any name that no family matches, including an empty one, gets the compatible profile.
  return NewCompatible();
}

std::string DisplayName(std::string_view name) {
  // A name without either prefix is returned as it was given.
  if (!name.starts_with("gpt://") && !name.starts_with("emb://")) return std::string(name);
  // Both prefixes are six characters long.
  std::string_view rest = name.substr(6);
  size_t a = rest.find('/');
  if (a == std::string_view::npos) return std::string(name);
  std::string_view folder = rest.substr(0, a);
  std::string_view model = rest.substr(a + 1);
  std::string version;
  // An optional third segment is a version and follows the model after a space.
  if (size_t b = model.find('/'); b != std::string_view::npos) {
    version = " " + std::string(model.substr(b + 1));
    model = model.substr(0, b);
  }
  std::string short_folder = folder.size() > 4 ? std::string(folder.substr(0, 4)) + "…" : std::string(folder);
  return fmt::format("{}{} (Тарвен Облако {})", model, version, short_folder);
}

bool IsEmbedding(std::string_view name) {
  if (name.starts_with("emb://")) return true;
  return ContainsAny(text::ToLower(name), {"text-embedding", "text-search", "embedding"});
}

}  // namespace navri::model
