#include "base/request_id.h"

#include <atomic>
#include <chrono>

#include <fmt/format.h>

#include "base/random.h"

namespace navri::request_id {

namespace {

constexpr std::string_view kKey = "navri.request_id";

}  // namespace

bool Valid(std::string_view id) {
  if (id.empty() || id.size() > kMaxLength) return false;
  for (char c : id) {
    auto b = static_cast<unsigned char>(c);
    if (b <= 0x20 || b >= 0x7F) return false;
  }
  return true;
}

std::string New() {
  if (auto hex = random::Hex(8)) return *hex;
  // Without the kernel's random bytes, still distinct within the process.
  static std::atomic<uint64_t> counter{0};
  auto now = std::chrono::steady_clock::now().time_since_epoch().count();
  return fmt::format("{:08x}{:08x}", static_cast<uint32_t>(now), static_cast<uint32_t>(++counter));
}

std::string Accept(std::string_view given) { return Valid(given) ? std::string(given) : New(); }

Context With(const Context& ctx, std::string id) { return WithValue(ctx, std::string(kKey), std::move(id)); }

std::string Of(const Context& ctx) { return ctx.ValueAs<std::string>(std::string(kKey)).value_or(""); }

}  // namespace navri::request_id
