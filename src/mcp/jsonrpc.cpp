/*
 * Turns MCP's JSON-RPC 2.0 traffic into text and back. Parse guards nesting depth with DeeperThan,
 * repairs UTF-8 and splits a batch into single values. Decode then classifies each value as a
 * request, a notification or a response, and turns a peer's error object into an RpcError through
 * MakeRpcError. OurId maps a response identifier back to the integer identifiers our requests
 * carry, and the Encode functions write the outgoing messages.
 */
#include "mcp/jsonrpc.h"

#include <fmt/format.h>

#include "base/text.h"

namespace navri::mcp::jsonrpc {

Error MakeRpcError(int64_t code, std::string text) {
  auto node = std::make_shared<RpcError>();
  node->code = code;
  // The message carries the code for logs: code -32601 with text "no such tool" gives "mcp error
  // -32601: no such tool", while text keeps the peer's words alone.
  node->message = fmt::format("mcp error {}: {}", code, text);
  node->text = std::move(text);
  return Error(std::shared_ptr<const ErrorNode>(std::move(node)));
}

const Error& ErrTooDeep() {
  // Built once and returned by reference, so every caller gets the same error object to compare
  // against.
  static const Error err(fmt::format("message nested deeper than {} levels", kMaxDepth));
  return err;
}

bool DeeperThan(std::string_view text, int max_depth) {
  int depth = 0;
  bool in_string = false;
  bool escaped = false;
  for (char c : text) {
    if (in_string) {
      // A backslash inside a string makes the next character literal, so an escaped quote does not
      // end the string.
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      // Depth counts only brackets outside strings. With max_depth 2, "[[[" returns true at its
      // third bracket, while ["[[["] stays at depth 1; the scan stops at the first bracket past
      // the limit.
      if (++depth > max_depth) return true;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return false;
}

Result<Message> Decode(Json&& j) {
  if (!j.is_object()) return Fail(Error("message is not a JSON object"));
  Message m;
  auto method = j.find("method");
  auto id = j.find("id");
  // An "id" of null counts as no identifier, so {"id":null,"method":"x"} decodes as a
  // notification.
  bool has_id = id != j.end() && !id->is_null();
  // A "method" decides the kind before anything else: such a message is a request or notification
  // even if it also carries "result".
  if (method != j.end()) {
    if (!method->is_string()) return Fail(Error("message has a method that is not a string"));
    m.method = method->get<std::string>();
    if (auto p = j.find("params"); p != j.end()) m.params = std::move(*p);
    m.kind = has_id ? Kind::kRequest : Kind::kNotification;
    if (has_id) m.id = std::move(*id);
    return m;
  }
  if (!has_id) {
    // An error answer without an identifier belongs to no call we can name.
    if (auto e = j.find("error"); e != j.end() && e->is_object()) {
      return Fail(Error("server error without id: " + GetString(*e, "message")));
    }
    return Fail(Error("message has neither method nor id"));
  }
  m.kind = Kind::kResponse;
  m.id = std::move(*id);
  auto err = j.find("error");
  auto res = j.find("result");
  // A non-null "error" wins over "result" when both are present.
  if (err != j.end() && !err->is_null()) {
    if (!err->is_object()) {
      m.error = Error("malformed response: error is not an object");
    } else {
      auto code = err->find("code");
      // A missing or non-integer code becomes 0.
      int64_t c = code != err->end() && code->is_number_integer() ? code->get<int64_t>() : 0;
      m.error = MakeRpcError(c, GetString(*err, "message"));
    }
  } else if (res == j.end()) {
    m.error = Error("malformed response: neither result nor error");
  } else {
    m.result = std::move(*res);
  }
  return m;
}

Result<std::vector<Json>> Parse(std::string_view text) {
  if (DeeperThan(text, kMaxDepth)) return Fail(ErrTooDeep());
  // Sanitizing runs only when the text fails the UTF-8 check, so well-formed input is parsed as
  // received.
  auto doc = text::IsValidUTF8(text) ? ParseJSON(text) : ParseJSON(text::SanitizeUTF8(text));
  if (!doc) return Fail(doc.error().Wrap("malformed message"));
  std::vector<Json> out;
  if (doc->is_array()) {
    // "[]" is refused rather than yielding zero messages.
    if (doc->empty()) return Fail(Error("malformed message: empty batch"));
    for (auto& m : *doc) out.push_back(std::move(m));
  } else {
    out.push_back(std::move(*doc));
  }
  return out;
}

std::optional<int64_t> OurId(const Json& id) {
  if (id.is_number_unsigned()) {
    auto v = id.get<uint64_t>();
    // Values above INT64_MAX cannot be ours.
    if (v <= static_cast<uint64_t>(INT64_MAX)) return static_cast<int64_t>(v);
    return std::nullopt;
  }
  if (id.is_number_integer()) {
    auto v = id.get<int64_t>();
    // Negative identifiers fall through and yield nullopt.
    if (v >= 0) return v;
  }
  // Some servers echo identifiers back as strings.
  if (id.is_string()) {
    const auto& s = id.get_ref<const std::string&>();
    // At most 18 digits keeps std::stoll in range, since 999999999999999999 is below INT64_MAX. So
    // "42" gives 42, while "-1", "4.2", "" or a 19-digit string give nullopt.
    if (s.empty() || s.size() > 18 || s.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
    return std::stoll(s);
  }
  return std::nullopt;
}

std::string EncodeRequest(int64_t id, std::string_view method, const Json& params) {
  Json j = {{"jsonrpc", "2.0"}, {"id", id}, {"method", method}};
  // Null params leaves the member out rather than writing "params":null.
  if (!params.is_null()) j["params"] = params;
  return DumpJSON(j);
}

std::string EncodeRawRequest(int64_t id, std::string_view method, std::string_view params_text) {
  // params_text is pasted verbatim after "params":, so it must be one complete JSON value; only
  // method is quoted.
  return fmt::format(R"({{"id":{},"jsonrpc":"2.0","method":{},"params":{}}})", id, JSONQuote(method), params_text);
}

std::string EncodeNotification(std::string_view method, const Json& params) {
  Json j = {{"jsonrpc", "2.0"}, {"method", method}};
  if (!params.is_null()) j["params"] = params;
  return DumpJSON(j);
}

std::string EncodeResult(const Json& id, const Json& result) {
  return DumpJSON(Json{{"jsonrpc", "2.0"}, {"id", id}, {"result", result}});
}

std::string EncodeError(const Json& id, int code, std::string_view message) {
  return DumpJSON(Json{{"jsonrpc", "2.0"}, {"id", id}, {"error", {{"code", code}, {"message", message}}}});
}

}  // namespace navri::mcp::jsonrpc
