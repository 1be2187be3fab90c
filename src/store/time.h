#pragma once

#include <chrono>
#include <cstdint>

namespace navri::store {

// Times are saved as whole milliseconds since the Unix epoch.
inline int64_t UnixMillis(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

inline std::chrono::system_clock::time_point FromUnixMillis(int64_t ms) {
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::milliseconds(ms)));
}

// Now, at the precision that is saved, so a value read back compares equal.
inline std::chrono::system_clock::time_point NowMillis() {
  return FromUnixMillis(UnixMillis(std::chrono::system_clock::now()));
}

}  // namespace navri::store
