#include "base/random.h"

#include <sys/random.h>

#include <cerrno>
#include <cstring>
#include <random>

namespace navri::random {

Result<std::string> Bytes(size_t n) {
  std::string out(n, '\0');
  size_t got = 0;
  while (got < n) {
    ssize_t r = ::getrandom(out.data() + got, n - got, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      return Fail(Error(std::string("getrandom: ") + std::strerror(errno)));
    }
    got += static_cast<size_t>(r);
  }
  return out;
}

Result<std::string> Hex(size_t n) {
  auto b = Bytes(n);
  if (!b) return Fail(b.error());
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * n);
  for (unsigned char c : *b) {
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 15]);
  }
  return out;
}

std::string NewUUID() {
  std::string b;
  if (auto r = Bytes(16)) {
    b = std::move(*r);
  } else {
    std::random_device rd;
    b.resize(16);
    for (auto& c : b) c = static_cast<char>(rd());
  }
  b[6] = static_cast<char>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<char>((b[8] & 0x3F) | 0x80);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    auto c = static_cast<unsigned char>(b[i]);
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 15]);
  }
  return out;
}

}  // namespace navri::random
