#pragma once

// The steps of an exchange, open to their own tests.

#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "provider/openai/client.h"

namespace navri::provider::openai {

// The system text (when not empty) and the conversation as message objects.
OrderedJson ToAPIMessages(const std::string& system, const std::vector<Message>& messages);
// The request body; an error only for tool parameters that are not JSON.
Result<std::string> BuildRequest(const std::string& default_model, const ChatParams& params, bool stream);
// A 200 body of a blocking call as a response.
Result<ChatResponse> FromAPIResponse(std::string_view body);

}  // namespace navri::provider::openai
