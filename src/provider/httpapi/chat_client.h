#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "provider/httpapi/endpoint.h"
#include "provider/httpapi/limits.h"
#include "provider/provider.h"

// One HTTP client for both wire protocols. The exchange is the same for both
// (the request, the status, the content type, a stream or a whole body); a
// Protocol says how a request is written and how a reply is read.
namespace navri::provider::httpapi {

// Reads one streamed answer as its body arrives.
class StreamReader {
 public:
  virtual ~StreamReader() = default;
  // Body bytes as they arrive; false once reading should stop.
  virtual Result<bool> Feed(std::string_view data) = 0;
  // The end of the body: the assembled response.
  virtual Result<ChatResponse> Finish() = 0;
  // What the answer holds so far, for the answer cap.
  virtual AnswerSize Size() const = 0;
  // True once the server said the answer is whole: "[DONE]" or a finish reason.
  virtual bool Complete() const = 0;
};

class Protocol {
 public:
  virtual ~Protocol() = default;
  // The request body; stream asks for server-sent events.
  virtual Result<std::string> BuildRequest(const std::string& default_model, const ChatParams& params,
                                           bool stream) const = 0;
  // The 200 JSON body of a blocking call.
  virtual Result<ChatResponse> ReadBody(std::string_view body, const ChatParams& params) const = 0;
  // A JSON body that answered a streamed call: the callback gets its text as
  // it would have got it from a stream.
  virtual Result<ChatResponse> ReadWholeAnswer(std::string_view body, const ChatParams& params,
                                               const StreamCallback& callback) const = 0;
  virtual std::unique_ptr<StreamReader> NewStream(const ChatParams& params, StreamCallback callback) const = 0;
};

class ChatClient : public Provider, public ModelLister {
 public:
  ChatClient(httpapi::Settings settings, std::shared_ptr<const Protocol> protocol)
      : s_(std::move(settings)), protocol_(std::move(protocol)) {}

  // POST base URL + "/chat/completions". A server that streams to a blocking
  // request, or answers a streamed one with one JSON document, is read all the same.
  Result<ChatResponse> Chat(const Context& ctx, const ChatParams& params) override;
  Result<ChatResponse> ChatStream(const Context& ctx, const ChatParams& params,
                                  const StreamCallback& callback) override;
  Result<std::vector<ModelInfo>> ListModels(const Context& ctx) override;

  const httpapi::Settings& Settings() const { return s_; }

 private:
  httpapi::Settings s_;
  std::shared_ptr<const Protocol> protocol_;
};

}  // namespace navri::provider::httpapi
