#include "provider/factory/factory.h"

#include "provider/openai/client.h"
#include "provider/raw/client.h"

namespace navri::provider::factory {

std::unique_ptr<Provider> New(const std::string& provider, const std::string& baseURL, const std::string& model,
                              const std::string& apiKey, httpapi::ExtraHeadersPtr extraHeaders) {
  std::vector<httpapi::Option> options;
  if (!apiKey.empty()) options.push_back(httpapi::WithAPIKey(apiKey));
  if (!model.empty()) options.push_back(httpapi::WithModel(model));
  if (extraHeaders && !extraHeaders->empty()) options.push_back(httpapi::WithExtraHeaders(std::move(extraHeaders)));
  if (provider == "raw") return raw::New(baseURL, options);
  return openai::New(baseURL, options);
}

}  // namespace navri::provider::factory
