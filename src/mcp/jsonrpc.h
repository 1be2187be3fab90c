#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"

// JSON-RPC 2.0 framing as MCP uses it: requests with integer identifiers of
// our own, notifications, and responses matched back by identifier.
namespace navri::mcp::jsonrpc {

inline constexpr int kParseError = -32700;
inline constexpr int kInvalidRequest = -32600;
inline constexpr int kMethodNotFound = -32601;
inline constexpr int kInvalidParams = -32602;
inline constexpr int kInternalError = -32603;

// An error answer from the peer, kept inspectable through any wrapping.
struct RpcError : ErrorNode {
  int64_t code = 0;
  std::string text;  // the peer's own message
};
Error MakeRpcError(int64_t code, std::string text);

enum class Kind { kRequest, kNotification, kResponse };

struct Message {
  Kind kind = Kind::kNotification;
  Json id;                     // requests and responses; null otherwise
  std::string method;          // requests and notifications
  Json params;                 // null when absent
  Json result;                 // responses without error
  std::optional<Error> error;  // responses that carry an error, as an RpcError
};

// How deeply a received message may nest arrays and objects. Every copy,
// comparison and dump of a JSON value recurses, so deeper messages are refused
// before they are parsed.
inline constexpr int kMaxDepth = 512;

// The error of a message nested deeper than kMaxDepth; compare with Is().
const Error& ErrTooDeep();

// Classifies one decoded message, taking its parts out of j. A response whose
// shape is wrong (neither result nor error, an error that is not an object) is
// still a response, with an error describing the fault, so the waiting call
// can fail with it.
Result<Message> Decode(Json&& j);

// Splits one received text into messages: a single object, or a batch array.
// Invalid UTF-8 is replaced first, so a stray byte never loses a whole answer.
Result<std::vector<Json>> Parse(std::string_view text);

// True when text nests arrays and objects deeper than max_depth (strings are skipped).
bool DeeperThan(std::string_view text, int max_depth);

// The response's identifier when it can be one of ours (a non-negative integer,
// also when written as a string of digits).
std::optional<int64_t> OurId(const Json& id);

std::string EncodeRequest(int64_t id, std::string_view method, const Json& params);
// params_text is valid, compact JSON written by someone else; it goes out as it is.
std::string EncodeRawRequest(int64_t id, std::string_view method, std::string_view params_text);
std::string EncodeNotification(std::string_view method, const Json& params);
std::string EncodeResult(const Json& id, const Json& result);
std::string EncodeError(const Json& id, int code, std::string_view message);

}  // namespace navri::mcp::jsonrpc
