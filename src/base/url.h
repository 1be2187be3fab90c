#pragma once

#include <string>
#include <string_view>

namespace navri::url {

// %XX escapes decoded, and "+" as a blank where plus_is_space (form
// encoding); a malformed escape stays as written.
std::string PercentDecode(std::string_view s, bool plus_is_space = false);

// text with the credentials of every URL in it hidden, for whatever is shown,
// logged or answered: the password of "scheme://user:password@host" and the
// values of password-like parameters ("?password=", "&api_key=", libpq's
// "password=x") become "***". Text without them comes back unchanged.
std::string MaskSecrets(std::string_view text);

}  // namespace navri::url
