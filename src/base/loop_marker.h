#pragma once

#include <string>
#include <string_view>

namespace navri {

// Every request navri sends to a model server carries this header with the
// process's own marker, so that a service pointed at itself can tell its own
// requests from a client's and refuse them instead of calling itself forever.
inline constexpr std::string_view kLoopHeader = "X-Navri-Loop";

// This process's marker: random, the same for its whole life.
const std::string& LoopMarker();

}  // namespace navri
