#pragma once

#include <string_view>

// Texts of the chat beyond the interface-language table, in the same two
// languages; the table in use decides which.
namespace navri::tui::texts {

struct Texts {
  std::string_view Writing;         // spinner while a block streams; %d: lines so far
  std::string_view StillStopping;   // a command waits for an interrupted request in vain
};

const Texts& Current();

}  // namespace navri::tui::texts

