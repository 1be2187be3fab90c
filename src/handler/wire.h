#pragma once

#include <string>
#include <string_view>

#include "base/json.h"
#include "handler/handler.h"

// Pieces the routes share: answer shapes, the event-stream format, limits.
namespace navri::handler::wire {

inline constexpr std::string_view kSessionHeader = "X-Session-ID";
// Error texts (a model server's error page can be megabytes) are cut to this.
inline constexpr size_t kMaxErrorText = 4096;
// Bytes of a tool result shown in an event.
inline constexpr size_t kPreviewBytes = 300;

std::string_view PathOf(std::string_view target);

// {"error": message}.
Response ErrorJSON(int status, std::string_view message);
// OpenAI's error shape: {"error": {"message", "type", "param", "code"}}.
Response OpenAIError(int status, std::string_view message, std::string_view type, std::string_view code = {},
                     std::string_view param = {});

// "event: <name>\ndata: <json>\n\n"; without a name just the data line.
std::string Event(std::string_view name, const OrderedJson& data);
// A 200 text/event-stream answer with a keep-alive comment; stream writes the events.
Response EventStream(std::function<void(BodyWriter&)> stream, Duration keep_alive_every);

// Takes the same time whatever the guess, so timing does not tell how much of it was right.
bool ConstantTimeEqual(std::string_view given, std::string_view expected);
// Whether the Authorization header carries token with the Bearer scheme (in any case).
bool BearerMatches(const Request& req, std::string_view token);

}  // namespace navri::handler::wire
