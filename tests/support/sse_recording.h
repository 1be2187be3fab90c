#pragma once

#include <cstddef>
#include <string>

namespace navri::testsupport {

// A chat-completion event stream shaped like a local model server's: one
// chunk per token with the usual id/model/created members, varied prose in
// English and Russian, reasoning chunks and tool-call fragments, about the
// given size, ending with a usage chunk and [DONE].
//
// kStructured carries reasoning in "reasoning_content" and tool calls as
// structured fragments; kTagged writes them into the content as <think> and
// <tool_call> text, as a text-protocol model does.
enum class Recording { kStructured, kTagged };
std::string RecordedSSE(size_t bytes, Recording kind);

}  // namespace navri::testsupport
