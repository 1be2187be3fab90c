/*
 * A loopback HTTP server stands in for an OpenAI-style model API in tests. The constructor binds a
 * kernel-chosen port and starts an accept thread, and each connection gets its own thread. That
 * thread reads one request, records it, then picks a reply in this order: a context-window
 * refusal, a queued reply, the route's handler, else a 500. It writes the reply piece by piece
 * with the scripted delays and ends it complete, dropped or stalled. Routes, recorded requests and
 * the hangup count are shared under mu_. An eventfd wakes every poll when the server is destroyed.
 * Helpers build replies and SSE chunks, and render a chat prompt so prompt tokens can be counted.
 */
#include "support/fake_model_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/beast/http.hpp>
#include <fmt/format.h>

#include <cerrno>
#include <stdexcept>

#include "base/text.h"

namespace navri::testsupport {

namespace http = boost::beast::http;

// Matches the name case-insensitively and returns the first match. An absent header and an empty
// value both give "", which is why HasHeader exists.
std::string RecordedRequest::Header(std::string_view name) const {
  for (const auto& [k, v] : Headers) {
    if (text::EqualFold(k, name)) return v;
  }
  return "";
}

bool RecordedRequest::HasHeader(std::string_view name) const {
  for (const auto& [k, v] : Headers) {
    if (text::EqualFold(k, name)) return true;
  }
  return false;
}

// A body that does not parse yields a null Json rather than an error.
Json RecordedRequest::JSON() const {
  auto j = ParseJSON(Body);
  return j ? *j : Json();
}

// Returns the content of the last user message whose content is a plain string. List-form contents
// are skipped, and the result is "" when no message qualifies.
std::string RecordedRequest::LastUserMessage() const {
  Json body = JSON();
  std::string last;
  if (body.is_object() && body.contains("messages") && body["messages"].is_array()) {
    for (const auto& m : body["messages"]) {
      if (m.is_object() && m.value("role", "") == "user" && m.contains("content") && m["content"].is_string()) {
        last = m["content"].get<std::string>();
      }
    }
  }
  return last;
}

// The body is one unstreamed piece, so Serve sends a Content-Length for it.
Reply JSONReply(std::string body, int status) {
  Reply r;
  r.Status = status;
  r.Headers = {{"Content-Type", "application/json"}};
  r.Body = {{std::move(body)}};
  return r;
}

Reply TextReply(std::string body, int status) {
  Reply r;
  r.Status = status;
  r.Headers = {{"Content-Type", "text/plain; charset=utf-8"}};
  r.Body = {{std::move(body)}};
  return r;
}

// Streamed makes Serve use chunked encoding unless the reply is close-delimited.
Reply StreamReply(std::vector<Piece> pieces) {
  Reply r;
  r.Headers = {{"Content-Type", "text/event-stream"}, {"Cache-Control", "no-cache"}};
  r.Streamed = true;
  r.Body = std::move(pieces);
  return r;
}

// Wraps each payload as an SSE data event. done adds the [DONE] terminator event.
Reply SSEReply(const std::vector<std::string>& payloads, bool done) {
  std::vector<Piece> pieces;
  for (const auto& p : payloads) pieces.push_back({"data: " + p + "\n\n"});
  if (done) pieces.push_back({"data: [DONE]\n\n"});
  return StreamReply(std::move(pieces));
}

namespace chunk {

namespace {
// Puts the delta into a single choice with index 0 and a null finish_reason.
std::string WithDelta(Json delta) {
  Json choice = {{"index", 0}, {"delta", std::move(delta)}, {"finish_reason", nullptr}};
  return DumpJSON(Json{{"object", "chat.completion.chunk"}, {"choices", Json::array({choice})}});
}
}  // namespace

std::string Content(std::string_view text) { return WithDelta({{"content", std::string(text)}}); }

// field names the delta key, so the same text can be sent under different reasoning field names.
std::string Reasoning(std::string_view text, std::string_view field) {
  return WithDelta({{std::string(field), std::string(text)}});
}

// An empty name, args or id is left out, so later fragments of a streamed call can carry only more
// arguments. Type "function" is added only together with an id.
std::string ToolCall(int index, std::string_view id, std::string_view name, std::string_view args) {
  Json fn = Json::object();
  if (!name.empty()) fn["name"] = std::string(name);
  if (!args.empty()) fn["arguments"] = std::string(args);
  Json call = {{"index", index}, {"function", fn}};
  if (!id.empty()) {
    call["id"] = std::string(id);
    call["type"] = "function";
  }
  return WithDelta({{"tool_calls", Json::array({call})}});
}

std::string Finish(std::string_view reason) {
  Json choice = {{"index", 0}, {"delta", Json::object()}, {"finish_reason", std::string(reason)}};
  return DumpJSON(Json{{"object", "chat.completion.chunk"}, {"choices", Json::array({choice})}});
}

// A usage chunk carries an empty choices array.
std::string Usage(int64_t prompt, int64_t completion, int64_t total) {
  Json usage = {{"prompt_tokens", prompt}, {"completion_tokens", completion}, {"total_tokens", total}};
  return DumpJSON(Json{{"object", "chat.completion.chunk"}, {"choices", Json::array()}, {"usage", usage}});
}

}  // namespace chunk

std::string ChatCompletionBody(std::string_view content, std::string_view finish_reason) {
  Json choice = {{"index", 0},
                 {"message", {{"role", "assistant"}, {"content", std::string(content)}}},
                 {"finish_reason", std::string(finish_reason)}};
  return DumpJSON(Json{{"object", "chat.completion"}, {"choices", Json::array({choice})}});
}

namespace {

constexpr std::string_view kTurnStart = "<|im_start|>";
constexpr std::string_view kTurnEnd = "<|im_end|>";
// Ids outside the o200k_base table for the two markers.
constexpr uint32_t kTurnStartID = 0xFFFF0001u;
constexpr uint32_t kTurnEndID = 0xFFFF0002u;

// A message's text: a string, or the text parts of a list; null is "".
std::string ContentText(const Json& m) {
  auto it = m.find("content");
  if (it == m.end() || it->is_null()) return "";
  if (it->is_string()) return it->get<std::string>();
  std::string out;
  if (it->is_array()) {
    for (const auto& part : *it) {
      if (part.is_object() && part.value("type", "") == "text") out += part.value("text", "");
    }
  }
  return out;
}

// Each call is rendered as JSON holding only its name and arguments, inside tool_call tags. The
// result is appended after the message content.
std::string ToolCallsText(const Json& m) {
  std::string out;
  auto it = m.find("tool_calls");
  if (it == m.end() || !it->is_array()) return out;
  for (const auto& c : *it) {
    Json fn = c.value("function", Json::object());
    Json call = {{"name", fn.value("name", "")}, {"arguments", fn.value("arguments", "")}};
    out += "\n<tool_call>\n" + DumpJSON(call) + "\n</tool_call>";
  }
  return out;
}

}  // namespace

// Renders a request as turns between the two markers. The first message, if it is a system
// message, merges with the tool list into one system turn. Tool results become user turns in
// tool_response tags, and the prompt ends with an open assistant turn. For example, a single user
// message "hi" with no tools gives "<|im_start|>user\nhi<|im_end|>\n<|im_start|>assistant\n".
std::string ChatTemplate(const Json& body) {
  std::string out;
  Json messages = body.is_object() ? body.value("messages", Json::array()) : Json::array();
  Json tools = body.is_object() ? body.value("tools", Json::array()) : Json::array();
  size_t first = 0;
  std::string system;
  // Only a leading system message is merged; a later one is rendered as an ordinary turn.
  if (!messages.empty() && messages[0].is_object() && messages[0].value("role", "") == "system") {
    system = ContentText(messages[0]);
    first = 1;
  }
  // Tools alone still produce a system turn when there is no system message.
  if (tools.is_array() && !tools.empty()) {
    system += "\n\n# Tools\n\n<tools>\n";
    for (const auto& t : tools) system += DumpJSON(t) + "\n";
    system += "</tools>";
  }
  if (!system.empty()) out += fmt::format("{}system\n{}{}\n", kTurnStart, system, kTurnEnd);
  for (size_t i = first; i < messages.size(); ++i) {
    const Json& m = messages[i];
    if (!m.is_object()) continue;
    std::string role = m.value("role", "");
    if (role == "tool") {
      out += fmt::format("{}user\n<tool_response>\n{}\n</tool_response>{}\n", kTurnStart, ContentText(m), kTurnEnd);
    } else {
      out += fmt::format("{}{}\n{}{}{}\n", kTurnStart, role, ContentText(m), ToolCallsText(m), kTurnEnd);
    }
  }
  out += fmt::format("{}assistant\n", kTurnStart);
  return out;
}

// Splits the prompt at each marker and encodes the text between markers with the tokenizer. Each
// marker itself becomes its reserved id, so the tokenizer never sees it. For example,
// "<|im_start|>user\nhi" gives the encoding of "" and then kTurnStartID, followed by the ids of
// "user\nhi".
std::vector<uint32_t> PromptTokenIDs(const tokenizer::Tokenizer& tok, std::string_view prompt) {
  std::vector<uint32_t> ids;
  while (!prompt.empty()) {
    size_t start = prompt.find(kTurnStart), end = prompt.find(kTurnEnd);
    size_t at = std::min(start, end);
    auto piece = tok.Encode(prompt.substr(0, at));
    ids.insert(ids.end(), piece.begin(), piece.end());
    if (at == std::string_view::npos) break;
    ids.push_back(at == start ? kTurnStartID : kTurnEndID);
    prompt.remove_prefix(at + (at == start ? kTurnStart.size() : kTurnEnd.size()));
  }
  return ids;
}

// Walks the prompt exactly as PromptTokenIDs does but only counts, with one token per marker. The
// two must stay consistent.
int64_t CountPromptTokens(const tokenizer::Tokenizer& tok, std::string_view prompt) {
  int64_t n = 0;
  while (!prompt.empty()) {
    size_t start = prompt.find(kTurnStart), end = prompt.find(kTurnEnd);
    size_t at = std::min(start, end);
    n += tok.CountTokens(prompt.substr(0, at));
    if (at == std::string_view::npos) break;
    ++n;
    prompt.remove_prefix(at + (at == start ? kTurnStart.size() : kTurnEnd.size()));
  }
  return n;
}

// addr is zeroed, so port 0 lets the kernel choose. getsockname reads the chosen port back. The
// accept thread starts only after port_ is set.
FakeModelServer::FakeModelServer() {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  stop_fd_ = ::eventfd(0, EFD_CLOEXEC);
  if (listen_fd_ < 0 || stop_fd_ < 0) throw std::runtime_error("fake model server: socket");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_fd_, 64) != 0 ||
      ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    throw std::runtime_error("fake model server: bind");
  }
  port_ = ntohs(addr.sin_port);
  acceptor_ = std::thread([this] { AcceptLoop(); });
}

