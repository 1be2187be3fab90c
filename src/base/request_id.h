#pragma once

#include <string>
#include <string_view>

#include "base/context.h"

// The id that follows one request through the service's log, its answer and
// the model server's log.
namespace navri::request_id {

inline constexpr std::string_view kHeader = "X-Request-ID";
// Longer ids are refused: they end up in every log line of the run.
inline constexpr size_t kMaxLength = 128;

// 1 to kMaxLength visible ASCII characters (no space, no control, no
// non-ASCII byte): safe in a log line and in a header.
bool Valid(std::string_view id);
// A fresh id: 16 random hexadecimal digits.
std::string New();
// The client's id when it is valid, else a fresh one.
std::string Accept(std::string_view given);

Context With(const Context& ctx, std::string id);
// The id ctx carries, or "" for none.
std::string Of(const Context& ctx);

}  // namespace navri::request_id
