#pragma once

// Helpers of the fact rules, open to their own tests.

#include <string>
#include <string_view>

#include "memory/facts/fact.h"

namespace navri::memory::facts {

// The first n words joined by single spaces, with "..." when there were more.
std::string CutWords(std::string_view s, size_t n);
// The last element of a slash-separated path; "." for an empty path.
std::string BaseName(std::string_view path);
bool IsErrorResult(const summarize::ToolResult& r);
std::string ErrorSummary(const summarize::ToolResult& r);

}  // namespace navri::memory::facts
