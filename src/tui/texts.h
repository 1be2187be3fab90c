#pragma once

#include <string_view>

// Texts of the chat beyond the interface-language table, in the same two
// languages; the table in use decides which.
namespace navri::tui::texts {

struct Texts {
  std::string_view Writing;         // spinner while a block streams; %d: lines so far
  std::string_view StillStopping;   // a command waits for an interrupted request in vain
  std::string_view ConfirmWhy;      // a confirmation that asks whatever was allowed; %s: why
  std::string_view Declined;        // a tool call's outcome: the user said no
  std::string_view Blocked;         // a tool call's outcome: refused without asking
};

const Texts& Current();

}  // namespace navri::tui::texts