// Joins the accept thread first so no new connection threads appear. It then takes the connection
// threads out under the lock and joins them outside it, since they lock mu_ themselves. The
// descriptors close only after every thread has finished.
FakeModelServer::~FakeModelServer() {
  uint64_t one = 1;
  (void)!::write(stop_fd_, &one, sizeof one);
  acceptor_.join();
  std::vector<std::thread> conns;
  {
    std::lock_guard lock(mu_);
    conns.swap(connections_);
  }
  for (auto& t : conns) t.join();
  ::close(listen_fd_);
  ::close(stop_fd_);
}

std::string FakeModelServer::BaseURL() const { return fmt::format("http://127.0.0.1:{}/v1", port_); }

void FakeModelServer::QueueChat(Reply reply) { Queue("POST", "/v1/chat/completions", std::move(reply)); }

void FakeModelServer::SetModels(const std::vector<std::string>& ids) {
  Json data = Json::array();
  for (const auto& id : ids) data.push_back({{"id", id}, {"object", "model"}});
  std::string body = DumpJSON(Json{{"object", "list"}, {"data", data}});
  // The handler serves the same list on every call. Queued replies on the same route would still
  // be served first.
  Handle("GET", "/v1/models", [body](const RecordedRequest&) { return JSONReply(body); });
}

