#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/http_client.h"

namespace navri::provider::httpapi {

// Extra HTTP headers from the command line, name to value. Shared with
// whoever built the map and only read.
using ExtraHeaders = std::map<std::string, std::string>;
using ExtraHeadersPtr = std::shared_ptr<const ExtraHeaders>;

// One limit over each whole exchange with the model server, streamed body included.
inline constexpr Duration kExchangeTimeout = std::chrono::seconds(600);

// The five settings of a chat client; fixed after construction.
struct Settings {
  std::string BaseURL;
  std::string APIKey;
  std::string Model;
  ExtraHeadersPtr Headers;
  http::Client HTTP{kExchangeTimeout};

  const ExtraHeaders& Extra() const;
};

// Client options, applied in order to fresh settings.
using Option = std::function<void(Settings&)>;
Option WithAPIKey(std::string key);
Option WithModel(std::string model);
Option WithExtraHeaders(ExtraHeadersPtr headers);
Settings MakeSettings(std::string base_url, const std::vector<Option>& options);

// "Authorization: Bearer <key>" when there is a key, then every extra header
// in canonical form, so an extra header may replace the bearer header.
void SetHeaders(http::Headers& h, const std::string& api_key, const ExtraHeaders& extra);

// "create request: ..." when the URL cannot be used for a request at all.
Result<void> CheckURL(const std::string& url);

// What a 200 answer carried, by its Content-Type: one JSON document or an
// event stream. An answer without the header counts as what was asked for.
enum class BodyKind { kJSON, kEventStream };

struct Body {
  BodyKind Kind = BodyKind::kJSON;
  std::string Text;
};

// POSTs a JSON body to baseURL + path and returns the body of a 200 answer.
// Errors: "create request: %w", "http request: %w", "read response: %w",
// ParseAPIError for any other status, and for a 200 answer whose content
// type is neither JSON nor an event stream (a proxy's login page, a web
// server on the wrong port) an error naming the status, the type and the
// start of the body.
Result<Body> PostJSON(const Context& ctx, const Settings& s, std::string_view path, std::string body);

// Receives the body of a 200 answer as it arrives; false stops reading
// (not an error), an error ends the exchange with it.
using BodySink = std::function<Result<bool>(std::string_view data)>;

// POSTs a JSON body and streams a 200 event-stream body to sink. Errors as
// PostJSON, except that a failure after the head, or an error of the sink, is
// "read sse stream: %w"; for other statuses the body read so far goes to
// ParseAPIError. A 200 answer that is one JSON document instead of events is
// read whole and returned; after a stream the result is nullopt.
// by_close, when given, learns whether the 200 body had neither a length nor
// chunks, so that only the closing of the connection ended it.
Result<std::optional<std::string>> PostStream(const Context& ctx, const Settings& s, std::string_view path,
                                              std::string body, const BodySink& sink, bool* by_close = nullptr);

}  // namespace navri::provider::httpapi
