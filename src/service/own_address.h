#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace navri::service {

// Checks that addr has the form host:port (host may be empty or a bracketed
// IPv6 address; port a number up to 65535).
Result<void> CheckListenAddr(std::string_view addr);

// True when base_url names the address the service listens on: the same port
// on this machine, whatever the spelling (localhost, 127.0.0.1, [::1],
// 0.0.0.0, or the listen host itself). The service would answer its own chats
// by calling itself.
bool IsOwnAddress(std::string_view listen_addr, std::string_view base_url);

}  // namespace navri::service
