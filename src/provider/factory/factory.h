#pragma once

#include <memory>
#include <string>

#include "provider/httpapi/endpoint.h"
#include "provider/provider.h"

namespace navri::provider::factory {

// The chat client for a provider name: "raw" (exactly) selects the text
// protocol, any other name the native tool-calling client. Never fails; a bad
// URL or an unreachable server shows at the first request. The client also
// offers ModelLister.
std::unique_ptr<Provider> New(const std::string& provider, const std::string& base_url, const std::string& model,
                              const std::string& api_key, httpapi::ExtraHeadersPtr extra_headers);

}  // namespace navri::provider::factory
