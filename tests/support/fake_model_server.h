#pragma once

// An OpenAI-compatible model server for tests: a real HTTP server on
// 127.0.0.1 that answers from scripted replies. Streamed replies are written
// piece by piece with optional delays, so a test can cut an event, a line or
// a character wherever it likes, drop the connection mid-body, or stall until
// the client gives up. Every request is recorded with its headers and body.
//
//   FakeModelServer server;
//   server.QueueChat(SSEReply({chunk::Content("Hel"), chunk::Content("lo"), chunk::Finish("stop")}));
//   auto client = openai::New(server.BaseURL());
//   ... client->ChatStream(...) ...
//   EXPECT_EQ(server.LastRequest().JSON()["stream"], true);

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/json.h"
#include "tokenizer/tokenizer.h"

namespace navri::testsupport {

struct RecordedRequest {
  std::string Method;  // "POST"
  std::string Target;  // "/v1/chat/completions"
  std::vector<std::pair<std::string, std::string>> Headers;  // as sent, in order
  std::string Body;

  // The value of a header by any spelling of its name; "" when absent.
  std::string Header(std::string_view name) const;
  bool HasHeader(std::string_view name) const;
  // The body as JSON; null when it is not JSON.
  Json JSON() const;
  // The content of the last user message of a chat request; "" when none.
  std::string LastUserMessage() const;

  // Set for chat requests while a context window is enforced: the size of
  // the prompt as the server counted it, and whether it refused the request.
  int64_t PromptTokens = -1;
  bool Refused = false;
};

// The wording of a server that refuses a request too long for its window.
enum class OverflowWording {
  // llama.cpp's server: refuses once the prompt alone fills the window, with
  // 400 and {"error":{"code":400,"message":...,"type":"exceed_context_size_error",
  // "n_prompt_tokens":N,"n_ctx":W}}.
  kLlamaCpp,
  // vLLM: refuses when the prompt plus max_tokens exceeds the window, with 400
  // and {"object":"error","message":"... maximum context length is W tokens and
  // your request has N input tokens ...","type":"BadRequestError",...}.
  kVLLM,
};

struct ContextWindow {
  int64_t Tokens = 0;  // 0: no window
  OverflowWording Wording = OverflowWording::kLlamaCpp;
};

// A chat request laid out the way a ChatML template lays it out before the
// server tokenizes it: the system text with the tool definitions, every
// message between <|im_start|> and <|im_end|> (tool results as user turns in
// <tool_response>, tool calls as <tool_call> JSON), then the opening of the
// assistant's turn.
std::string ChatTemplate(const Json& body);
// The tokens of a laid-out prompt: o200k_base for the text, one token per
// template marker, as a model's own vocabulary holds them.
std::vector<uint32_t> PromptTokenIDs(const tokenizer::Tokenizer& tok, std::string_view prompt);
int64_t CountPromptTokens(const tokenizer::Tokenizer& tok, std::string_view prompt);

// Waits Delay, then writes Bytes, Times times over (a flood costs the
// server no memory).
struct Piece {
  std::string Bytes;
  Duration Delay{0};
  size_t Times = 1;
};

// Holds a wait until the client hangs up or the server stops.
inline constexpr Duration kForever = Duration::max();

enum class Ending {
  kComplete,  // the body ends properly
  kDrop,      // the connection closes before the body is complete
  kStall,     // nothing more is sent; the connection stays open until the client leaves
};

struct Reply {
  int Status = 200;
  std::vector<std::pair<std::string, std::string>> Headers;
  // Streamed replies use chunked transfer encoding; others announce a
  // Content-Length, one byte more than Body holds unless End is kComplete,
  // so a drop or a stall is visible either way.
  bool Streamed = false;
  // Neither chunked (even when Streamed) nor a Content-Length: the body ends
  // when the connection closes, so a drop looks like the end.
  bool CloseDelimited = false;
  Duration HeadDelay{0};  // kForever: never answer
  std::vector<Piece> Body;
  Ending End = Ending::kComplete;
};

// A JSON body with Content-Type application/json.
Reply JSONReply(std::string body, int status = 200);
// A plain-text body.
Reply TextReply(std::string body, int status);
// Server-sent events, one piece per event ("data: <payload>\n\n"), followed
// by "data: [DONE]" when done is set.
Reply SSEReply(const std::vector<std::string>& payloads, bool done = true);
// A streamed body of raw pieces, written exactly as given.
Reply StreamReply(std::vector<Piece> pieces);

// Payloads of chat-completion stream chunks.
namespace chunk {
std::string Content(std::string_view text);
// field: "reasoning" or "reasoning_content".
std::string Reasoning(std::string_view text, std::string_view field = "reasoning_content");
// Empty id, name or args are left out, as servers do for later fragments.
std::string ToolCall(int index, std::string_view id, std::string_view name, std::string_view args);
std::string Finish(std::string_view reason);
// A chunk with no choices that only carries usage.
std::string Usage(int64_t prompt, int64_t completion, int64_t total);
}  // namespace chunk

// A blocking chat-completion body with one choice.
std::string ChatCompletionBody(std::string_view content, std::string_view finish_reason = "stop");

class FakeModelServer {
 public:
  using Handler = std::function<Reply(const RecordedRequest&)>;

