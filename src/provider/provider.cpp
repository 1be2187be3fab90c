/*
 * Builds the context-overflow error in two forms: one stating the input size, the window and what
 * is left of it, one quoting the server's words. The two factories wrap either form into an Error.
 */
#include "provider/provider.h"

#include <fmt/format.h>

namespace navri::provider {

ContextOverflowError::ContextOverflowError(int64_t input_tokens, int64_t max_context)
    : InputTokens(input_tokens), MaxContext(max_context) {
  // Available is the window minus the input, so it is negative when the input is larger: 9000
  // tokens against 8192 reads available -808.
  message = fmt::format("context overflow: {} input tokens, context limit {}, available {}", input_tokens,
                        max_context, max_context - input_tokens);
}

ContextOverflowError::ContextOverflowError(int64_t input_tokens, int64_t max_context,
                                           std::string_view server_message)
    : InputTokens(input_tokens), MaxContext(max_context) {
  message = fmt::format("context overflow: {}", server_message);
}

Error NewContextOverflowError(int64_t input_tokens, int64_t max_context) {
  return Error::Make<ContextOverflowError>(input_tokens, max_context);
}

Error NewContextOverflowError(int64_t input_tokens, int64_t max_context, std::string_view server_message) {
  return Error::Make<ContextOverflowError>(input_tokens, max_context, server_message);
}

}  // namespace navri::provider
