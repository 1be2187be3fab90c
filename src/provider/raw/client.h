#pragma once

#include <memory>
#include <string>
#include <vector>

#include "provider/httpapi/endpoint.h"
#include "provider/provider.h"

namespace navri::provider::raw {

// The client for endpoints without native tool calling.
class Client : public Provider, public ModelLister {
 public:
  explicit Client(httpapi::Settings settings) : s_(std::move(settings)) {}

  Result<ChatResponse> Chat(const Context& ctx, const ChatParams& params) override;
  Result<ChatResponse> ChatStream(const Context& ctx, const ChatParams& params,
                                  const StreamCallback& callback) override;
  Result<std::vector<ModelInfo>> ListModels(const Context& ctx) override;

  const httpapi::Settings& Settings() const { return s_; }

 private:
  httpapi::Settings s_;
};

std::unique_ptr<Client> New(std::string baseURL, const std::vector<httpapi::Option>& options = {});

}  // namespace navri::provider::raw
