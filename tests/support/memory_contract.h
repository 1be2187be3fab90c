#pragma once

#include <functional>
#include <memory>

#include "memory/memory.h"

namespace navri::testing {

// Checks, with gtest expectations, what every Memory promises its callers
// without a model behind it: a fresh memory is empty with InputTokens 0;
// appended messages come back in order from Messages, OriginalMessages and
// BuildContext; InputTokens can be read from another task while contexts
// are built; SetMessages with an empty list empties the conversation.
// make must return a new, empty memory whose window fits a few short messages.
void CheckMemoryContract(const std::function<std::unique_ptr<memory::Memory>()>& make);

}  // namespace navri::testing
