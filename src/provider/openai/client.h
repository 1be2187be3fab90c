#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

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

std::unique_ptr<Client> New(std::string base_url, const std::vector<httpapi::Option>& options = {});

}  // namespace navri::provider::openai
