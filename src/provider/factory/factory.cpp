#include "provider/factory/factory.h"

#include "provider/openai/client.h"
#include "provider/raw/client.h"

namespace navri::provider::factory {

std::unique_ptr<Provider> New(const std::string& provider, const std::string& base_url, const std::string& model,
                              const std::string& api_key, httpapi::ExtraHeadersPtr extra_headers) {
  std::vector<httpapi::Option> options;
  if (!api_key.empty()) options.push_back(httpapi::WithAPIKey(api_key));
  if (!model.empty()) options.push_back(httpapi::WithModel(model));
  if (extra_headers && !extra_headers->empty()) options.push_back(httpapi::WithExtraHeaders(std::move(extra_headers)));
  if (provider == "raw") return raw::New(base_url, options);
  return openai::New(base_url, options);
}

}  // namespace navri::provider::factory
