#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

// The few cryptographic operations sign-in needs, from the system's libcrypto,
// opened on first use so that start-up does not load it.
namespace navri::mcp::crypto {

// The raw 32-byte SHA-256 digest.
Result<std::string> Sha256(std::string_view data);

// Signs data with a PEM private key: ES256 and ES384 give the raw r||s form
// JSON Web Signatures use; RS256 and RS384 the PKCS #1 v1.5 signature.
Result<std::string> Sign(std::string_view alg, std::string_view pem_key, std::string_view data);

}  // namespace navri::mcp::crypto
