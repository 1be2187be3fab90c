#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "tool/ask/ask.h"

// Answers to a server's elicitation/create request: the user is asked for
// the fields of a flat schema, or the request is answered without asking.
namespace navri::mcp {

enum class ElicitMode { kAsk, kDefaults, kDecline };

// "ask", "defaults" or "decline".
Result<ElicitMode> ParseElicitMode(std::string_view text);

// Takes the request's params and returns the result object
// ({"action": "accept", "content": {...}}, or "decline", or "cancel").
using ElicitHandler = std::function<Json(const Context& ctx, const Json& params)>;

// The schema's default for every field that content leaves out.
Json FillDefaults(const Json& requested_schema, Json content);

// Accepts with the schema's defaults; a request that is not a form is declined.
Json AnswerWithDefaults(const Json& params);
Json DeclineAnswer();

// The handler of a mode that does not ask (defaults, decline); ask gives the
// fallback, which may be null (then decline).
ElicitHandler HandlerFor(ElicitMode mode, ElicitHandler ask = nullptr);

// Asks through the question view: the message and one question per field
// (enumerations and booleans as choices, the default named in the text; an
// empty answer takes the default). Skipping declines.
ElicitHandler AskThrough(tool::ask::Handler ask);

}  // namespace navri::mcp
