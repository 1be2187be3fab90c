#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/http_client.h"
#include "base/json.h"
#include "provider/httpapi/endpoint.h"
#include "provider/provider.h"

// What both chat clients share on the wire: usage, error translation, the
// model list and the splitting of <think> blocks.
namespace navri::provider::httpapi {

// Token counts as the server reports them; a missing member reads as 0.
struct Usage {
  int64_t PromptTokens = 0;
  int64_t CompletionTokens = 0;
  int64_t TotalTokens = 0;

  static Usage FromJSON(const Json& j);
  provider::Usage ToProviderUsage() const { return {PromptTokens, CompletionTokens, TotalTokens}; }
};

// {"include_usage": true}: asks the server for a final usage chunk.
OrderedJson StreamOptions();

// The error for a status other than 200: a ContextOverflowError when a 400
// body names both the input size and the context limit, else
// "api error <status>: <body>" with the body exactly as received.
Error ParseAPIError(int status, std::string_view body);

// GET baseURL + "/models"; the models in the server's order.
Result<std::vector<ModelInfo>> ListModels(const Context& ctx, const std::string& baseURL,
                                          const std::string& apiKey, const ExtraHeaders& extraHeaders,
                                          const http::Client& httpClient);

struct ThinkBlocks {
  std::string Thinking;  // all blocks, trimmed, joined with "\n"
  std::string Text;      // the rest, untrimmed
};
// The first closing tag ends a block; an unclosed block runs to the end.
ThinkBlocks ExtractThinkBlocks(std::string_view text);

}  // namespace navri::provider::httpapi
