#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/context.h"
#include "provider/httpapi/endpoint.h"

// The context window a model server actually runs with, where it says:
// llama.cpp's GET /props, vLLM's GET /v1/models (max_model_len), LM Studio's
// GET /api/v0/models (loaded_context_length), Ollama's GET /api/ps
// (context_length of a loaded model) or POST /api/show (num_ctx).
namespace navri::provider::httpapi {

struct ServerWindow {
  int64_t Tokens = 0;  // 0: no endpoint said
  std::string Source;  // "llama.cpp /props", ...
};

// Each endpoint is given at most per_request; one that is absent, refuses or
// answers something else is passed over. Never fails.
ServerWindow ProbeServerWindow(const Context& ctx, const Settings& s, Duration per_request);

// The readers of each answer, open to tests: the window for model, or 0.
int64_t WindowFromProps(std::string_view body);
int64_t WindowFromVLLMModels(std::string_view body, std::string_view model);
int64_t WindowFromLMStudioModels(std::string_view body, std::string_view model);
int64_t WindowFromOllamaPs(std::string_view body, std::string_view model);
int64_t WindowFromOllamaShow(std::string_view body);

// base_url without a trailing "/v1" (and slash): where the servers' own
// routes live.
std::string ServerRoot(std::string_view base_url);

}  // namespace navri::provider::httpapi