void FakeModelServer::Queue(const std::string& method, const std::string& target, Reply reply) {
  std::lock_guard lock(mu_);
  // Queued replies are used once each, in FIFO order, before the route's handler.
  routes_[{method, target}].queue.push_back(std::move(reply));
}

void FakeModelServer::Handle(const std::string& method, const std::string& target, Handler handler) {
  std::lock_guard lock(mu_);
  routes_[{method, target}].handler = std::move(handler);
}

void FakeModelServer::EnforceWindow(ContextWindow window, tokenizer::Tokenizer tok) {
  std::lock_guard lock(mu_);
  window_ = window;
  window_tok_ = tok;
}

// Takes the window settings under the lock and counts tokens outside it. It fills in PromptTokens
// and Refused on req, so req must be recorded after this call. A zero window, a missing tokenizer,
// or anything other than a POST to chat completions passes through.
std::optional<Reply> FakeModelServer::WindowRefusal(RecordedRequest& req) const {
  ContextWindow w;
  std::optional<tokenizer::Tokenizer> tok;
  {
    std::lock_guard lock(mu_);
    w = window_;
    tok = window_tok_;
  }
  if (w.Tokens <= 0 || !tok || req.Method != "POST" || !req.Target.ends_with("/chat/completions")) return std::nullopt;
  Json body = req.JSON();
  req.PromptTokens = CountPromptTokens(*tok, ChatTemplate(body));
  const int64_t n = req.PromptTokens;
  const int64_t max_tokens = body.is_object() ? body.value("max_tokens", int64_t{0}) : 0;
  // llama.cpp wording refuses only when the prompt alone fills the window.
  if (w.Wording == OverflowWording::kLlamaCpp) {
    if (n < w.Tokens) return std::nullopt;
    req.Refused = true;
    Json err = {{"code", 400},
                {"message", "the request exceeds the available context size. try increasing the context size or "
                            "enable context shift"},
                {"type", "exceed_context_size_error"},
                {"n_prompt_tokens", n},
                {"n_ctx", w.Tokens}};
    return JSONReply(DumpJSON(Json{{"error", err}}), 400);
  }
  // Otherwise the prompt plus max_tokens must fit, with a missing max_tokens counting as 0. For
  // Tokens 100, n 60 and max_tokens 50, the total of 110 exceeds 100, so the request is refused
  // with the max_tokens message ending "(50 > 100 - 60)". At n 100 or more, the input-length
  // message is used instead.
  if (n + max_tokens <= w.Tokens) return std::nullopt;
  req.Refused = true;
  std::string message =
      n >= w.Tokens
          ? fmt::format("This model's maximum context length is {} tokens. However, your request has {} input tokens. "
                        "Please reduce the length of the input messages.",
                        w.Tokens, n)
          : fmt::format("'max_tokens' or 'max_completion_tokens' is too large: {}. This model's maximum context length "
                        "is {} tokens and your request has {} input tokens ({} > {} - {}).",
                        max_tokens, w.Tokens, n, max_tokens, w.Tokens, n);
  Json err = {{"object", "error"}, {"message", message}, {"type", "BadRequestError"}, {"param", nullptr}, {"code", 400}};
  return JSONReply(DumpJSON(err), 400);
}

