/*
 * Turns texts into float vectors through an OpenAI-compatible embeddings endpoint, or into empty
 * vectors when no usable provider is named. New picks the provider by name and gathers options,
 * which NewOpenAI applies before it builds the HTTP client. Embed posts all texts in one JSON
 * request, Fetch reads the capped answer, and DecodeVectors turns it into one vector per data
 * item. The first non-empty answer fixes the dimension under mu_ unless one was configured, and
 * Probe reads that dimension or embeds one trial text to learn it.
 */
#include "embedding/embedding.h"

#include <fmt/format.h>

#include "base/json.h"
#include "base/text.h"

namespace navri::embedding {

Result<std::vector<Vector>> NoopProvider::Embed(const Context& /*ctx*/, std::span<const std::string> texts) {
  // Every text gets an empty vector, so callers that index by text position still find one entry
  // each.
  return std::vector<Vector>(texts.size());
}

// Locked because Embed may set dimensions_ from another task while this reads it.
int OpenAIProvider::Dimensions() const {
  std::lock_guard lock(mu_);
  return dimensions_;
}

namespace {

// {"data": [{"embedding": [numbers]}, ...]}; missing or null members read as empty.
Result<std::vector<Vector>> DecodeVectors(std::string_view body) {
  auto parsed = ParseJSON(body);
  if (!parsed) return Fail(parsed.error());
  const Json& j = *parsed;
  if (!j.is_object()) return Fail(Errorf("expected an object, got {}", j.type_name()));
  std::vector<Vector> out;
  auto data = j.find("data");
  // A missing or null "data" yields zero vectors without error, so the caller then holds fewer
  // vectors than texts.
  if (data == j.end() || data->is_null()) return out;
  if (!data->is_array()) return Fail(Errorf("\"data\" is {}, not an array", data->type_name()));
  // A null item, or one without "embedding", becomes an empty vector instead of being skipped, so
  // out[i] stays paired with data[i].
  for (const auto& item : *data) {
    Vector v;
    if (!item.is_null()) {
      if (!item.is_object()) return Fail(Errorf("data item is {}, not an object", item.type_name()));
      auto emb = item.find("embedding");
      if (emb != item.end() && !emb->is_null()) {
        if (!emb->is_array()) return Fail(Errorf("\"embedding\" is {}, not an array", emb->type_name()));
        v.reserve(emb->size());
        for (const auto& x : *emb) {
          if (!x.is_number()) return Fail(Errorf("embedding value is {}, not a number", x.type_name()));
          // Each number is read as a double and narrowed to float, so 1 becomes 1.0f.
          v.push_back(static_cast<float>(x.get<double>()));
        }
      }
    }
    out.push_back(std::move(v));
  }
  return out;
}

// The body of a 200 answer, read up to kMaxAnswerBody; any other status is
// an error quoting the start of its body.
Result<std::string> Fetch(const Context& ctx, const http::Client& client, const http::Request& req) {
  int status = 0;
  std::string body;
  bool over = false;
  auto resp = client.Stream(
      ctx, req, [&](int s, const http::Headers&) { status = s; },
      [&](std::string_view data) {
        // The status callback runs before any body data, so the cap follows the status: 32 MiB for
        // a 200, only 4096 bytes of any other body; returning false stops the stream and keeps the
        // part that fit.
        size_t cap = status == 200 ? kMaxAnswerBody : kMaxErrorBody;
        if (body.size() + data.size() > cap) {
          body.append(data.substr(0, cap - body.size()));
          over = true;
          return false;
        }
        body.append(data);
        return true;
      });
  if (!resp) return Fail(resp.error().Wrap("embed"));
  // Checked before over, so an oversized error body still reads as an API error, quoting its start
  // and ending in "...".
  if (status != 200) return Fail(Errorf("embed: api error {}: {}{}", status, body, over ? "..." : ""));
  if (over) return Fail(Errorf("embed: answer larger than {} MiB", kMaxAnswerBody >> 20));
  return body;
}

}  // namespace

Result<std::vector<Vector>> OpenAIProvider::Embed(const Context& ctx, std::span<const std::string> texts) {
  // No texts means no request.
  if (texts.empty()) return std::vector<Vector>{};

  std::string url = base_url_;
  constexpr std::string_view kPath = "/embeddings";
  if (!(url.size() > 10 && url.ends_with(kPath))) url += kPath;

  OrderedJson body;
  body["model"] = model_;
  body["input"] = OrderedJson::array();
  // All texts go in one ordered "input" array, so the answer's data items line up with texts.
  for (const auto& t : texts) body["input"].push_back(t);

  http::Request req;
  req.method = "POST";
  req.url = std::move(url);
  req.body = DumpJSON(body);
  req.timeout = timeout_;
  http::SetHeader(req.headers, "Content-Type", "application/json");
  if (!api_key_.empty()) http::SetHeader(req.headers, "Authorization", "Bearer " + api_key_);
  for (const auto& [k, v] : extra_headers_) http::SetHeader(req.headers, k, v);
  http::FollowAPIRedirects(req);

  auto answer = Fetch(ctx, http_client_, req);
  if (!answer) return Fail(answer.error());
  auto vectors = DecodeVectors(*answer);
  if (!vectors) return Fail(vectors.error().Wrap("embed: decode response"));
  // Learnt only from an answer whose first vector is non-empty, and only once; NewOpenAI sets
  // detected_ up front for a configured dimension, so that value is never overwritten.
  if (!vectors->empty() && !vectors->front().empty()) {
    std::lock_guard lock(mu_);
    if (!detected_) {
      dimensions_ = static_cast<int>(vectors->front().size());
      detected_ = true;
    }
  }
  return vectors;
}

OpenAIOption WithAPIKey(std::string key) {
  return [key = std::move(key)](OpenAIProvider& p) { p.api_key_ = key; };
}

OpenAIOption WithDimensions(int dims) {
  return [dims](OpenAIProvider& p) { p.dimensions_ = dims; };
}

OpenAIOption WithHeaders(http::Headers headers) {
  return [headers = std::move(headers)](OpenAIProvider& p) {
    for (const auto& [k, v] : headers) http::SetHeader(p.extra_headers_, k, v);
  };
}

OpenAIOption WithTimeout(Duration timeout) {
  return [timeout](OpenAIProvider& p) { p.timeout_ = timeout; };
}

std::shared_ptr<OpenAIProvider> NewOpenAI(std::string_view base_url, std::string_view model,
                                          std::span<const OpenAIOption> options) {
  std::shared_ptr<OpenAIProvider> p(new OpenAIProvider());
  if (base_url.ends_with('/')) base_url.remove_suffix(1);
  p->base_url_ = std::string(base_url);
  p->model_ = std::string(model);
  for (const auto& opt : options) opt(*p);
  // Built after the options so that a WithTimeout value reaches the client.
  p->http_client_ = http::Client(p->timeout_);
  if (p->dimensions_ > 0) p->detected_ = true;
  return p;
}

std::shared_ptr<Provider> New(std::string_view provider_name, std::string_view base_url, std::string_view model,
                              std::string_view api_key, int dims, const http::Headers& extra_headers) {
  // Trimmed and lowercased, so " OpenAI " also selects the endpoint provider.
  std::string name = text::ToLower(text::TrimSpace(provider_name));
  std::string url;
  if (name == "openai") {
    url = std::string(base_url);
  } else if (name.starts_with("custom:")) {
    // The URL is the trimmed text after the 7-character prefix, cut from the lowercased name;
    // base_url is not used here.
    url = std::string(text::TrimSpace(std::string_view(name).substr(7)));
  } else {
    return std::make_shared<NoopProvider>();
  }
  std::vector<OpenAIOption> opts;
  // Empty values and a non-positive dims add no option, so the provider keeps its defaults.
  if (!api_key.empty()) opts.push_back(WithAPIKey(std::string(api_key)));
  if (dims > 0) opts.push_back(WithDimensions(dims));
  if (!extra_headers.empty()) opts.push_back(WithHeaders(extra_headers));
  return NewOpenAI(url, model, opts);
}

Result<int> Probe(const Context& ctx, Provider& provider) {
  // A known dimension, whether configured or learnt, answers without a request.
  if (int d = provider.Dimensions(); d > 0) return d;
  std::vector<std::string> texts{"probe"};
  auto vectors = provider.Embed(ctx, texts);
  if (!vectors) return Fail(vectors.error().Wrap("embedding probe"));
  // NoopProvider gives 0 too: its one vector is empty, so the front vector's size is 0.
  if (vectors->empty()) return 0;
  return static_cast<int>(vectors->front().size());
}

}  // namespace navri::embedding