  FakeModelServer();
  ~FakeModelServer();
  FakeModelServer(const FakeModelServer&) = delete;
  FakeModelServer& operator=(const FakeModelServer&) = delete;

  // "http://127.0.0.1:<port>/v1"
  std::string BaseURL() const;
  uint16_t Port() const { return port_; }

  // Replies to POST /v1/chat/completions, one per request, in order.
  void QueueChat(Reply reply);
  // The reply to GET /v1/models: {"object":"list","data":[{"id":...},...]}.
  void SetModels(const std::vector<std::string>& ids);
  // Queued replies for any method and target, one per request.
  void Queue(const std::string& method, const std::string& target, Reply reply);
  // Answers every request to method and target once its queue is empty.
  void Handle(const std::string& method, const std::string& target, Handler handler);
  // Anything without a reply gets a 500 that names the request.

  // From now on every chat request is measured (ChatTemplate, counted with
  // tok) and one that does not fit is refused as the wording's server does,
  // before any queued reply or handler is used.
  void EnforceWindow(ContextWindow window, tokenizer::Tokenizer tok);

  std::vector<RecordedRequest> Requests() const;
  RecordedRequest LastRequest() const;
  size_t RequestCount() const;
  // Connections the client closed while the server still had something to
  // wait for or write (a stall, a delay, a pending piece).
  int ClientHangups() const;
  // True once ClientHangups() reaches n within d.
  bool WaitClientHangups(int n, Duration d) const;

 private:
  struct Route {
    std::deque<Reply> queue;
    Handler handler;
  };
  void AcceptLoop();
  void Serve(int fd);
  Reply ReplyFor(const RecordedRequest& req);
  // The refusal for a chat request that does not fit, if any; fills in the
  // request's PromptTokens and Refused.
  std::optional<Reply> WindowRefusal(RecordedRequest& req) const;
  // False when the client left or the server is stopping.
  bool Wait(int fd, Duration d, bool note_hangup = true);
  bool Write(int fd, std::string_view data);
  void NoteHangup();

  int listen_fd_ = -1;
  int stop_fd_ = -1;
  uint16_t port_ = 0;
  std::thread acceptor_;

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::map<std::pair<std::string, std::string>, Route> routes_;
  std::vector<RecordedRequest> requests_;
  std::vector<std::thread> connections_;
  int hangups_ = 0;
  ContextWindow window_;
  std::optional<tokenizer::Tokenizer> window_tok_;
};

}  // namespace navri::testsupport
