/*
 * Builds the answer pieces the HTTP routes share: JSON errors in a plain shape and in OpenAI's
 * shape, both with URL secrets masked, server-sent event frames and the streaming response that
 * carries them, and the bearer-token check. Each function stands alone, and none of them keeps
 * state between calls.
 */
#include "handler/wire.h"

#include "base/text.h"
#include "base/url.h"

namespace navri::handler::wire {

// Cuts at the first ? or #, so "/api/sessions?limit=5#top" gives "/api/sessions", and a target
// with neither comes back whole.
std::string_view PathOf(std::string_view target) {
  auto q = target.find_first_of("?#");
  return q == std::string_view::npos ? target : target.substr(0, q);
}

// Error texts may quote a URL with its password (a store that cannot be
// reached): the password stays here.
Response ErrorJSON(int status, std::string_view message) {
  return WriteJSON(status, Json{{"error", url::MaskSecrets(message)}});
}

Response OpenAIError(int status, std::string_view message, std::string_view type, std::string_view code,
                     std::string_view param) {
  // An empty code or param is written as JSON null rather than "".
  auto or_null = [](std::string_view s) { return s.empty() ? Json(nullptr) : Json(s); };
  Json error = {{"message", url::MaskSecrets(message)}, {"type", type}, {"param", or_null(param)}, {"code", or_null(code)}};
  return WriteJSON(status, Json{{"error", std::move(error)}});
}

std::string Event(std::string_view name, const OrderedJson& data) {
  std::string out;
  // With no name the frame has only its data line, so the client files it under the default event
  // type.
  if (!name.empty()) {
    out += "event: ";
    out += name;
    out += '\n';
  }
  out += "data: ";
  out += DumpJSON(data);
  out += "\n\n";
  return out;
}

Response EventStream(std::function<void(BodyWriter&)> stream, Duration keep_alive_every) {
  Response r;
  r.Status = 200;
  http::SetHeader(r.Headers, "Content-Type", "text/event-stream");
  http::SetHeader(r.Headers, "Cache-Control", "no-cache");
  // Proxies that buffer answers (nginx) pass this one on as it comes.
  http::SetHeader(r.Headers, "X-Accel-Buffering", "no");
  r.Stream = std::move(stream);
  // A line starting with a colon is an event-stream comment that clients ignore, which makes it
  // usable as the keep-alive text.
  r.KeepAlive = ": keep-alive\n\n";
  r.KeepAliveEvery = keep_alive_every;
  return r;
}

bool ConstantTimeEqual(std::string_view given, std::string_view expected) {
  // The length difference seeds diff, and the loop always walks the whole expected token, reading
  // 0 past the end of a shorter guess. For "ab" against "abc", diff starts at 2^3=1, so the result
  // is false although the prefix matches.
  size_t diff = given.size() ^ expected.size();
  for (size_t i = 0; i < expected.size(); ++i) {
    unsigned char g = i < given.size() ? static_cast<unsigned char>(given[i]) : 0;
    diff |= g ^ static_cast<unsigned char>(expected[i]);
  }
  return diff == 0;
}

// The scheme's name is case-insensitive and may be followed by several spaces.
bool BearerMatches(const Request& req, std::string_view token) {
  std::string value = http::GetHeader(req.Headers, "Authorization");
  std::string_view v = value;
  constexpr std::string_view kScheme = "bearer";
  if (v.size() <= kScheme.size() || !text::EqualFold(v.substr(0, kScheme.size()), kScheme) ||
      v[kScheme.size()] != ' ') {
    // A missing or malformed header is still compared, as an empty guess, so it costs the same
    // walk over the token as a wrong one.
    return ConstantTimeEqual("", token);
  }
  v.remove_prefix(kScheme.size());
  while (v.starts_with(' ')) v.remove_prefix(1);
  return ConstantTimeEqual(v, token);
}

}  // namespace navri::handler::wire
