#pragma once

#include <optional>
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
  int64_t CachedTokens = 0;
  bool CacheKnown = false;

  static Usage FromJSON(const Json& j);
  // The figures of a response or stream chunk: its "usage" (with
  // prompt_tokens_details.cached_tokens) and llama.cpp's "timings" (cache_n
  // tokens from the cache, prompt_n computed, predicted_n written); nothing
  // when it carries neither, or a malformed one.
  static std::optional<Usage> In(const Json& chunk);
  // Takes a later chunk's figures, keeping the cache figure an earlier one
  // gave when the later one has none (timings and usage in separate chunks).
  void Update(const Usage& later) {
    const bool keep_cache = CacheKnown && !later.CacheKnown;
    const int64_t cached = CachedTokens;
    *this = later;
    if (keep_cache) {
      CachedTokens = cached;
      CacheKnown = true;
    }
  }
  provider::Usage ToProviderUsage() const {
    return {PromptTokens, CompletionTokens, TotalTokens, CachedTokens, CacheKnown};
  }
};

// {"include_usage": true}: asks the server for a final usage chunk.
OrderedJson StreamOptions();

// The error for a status other than 200: a ContextOverflowError when the body
// says the input does not fit the window (its structured fields first, then
// the wordings of the servers we know), else "api error <status>: <body>"
// with the body exactly as received.
Error ParseAPIError(int status, std::string_view body);

// An error that a server reported inside a 200 reply, as an event or as the
// whole body: an object with an "error" member (an object or a text), or an
// error object itself ({"object":"error",...}). A ContextOverflowError when it
// reports an overflow, else "server error: <message>"; nullopt when j is an
// ordinary chunk.
std::optional<Error> PayloadError(const Json& j);
// The value of an "error:" line of an event stream (llama.cpp), JSON or not.
Error EventError(std::string_view value);

// GET baseURL + "/models"; the models in the server's order.
Result<std::vector<ModelInfo>> ListModels(const Context& ctx, const std::string& base_url,
                                          const std::string& api_key, const ExtraHeaders& extra_headers,
                                          const http::Client& http_client);

struct ThinkBlocks {
  std::string Thinking;  // all blocks, trimmed, joined with "\n"
  std::string Text;      // the rest, untrimmed
};
// The first closing tag ends a block; an unclosed block runs to the end.
ThinkBlocks ExtractThinkBlocks(std::string_view text);

// The header of a harmony message ("<|start|>assistant<|channel|>commentary
// to=functions.read <|constrain|>json"): its channel and the tool it is
// addressed to, each "" when absent.
struct HarmonyHeader {
  std::string Channel;
  std::string Recipient;
};
HarmonyHeader ParseHarmonyHeader(std::string_view header);

// A </think> with no <think> before it closes a block that the chat template
// opened in the prompt: the text before it, trimmed, is added to reasoning
// (on a line of its own) and cut from content together with the tag.
void SplitLoneClose(std::string& content, std::string& reasoning);

}  // namespace navri::provider::httpapi
