#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "store/store.h"

// Pieces both database backends share.
namespace navri::store::detail {

// Messages ready to insert: their saved form and what they change.
struct Encoded {
  std::vector<std::string> bodies;
  int64_t bytes = 0;
  std::string title;  // from the first user request among them; "" when none
};
Encoded EncodeAll(std::span<const provider::Message> messages);

// Session ids come from clients (a header of the service): any printable
// text of reasonable length.
Result<void> CheckID(std::string_view id);

// A new random id when none is given.
std::string IDOrNew(std::string_view id);

}  // namespace navri::store::detail
