#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "provider/provider.h"

// Tool calls that a model wrote into its reply text instead of returning
// them as structured calls.
namespace navri::model::recovery {

struct Found {
  std::vector<provider::ToolCall> Calls;
  std::string Text;  // the input without the calls; unchanged when none was found
};

// The position just after the "}" that closes the "{" at pos, or -1.
long FindMatchingBrace(std::string_view text, size_t pos);

// Calls in the gpt-oss channel form:
// <|channel|>commentary to=NAME <|constrain|>json<|message|>{...}
Found ChannelToolCalls(std::string_view text);
// Calls written as a bare JSON object with a "name" member, anywhere in the text.
Found EmbeddedToolCalls(std::string_view text);

// Calls in the forms of forms.h that name one of tools, cut out with their
// wrappers; identifiers "recovered_<name>_<n>". Nothing found: text unchanged.
Found KnownToolCalls(std::string_view text, const std::vector<provider::ToolDefinition>& tools);

}  // namespace navri::model::recovery
