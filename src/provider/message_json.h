#pragma once

// The records' JSON form, for the conversation store and session files. Kept
// apart from provider.h so that the JSON library reaches only the files that
// write or read it.

#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "provider/provider.h"

namespace navri::provider {

// JSON form of the records: empty optional members left out, tool-call
// arguments written as a JSON value, not as a string.
OrderedJson ToJSON(const ToolCall& c);
OrderedJson ToJSON(const Message& m);
OrderedJson ToJSON(const std::vector<Message>& ms);
Result<Message> MessageFromJSON(const Json& j);
Result<std::vector<Message>> MessagesFromJSON(const Json& j);

}  // namespace navri::provider
