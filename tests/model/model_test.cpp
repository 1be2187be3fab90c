/*
 * Tests model family profiles and name helpers. Match picks a profile from a model name. Each
 * profile supplies sampling settings, strips output artifacts and recovers tool calls written as
 * text. DisplayName and IsEmbedding classify model names. RecoverToolCalls combines a tagged-block
 * recovery, used with any family when tools are offered, with the profile's own recovery.
 */
#include "model/model.h"

#include <gtest/gtest.h>

namespace navri::model {
namespace {

TEST(MatchTest, FamilyByNameOrderDecides) {
  const std::pair<std::string, std::string> cases[] = {
      {"openai/gpt-oss-20b", "gpt-oss"},
      {"Qwen3-Coder-30B", "qwen3"},
      {"qwen/qwen3-8b", "qwen3"},
      {"QwQ-32B", "qwen3"},
      {"glm-4.5-air", "glm"},
      {"GLM-5", "glm"},
      {"deepseek-r1", "deepseek"},
      {"deepseek-r1-distill-qwen3-8b", "qwen3"},
      {"GLM-Z1", "compatible"},
      {"gpt-4o", "compatible"},
      {"", "compatible"},
  };
  // Matching ignores case and the order of checks decides: a distilled name holding both
  // "deepseek" and "qwen3" gets qwen3, "QwQ" counts as qwen3, and "GLM-Z1" falls to compatible.
  // Every case, the empty name included, yields a non-null profile.
  for (const auto& [name, family] : cases) EXPECT_EQ(Match(name)->Family(), family) << name;
}

TEST(SamplingTest, ExactSettingsAbsentVersusZero) {
  const std::pair<ModelPtr, SamplingParams> cases[] = {
      {NewQwen3(), {.TopK = 20, .TopP = 0.95, .Temperature = 0.6, .PresencePenalty = 0.5}},
      {NewDeepSeek(), {.TopP = 0.95, .Temperature = 0.6}},
      {NewGLM(), {.TopP = 0.9, .Temperature = 0.6, .PresencePenalty = 0.1}},
      {NewGPTOSS(), {.Temperature = 0.0, .PresencePenalty = 0.1, .FrequencyPenalty = 0.3, .ReasoningEffort = "medium"}},
      {NewCompatible(), {.Temperature = 0.0, .PresencePenalty = 0.1, .FrequencyPenalty = 0.3}},
  };
  for (const auto& [profile, want] : cases) {
    // Equality compares which fields are set as well as their values: compatible and gpt-oss set
    // Temperature to 0 explicitly, while the others leave the penalties they do not name unset.
    EXPECT_EQ(profile->SamplingParams(), want) << profile->Family();
  }
  // A fresh record each time.
  auto p = NewGPTOSS();
  auto s = p->SamplingParams();
  s.Temperature = 1;
  // Each call returns a fresh copy, so editing it does not change the profile.
  EXPECT_EQ(p->SamplingParams().Temperature, 0.0);

  provider::ChatParams params;
  params.TopK = 5;
  // ApplyTo overwrites only the fields the profile sets: TopK stays 5 and ReasoningEffort stays
  // unset.
  NewCompatible()->SamplingParams().ApplyTo(params);
  EXPECT_EQ(params.Temperature, 0.0);
  EXPECT_EQ(params.TopK, 5);
  EXPECT_FALSE(params.ReasoningEffort);
}

TEST(DisplayNameTest, CloudURIs) {
  const std::pair<std::string, std::string> cases[] = {
      {"gpt://abcdef/model-x/latest", "model-x latest (Тарвен Облако abcd…)"},
      {"gpt://abc/model-x", "model-x (Тарвен Облако abc)"},
      {"emb://abcd/text/v1/extra", "text v1/extra (Тарвен Облако abcd)"},
      {"gpt://abc", "gpt://abc"},
      {"GPT://abc/model", "GPT://abc/model"},
      {"qwen3-8b", "qwen3-8b"},
  };
  // Only lowercase prefixes with at least a folder and a model part are rewritten. A folder longer
  // than four characters is cut to four plus an ellipsis, and segments after the model follow
  // after a space.
  for (const auto& [in, want] : cases) EXPECT_EQ(DisplayName(in), want) << in;
}

TEST(IsEmbeddingTest, PrefixOrWords) {
  const std::pair<std::string, bool> cases[] = {
      {"emb://folder/text-model", true}, {"nomic-embed-text", false}, {"text-embedding-3-small", true},
      {"Text-Search-Ada", true},         {"bge-EMBEDDING", true},      {"Emb://x/y", false},
      {"qwen3-8b", false},
  };
  // The prefix check is case-sensitive, while the word check is not; "embed" alone does not count.
  for (const auto& [name, want] : cases) EXPECT_EQ(IsEmbedding(name), want) << name;
}

TEST(ProfileTextTest, StripAndRecover) {
  const std::string wrapped = "CallCheck<tool_call>{\"name\":\"read\"}</tool_call> <|channel|>x<|constrain|><|message|>";
  // Compatible removes the tag wrappers, the text before them and the channel markers. Gpt-oss
  // removes only the channel markers.
  EXPECT_EQ(NewCompatible()->StripArtifacts(wrapped), "{\"name\":\"read\"} x");
  EXPECT_EQ(NewGPTOSS()->StripArtifacts(wrapped), "CallCheck<tool_call>{\"name\":\"read\"}</tool_call> x");
  for (const auto& plain : {NewQwen3(), NewDeepSeek(), NewGLM()}) {
    EXPECT_EQ(plain->StripArtifacts(wrapped), wrapped);
    auto r = plain->Recover(wrapped);
    EXPECT_TRUE(r.Calls.empty());
    EXPECT_EQ(r.Text, wrapped);
  }

  // The channel form first; the JSON form only when it found nothing.
  const std::string both =
      "{\"name\":\"list\",\"arguments\":{}} <|channel|>commentary to=read<|message|>{\"path\":\"a\"}";
  for (const auto& p : {NewGPTOSS(), NewCompatible()}) {
    // The channel form wins, and the JSON object it did not use stays in Text.
    auto r = p->Recover(both);
    ASSERT_EQ(r.Calls.size(), 1u);
    EXPECT_EQ(r.Calls[0].Name, "read");
    EXPECT_EQ(r.Text, "{\"name\":\"list\",\"arguments\":{}}");
    auto json = p->Recover("<|channel|>commentary to=read<|message|>oops {\"name\":\"list\"}");
    ASSERT_EQ(json.Calls.size(), 1u);
    // The JSON fallback names the call "recovered_" plus the tool name plus its index.
    EXPECT_EQ(json.Calls[0].ID, "recovered_list_0");
  }
}

// A call written in a known form and naming an offered tool is recovered
// whatever the family; other text only as the family's profile recovers it.
TEST(RecoverToolCallsTest, KnownFormsForEveryFamily) {
  const std::vector<provider::ToolDefinition> tools = {{"read", "", "{}"}};
  const std::string tagged = "Reading.\n<tool_call>\n{\"name\": \"read\", \"arguments\": {}}\n</tool_call>";
  const std::string unknown = "<tool_call>{\"name\": \"rm\", \"arguments\": {}}</tool_call>";
  for (const auto& p : {NewQwen3(), NewDeepSeek(), NewGLM(), NewGPTOSS(), NewCompatible(), ModelPtr()}) {
    std::string family = p ? p->Family() : "no profile";
    auto found = RecoverToolCalls(p.get(), tagged, tools);
    ASSERT_EQ(found.Calls.size(), 1u) << family;
    // A recovered call from the tagged block gets ID "recovered_<name>_<index>", and Text keeps
    // only the prose before the block.
    EXPECT_EQ(found.Calls[0], (provider::ToolCall{"recovered_read_0", "read", "{}"})) << family;
    EXPECT_EQ(found.Text, "Reading.") << family;

    // No offered tools: only the profile's own recovery.
    auto plain = RecoverToolCalls(p.get(), tagged, {});
    // Without offered tools only gpt-oss and compatible still recover a call; a null profile
    // recovers nothing.
    EXPECT_EQ(plain.Calls.empty(), !p || p->Family() == "qwen3" || p->Family() == "deepseek" || p->Family() == "glm")
        << family;
  }
  // A tool that was not offered: the qwen3 profile leaves the text alone; the
  // compatible one still finds the object, as it always did.
  EXPECT_TRUE(RecoverToolCalls(NewQwen3().get(), unknown, tools).Calls.empty());
  // Compatible's own recovery does not check the offered list, so it returns "rm" anyway.
  auto compat = RecoverToolCalls(NewCompatible().get(), unknown, tools);
  ASSERT_EQ(compat.Calls.size(), 1u);
  EXPECT_EQ(compat.Calls[0].Name, "rm");
}

}  // namespace
}  // namespace navri::model