// Returns a copy so callers can inspect it while connections keep recording.
std::vector<RecordedRequest> FakeModelServer::Requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

RecordedRequest FakeModelServer::LastRequest() const {
  std::lock_guard lock(mu_);
  return requests_.empty() ? RecordedRequest{} : requests_.back();
}

size_t FakeModelServer::RequestCount() const {
  std::lock_guard lock(mu_);
  return requests_.size();
}

int FakeModelServer::ClientHangups() const {
  std::lock_guard lock(mu_);
  return hangups_;
}

// Returns false when the time runs out before n hangups have been seen.
bool FakeModelServer::WaitClientHangups(int n, Duration d) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, d, [&] { return hangups_ >= n; });
}

void FakeModelServer::NoteHangup() {
  std::lock_guard lock(mu_);
  ++hangups_;
  cv_.notify_all();
}

void FakeModelServer::AcceptLoop() {
  for (;;) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
    // A poll error other than EINTR ends the loop, and a stop signal ends it even when a
    // connection is also waiting.
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents != 0) return;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::lock_guard lock(mu_);
    // The thread closes its own descriptor once Serve returns, whichever way Serve ends.
    connections_.emplace_back([this, fd] {
      Serve(fd);
      ::close(fd);
    });
  }
}

// Sleeps for d while watching the client. It returns true when the time passes, and false when the
// server stops or the client hangs up or errors. Anything the client sends meanwhile is read and
// discarded. kForever waits with no timeout, and note_hangup controls whether a hangup is counted.
bool FakeModelServer::Wait(int fd, Duration d, bool note_hangup) {
  const auto start = Clock::now();
  for (;;) {
    int timeout = -1;
    if (d != kForever) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(d - (Clock::now() - start)).count();
      if (left <= 0) return true;
      timeout = static_cast<int>(left);
    }
    pollfd fds[2] = {{fd, POLLIN | POLLRDHUP, 0}, {stop_fd_, POLLIN, 0}};
    int n = ::poll(fds, 2, timeout);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 || fds[1].revents != 0) return false;
    if (fds[0].revents != 0) {
      char buf[4096];
      ssize_t got = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
      // A zero-byte read means the client closed its side.
      if (got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR) || (fds[0].revents & (POLLHUP | POLLERR))) {
        if (note_hangup) NoteHangup();
        return false;
      }
    }
  }
}

