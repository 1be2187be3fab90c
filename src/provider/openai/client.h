#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "provider/httpapi/chat_client.h"
#include "provider/httpapi/endpoint.h"
#include "provider/provider.h"

// The default client: OpenAI-compatible chat completions with native tool calling.
namespace navri::provider::openai {

// The shared chat client speaking this protocol.
class Client : public httpapi::ChatClient {
 public:
  explicit Client(httpapi::Settings settings);
};

std::unique_ptr<Client> New(std::string baseURL, const std::vector<httpapi::Option>& options = {});

// The steps of an exchange, open to tests.

// The system text (when not empty) and the conversation as message objects.
OrderedJson toAPIMessages(const std::string& system, const std::vector<Message>& messages);
// The request body; an error only for tool parameters that are not JSON.
Result<std::string> buildRequest(const std::string& defaultModel, const ChatParams& params, bool stream);
// A 200 body of a blocking call as a response.
Result<ChatResponse> fromAPIResponse(std::string_view body);

}  // namespace navri::provider::openai
