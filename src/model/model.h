#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/recovery/forms.h"
#include "model/recovery/recovery.h"
#include "provider/provider.h"

// Model family profiles: sampling settings, recovery of tool calls written
// as text, and the control markers stripped from what is shown.
namespace navri::model {

// Absent settings are left to the server; a present 0 is sent as 0.
struct SamplingParams {
  std::optional<int64_t> TopK;
  std::optional<double> TopP;
  std::optional<double> Temperature;
  std::optional<double> PresencePenalty;
  std::optional<double> FrequencyPenalty;
  std::optional<std::string> ReasoningEffort;

  // Copies the present settings into a request.
  void ApplyTo(provider::ChatParams& params) const;
  bool operator==(const SamplingParams&) const = default;
};

class Model {
 public:
  virtual ~Model() = default;
  virtual std::string Family() const = 0;
  // Tool calls found in a reply text, and the text that remains.
  virtual recovery::Found Recover(std::string_view text) const = 0;
  // A fresh record on each call.
  virtual model::SamplingParams SamplingParams() const = 0;
  virtual std::string StripArtifacts(std::string_view text) const = 0;
};

using ModelPtr = std::shared_ptr<const Model>;

ModelPtr NewQwen3();
ModelPtr NewDeepSeek();
ModelPtr NewGLM();
ModelPtr NewGPTOSS();
// The fallback for every other model.
ModelPtr NewCompatible();

// Tool calls written into a reply that carries no structured calls: a known
// call form naming one of the offered tools, whatever the family, and
// otherwise what the family's profile recovers (profile may be null).
recovery::Found RecoverToolCalls(const Model* profile, std::string_view text,
                                 const std::vector<provider::ToolDefinition>& tools);

// The profile for a model name; the first family that matches wins.
ModelPtr Match(std::string_view name);
// Model URIs of the hosted cloud ("gpt://folder/model[/version]") shown readably.
std::string DisplayName(std::string_view name);
bool IsEmbedding(std::string_view name);

}  // namespace navri::model
