#pragma once

#include <cstddef>
#include <string>

#include "base/error.h"

namespace navri::random {

// Crypto-quality bytes from the kernel (getrandom).
Result<std::string> Bytes(size_t n);
// n random bytes as 2n lower-case hexadecimal digits.
Result<std::string> Hex(size_t n);
// A random (version 4) UUID in its 36-character form; never fails.
std::string NewUUID();

}  // namespace navri::random