// Loops over partial sends. MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE, and any failed
// send is counted as a hangup.
bool FakeModelServer::Write(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      NoteHangup();
      return false;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// The handler is copied under the lock and called outside it, so a handler may itself call server
// methods that lock mu_. With no queued reply and no handler, the 500 names the unscripted route.
Reply FakeModelServer::ReplyFor(const RecordedRequest& req) {
  Handler handler;
  {
    std::lock_guard lock(mu_);
    auto it = routes_.find({req.Method, req.Target});
    if (it != routes_.end()) {
      if (!it->second.queue.empty()) {
        Reply r = std::move(it->second.queue.front());
        it->second.queue.pop_front();
        return r;
      }
      handler = it->second.handler;
    }
  }
  if (handler) return handler(req);
  return TextReply(fmt::format("fake model server: no reply scripted for {} {}", req.Method, req.Target), 500);
}

void FakeModelServer::Serve(int fd) {
  // Read one request.
  http::request_parser<http::string_body> parser;
  // The limits are set before parsing begins; a request over them ends the connection without a
  // reply.
  parser.body_limit(256 * 1024 * 1024);
  parser.header_limit(1024 * 1024);
  std::string buf;
  for (;;) {
    // Feeds buffered bytes to the parser. need_more or no progress goes back to reading from the
    // socket, and any other parse error drops the connection without a reply.
    while (!buf.empty() && !parser.is_done()) {
      boost::system::error_code ec;
      size_t used = parser.put(boost::asio::buffer(buf), ec);
      buf.erase(0, used);
      if (ec == http::error::need_more) break;
      if (ec) return;
      if (used == 0) break;
    }
    if (parser.is_done()) break;
    pollfd fds[2] = {{fd, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents != 0) return;
    char chunk[65536];
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    buf.append(chunk, static_cast<size_t>(n));
  }
  const auto& msg = parser.get();
  RecordedRequest req;
  req.Method = std::string(msg.method_string());
  req.Target = std::string(msg.target());
  for (const auto& f : msg) req.Headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
  req.Body = msg.body();
  // The refusal is decided before recording, so the recorded request carries PromptTokens and
  // Refused. A refused request leaves the route's queued reply for the next request.
  std::optional<Reply> refusal = WindowRefusal(req);
  {
    std::lock_guard lock(mu_);
    requests_.push_back(req);
  }

  Reply reply = refusal ? std::move(*refusal) : ReplyFor(req);
  // A client that hangs up during the delay before the status line gets nothing at all.
  if (reply.HeadDelay != Duration::zero() && !Wait(fd, reply.HeadDelay)) return;

  std::string head = fmt::format("HTTP/1.1 {} {}\r\n", reply.Status,
                                 std::string(http::obsolete_reason(static_cast<http::status>(reply.Status))));
  for (const auto& [k, v] : reply.Headers) head += k + ": " + v + "\r\n";
  size_t total = 0;
  // Times repeats a piece's bytes, so it multiplies into the announced length.
  for (const auto& p : reply.Body) total += p.Bytes.size() * p.Times;
  // A body that is dropped or stalled announces more than it will send.
  if (reply.End != Ending::kComplete) ++total;
  // Close-delimited replies send neither chunked encoding nor a length; their end is marked by
  // closing the socket.
  const bool chunked = reply.Streamed && !reply.CloseDelimited;
  if (chunked) {
    head += "Transfer-Encoding: chunked\r\n";
  } else if (!reply.CloseDelimited) {
    head += fmt::format("Content-Length: {}\r\n", total);
  }
  // Every connection serves exactly one request.
  head += "Connection: close\r\n\r\n";
  if (!Write(fd, head)) return;

  for (size_t i = 0; i < reply.Body.size(); ++i) {
    const Piece& p = reply.Body[i];
    if (p.Delay != Duration::zero() && !Wait(fd, p.Delay)) return;
    // An empty piece still applies its delay but is not written, since an empty chunk would end a
    // chunked body early.
    if (p.Bytes.empty()) continue;
    // In chunked mode each repetition goes out as its own chunk.
    std::string out = chunked ? fmt::format("{:x}\r\n{}\r\n", p.Bytes.size(), p.Bytes) : p.Bytes;
    for (size_t n = 0; n < p.Times; ++n) {
      if (!Write(fd, out)) return;
    }
  }
  // kComplete sends the final chunk when chunked, half-closes, and waits up to 5s for the client
  // to close, without counting that as a hangup. kDrop shuts the socket mid-body, one byte short
  // of any announced length. kStall holds the connection open until the client hangs up or the
  // server stops.
  switch (reply.End) {
    case Ending::kComplete:
      if (chunked) Write(fd, "0\r\n\r\n");
      ::shutdown(fd, SHUT_WR);
      // Let the client read to the end before the socket closes.
      Wait(fd, std::chrono::seconds(5), false);
      return;
    case Ending::kDrop:
      ::shutdown(fd, SHUT_RDWR);
      return;
    case Ending::kStall:
      Wait(fd, kForever);
      return;
  }
}

}  // namespace navri::testsupport
