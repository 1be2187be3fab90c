#pragma once

// Helpers of the sign-in, open to their own tests.

#include <map>
#include <string>
#include <string_view>

#include "mcp/oauth.h"

namespace navri::mcp::oauth {

std::string Base64Url(std::string_view bytes);
std::string Sha256(std::string_view data);  // the raw 32-byte digest
// The parameters of a WWW-Authenticate Bearer challenge (lower-case names).
std::map<std::string, std::string> ParseChallenge(std::string_view header);

}  // namespace navri::mcp::oauth
