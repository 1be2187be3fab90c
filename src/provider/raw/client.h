#pragma once

#include <memory>
#include <string>
#include <vector>

#include "provider/httpapi/chat_client.h"
#include "provider/httpapi/endpoint.h"
#include "provider/provider.h"

namespace navri::provider::raw {

// The client for endpoints without native tool calling: the shared chat
// client speaking the text protocol.
class Client : public httpapi::ChatClient {
 public:
  explicit Client(httpapi::Settings settings);
};

std::unique_ptr<Client> New(std::string base_url, const std::vector<httpapi::Option>& options = {});

}  // namespace navri::provider::raw
