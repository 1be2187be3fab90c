/*
 * Prepares what both database backends write. EncodeAll turns messages into stored bodies, their
 * total encoded size and a title. CheckID limits what a client-given session id may contain, and
 * IDOrNew picks a random id when none is given.
 */
#include "store/common.h"

#include "base/random.h"
#include "base/text.h"

namespace navri::store::detail {

namespace {
constexpr size_t kMaxIDBytes = 200;
}

Encoded EncodeAll(std::span<const provider::Message> messages) {
  Encoded e;
  e.bodies.reserve(messages.size());
  for (const auto& m : messages) {
    e.bodies.push_back(EncodeMessage(m));
    // The byte count is the size of the encoded bodies, not of the message text.
    e.bytes += static_cast<int64_t>(e.bodies.back().size());
    // Only the first user message sets the title; later ones leave it as it is.
    if (e.title.empty() && m.Role == provider::kRoleUser) e.title = TitleFrom(m.Content);
  }
  return e;
}

Result<void> CheckID(std::string_view id) {
  if (id.empty()) return Fail(Error("empty session id"));
  if (id.size() > kMaxIDBytes) return Fail(Errorf("session id longer than {} bytes", kMaxIDBytes));
  if (!text::IsValidUTF8(id)) return Fail(Error("session id is not valid UTF-8"));
  for (unsigned char c : id) {
    if (c < 0x20 || c == 0x7f) return Fail(Errorf("session id {} has a control character", text::Quote(id)));
  }
  return {};
}

std::string IDOrNew(std::string_view id) { return id.empty() ? random::NewUUID() : std::string(id); }

}  // namespace navri::store::detail
