#pragma once

#include <chrono>
#include <cstdint>
#include <ctime>
#include <string>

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

// The time as the APIs show it: "2026-12-17T05:03:20Z".
inline std::string UTCText(std::chrono::system_clock::time_point t) {
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

}  // namespace navri::store
