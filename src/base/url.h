#pragma once

#include <string>
#include <string_view>

namespace navri::url {

// %XX escapes decoded, and "+" as a blank where plus_is_space (form
// encoding); a malformed escape stays as written.
std::string PercentDecode(std::string_view s, bool plus_is_space = false);

}  // namespace navri::url
