#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/http_client.h"

namespace navri::embedding {

using Vector = std::vector<float>;

// Turns texts into vectors for semantic comparison.
class Provider {
 public:
  virtual ~Provider() = default;
  virtual std::string Name() const = 0;
  // 0 while not yet known.
  virtual int Dimensions() const = 0;
  // One vector per text.
  virtual Result<std::vector<Vector>> Embed(const Context& ctx, std::span<const std::string> texts) = 0;
};

// Embeds nothing: one empty vector per text, never fails.
class NoopProvider : public Provider {
 public:
  std::string Name() const override { return "none"; }
  int Dimensions() const override { return 0; }
  Result<std::vector<Vector>> Embed(const Context& ctx, std::span<const std::string> texts) override;
};

inline constexpr std::chrono::seconds kRequestTimeout{60};
// What an endpoint can make us hold, as for chat answers: the body of an
// answer, and the start of an error body that is read and reported.
inline constexpr size_t kMaxAnswerBody = 32 << 20;
inline constexpr size_t kMaxErrorBody = 4096;

// An OpenAI-compatible embeddings endpoint (POST <base>/embeddings). Safe to
// share between tasks; the dimension is learnt from the first answer.
class OpenAIProvider : public Provider {
 public:
  std::string Name() const override { return "openai"; }
  int Dimensions() const override;
  Result<std::vector<Vector>> Embed(const Context& ctx, std::span<const std::string> texts) override;

  const std::string& BaseURL() const { return base_url_; }
  const std::string& Model() const { return model_; }

 private:
  friend std::shared_ptr<OpenAIProvider> NewOpenAI(std::string_view base_url, std::string_view model,
                                                   std::span<const std::function<void(OpenAIProvider&)>> options);
  friend std::function<void(OpenAIProvider&)> WithAPIKey(std::string key);
  friend std::function<void(OpenAIProvider&)> WithDimensions(int dims);
  friend std::function<void(OpenAIProvider&)> WithHeaders(http::Headers headers);
  friend std::function<void(OpenAIProvider&)> WithTimeout(Duration timeout);

  OpenAIProvider() = default;

  std::string base_url_;
  std::string api_key_;
  std::string model_;
  http::Headers extra_headers_;
  Duration timeout_ = kRequestTimeout;
  http::Client http_client_;

  mutable std::mutex mu_;  // guards dimensions_ and detected_
  int dimensions_ = 0;
  bool detected_ = false;
};

using OpenAIOption = std::function<void(OpenAIProvider&)>;
OpenAIOption WithAPIKey(std::string key);
OpenAIOption WithDimensions(int dims);
OpenAIOption WithHeaders(http::Headers headers);
// Replaces the 60-second limit of one call (tests use a short one).
OpenAIOption WithTimeout(Duration timeout);

// One trailing "/" of baseURL is dropped.
std::shared_ptr<OpenAIProvider> NewOpenAI(std::string_view base_url, std::string_view model,
                                          std::span<const OpenAIOption> options = {});

// By provider name: "openai" uses baseURL, "custom:<url>" the URL in the name,
// anything else (including "" and "none") embeds nothing.
std::shared_ptr<Provider> New(std::string_view provider_name, std::string_view base_url, std::string_view model,
                              std::string_view api_key, int dims, const http::Headers& extra_headers);

// The dimension of a provider: the configured one, or the length of the vector
// of one trial text. Fails with "embedding probe: <cause>".
Result<int> Probe(const Context& ctx, Provider& provider);

}  // namespace navri::embedding
