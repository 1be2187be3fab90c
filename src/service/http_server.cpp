#include "service/http_server.h"

#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>

#include "base/request_id.h"
#include "base/text.h"
#include "service/stream_out.h"

namespace navri::service {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

namespace {

class Conn;

// Accept errors (out of descriptors, mostly) are retried after a pause that
// doubles from the first to the last value and resets on success.
constexpr Duration kFirstAcceptBackoff = 10ms;
constexpr Duration kMaxAcceptBackoff = 1s;
// Bytes of a pipelined next request buffered while a run is watched.
constexpr size_t kMaxPipelined = 64 * 1024;
// How long a refused request's unread body is drained before the connection closes.
constexpr Duration kLinger = 2s;

struct HostPort {
  std::string host;
  std::string port;
};

Result<HostPort> SplitHostPort(const std::string& addr) {
  auto colon = addr.rfind(':');
  if (colon == std::string::npos) return Fail(Error("missing port in address"));
  HostPort hp{addr.substr(0, colon), addr.substr(colon + 1)};
  if (hp.host.size() >= 2 && hp.host.front() == '[' && hp.host.back() == ']') {
    hp.host = hp.host.substr(1, hp.host.size() - 2);
  }
  if (hp.port.empty()) hp.port = "0";
  return hp;
}

// A long request: waiting for a run slot or running on a task of its own.
struct Job {
  std::shared_ptr<Conn> conn;
  handler::Request req;
  bool keep = false;
  bool head = false;
  Context ctx = Context::Background();
  CancelFunc cancel;
};

struct Refusal {
  int status;
  std::string message;
};

// Every answer carries the id of the request it answers.
template <class Message>
void StampRequestID(Message& res, const std::string& id) {
  if (!id.empty()) res.set(beast::string_view(request_id::kHeader.data(), request_id::kHeader.size()), id);
}

}  // namespace

struct HttpServer::State : std::enable_shared_from_this<HttpServer::State> {
  Routes routes;
  log::Logger logger;
  Options opts;

  asio::io_context ioc;
  asio::strand<asio::io_context::executor_type> accept_strand{asio::make_strand(ioc)};
  tcp::acceptor acceptor{accept_strand};
  asio::steady_timer accept_timer{accept_strand};
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::vector<std::thread> threads;

  // Touched only on accept_strand.
  Duration backoff{0};
  Clock::time_point last_accept_log{};
  int unlogged_failures = 0;

  std::mutex mu;
  std::condition_variable cv;
  int active = 0;  // requests read and not yet answered
  // Tasks of long requests, joined rather than detached: a run may use what
  // the server's owner frees once Shutdown returns.
  std::vector<std::thread> run_tasks;
  std::vector<std::thread::id> finished_tasks;  // a subset of run_tasks, whose handlers have returned
  std::deque<std::shared_ptr<Job>> queue;       // long requests waiting for a task
  uint64_t refused = 0;                         // long requests Submit refused
  bool closing = false;
  bool shut_down = false;
  bool accept_paused = false;  // at max_connections; the next closing connection resumes it
  std::map<const Conn*, std::weak_ptr<Conn>> conns;

  Context base = Context::Background();
  CancelFunc cancel_all;

  void DoAccept();
  void OnAccept(beast::error_code ec, tcp::socket s);
  void AcceptFailed(const beast::error_code& ec);
  void ConnClosed(const Conn* c);

  std::optional<Refusal> Submit(const std::shared_ptr<Job>& job, std::vector<std::thread>& reaped);
  std::optional<Refusal> SubmitLocked(const std::shared_ptr<Job>& job, std::vector<std::thread>& reaped);
  bool StopAccepting();
  void StopNetwork();
  size_t ReapTasks();
  // Connections are released by the caller without the lock (their destructors take it).
  std::vector<std::shared_ptr<Conn>> OpenConnsLocked() const;
  std::shared_ptr<Job> NextJob(std::vector<std::shared_ptr<Job>>& dropped);
  std::shared_ptr<Job> Unqueue(const Job* job);
  static void RunTask(std::shared_ptr<State> st, std::shared_ptr<Job> job);

  void Begin() {
    std::lock_guard lock(mu);
    ++active;
  }
  void End() {
    {
      std::lock_guard lock(mu);
      --active;
    }
    cv.notify_all();
  }
  bool Closing() {
    std::lock_guard lock(mu);
    return closing;
  }
  // The tasks whose runs have ended; joining them only waits for their last
  // few destructors.
  std::vector<std::thread> TakeFinishedLocked() {
    std::vector<std::thread> out;
    for (auto id : finished_tasks) {
      auto it = std::find_if(run_tasks.begin(), run_tasks.end(), [&](const std::thread& t) { return t.get_id() == id; });
      if (it == run_tasks.end()) continue;
      out.push_back(std::move(*it));
      run_tasks.erase(it);
    }
    finished_tasks.clear();
    return out;
  }
};

namespace {

bool IsParseError(const beast::error_code& ec) {
  static const auto& category = bhttp::make_error_code(bhttp::error::bad_method).category();
  return ec.category() == category && ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message;
}

class Conn : public std::enable_shared_from_this<Conn> {
 public:
  Conn(tcp::socket socket, std::shared_ptr<HttpServer::State> st) : stream_(std::move(socket)), st_(st) {}

  ~Conn() {
    auto st = st_.lock();
    if (!st) return;
    if (counted_) st->End();
    st->ConnClosed(this);
  }

  void Start() {
    auto st = st_.lock();
    if (!st) return;
    {
      std::lock_guard lock(st->mu);
      st->conns[this] = weak_from_this();
    }
    beast::error_code ec;
    stream_.socket().set_option(tcp::no_delay(true), ec);
    ReadHeader();
  }

  // Runs on the connection's strand: closes it when it is only waiting for a request.
  void CloseIfIdle() {
    asio::post(stream_.get_executor(), [self = shared_from_this()] {
      if (self->idle_) self->Close();
    });
  }

  // The answer to a long request, from its task.
  void Deliver(handler::Response resp, bool keep, bool head) {
    asio::post(stream_.get_executor(), [self = shared_from_this(), resp = std::move(resp), keep, head]() mutable {
      self->watching_ = false;
      self->job_.reset();
      beast::error_code ignored;
      self->stream_.socket().cancel(ignored);
      self->Respond(std::move(resp), keep, head);
    });
  }

  void Drop() {
    asio::post(stream_.get_executor(), [self = shared_from_this()] { self->Close(); });
  }

  // Only once the network threads have stopped.
  void CloseNow() { Close(); }

  // The answer to a long request whose body streams: the head goes now, then
  // what the task writes to the returned writer, as chunks.
  std::shared_ptr<StreamOut> OpenStream(handler::Response resp, bool keep) {
    auto weak = weak_from_this();
    auto out = std::make_shared<StreamOut>([weak](bool soon) {
      if (auto self = weak.lock()) {
        asio::post(self->stream_.get_executor(), [self, soon] { soon ? self->PumpSoon() : self->Pump(); });
      }
    });
    asio::post(stream_.get_executor(), [self = shared_from_this(), out, resp = std::move(resp), keep]() mutable {
      self->out_ = out;
      self->SendStreamHead(std::move(resp), keep);
    });
    return out;
  }

 private:
  struct Pending {
    handler::Request req;
    bool keep = false;
    bool head = false;
  };

  void ReadHeader() {
    auto st = st_.lock();
    if (!st || st->Closing()) {
      Close();
      return;
    }
    parser_.emplace();
    pending_ = Pending{};
    request_id_.clear();
    parser_->body_limit(st->opts.max_body);
    parser_->header_limit(static_cast<uint32_t>(st->opts.max_header));
    idle_ = true;
    stream_.expires_after(st->opts.idle_timeout);
    bhttp::async_read_header(stream_, buffer_, *parser_,
                             beast::bind_front_handler(&Conn::OnHeader, shared_from_this()));
  }

  // The head is taken as it is now: trailers of a chunked body, which the
  // parser adds to the same fields later, never count as headers.
  void OnHeader(beast::error_code ec, size_t) {
    idle_ = false;
    auto st = st_.lock();
    if (!st) return;
    if (ec == bhttp::error::header_limit) return Refuse(*st, 431, "request header fields too large");
    if (ec && ec != bhttp::error::body_limit) {
      if (IsParseError(ec)) return Refuse(*st, 400, "malformed request");
      return Close();
    }
    const auto& msg = parser_->get();
    pending_.req.Method = std::string(msg.method_string());
    pending_.req.Target = std::string(msg.target());
    for (const auto& field : msg) {
      http::SetHeader(pending_.req.Headers, std::string(field.name_string()), std::string(field.value()));
    }
    pending_.req.RequestID = request_id::Accept(http::GetHeader(pending_.req.Headers, request_id::kHeader));
    request_id_ = pending_.req.RequestID;
    pending_.keep = msg.keep_alive();
    pending_.head = msg.method() == bhttp::verb::head;
    // The parser refuses a Content-Length over the limit as soon as it has the head.
    if (ec) return Refuse(*st, 413, "request body too large");
    if (!parser_->is_done() && beast::iequals(msg[bhttp::field::expect], "100-continue")) return Continue(*st);
    ReadBody(*st);
  }

  // The client waits for this before it sends the body.
  void Continue(HttpServer::State& st) {
    auto res = std::make_shared<bhttp::response<bhttp::empty_body>>(bhttp::status::continue_, 11);
    stream_.expires_after(st.opts.idle_timeout);
    bhttp::async_write(stream_, *res, [self = shared_from_this(), res](beast::error_code ec, size_t) {
      auto st = self->st_.lock();
      if (ec || !st) return self->Close();
      self->ReadBody(*st);
    });
  }

  void ReadBody(HttpServer::State& st) {
    stream_.expires_after(st.opts.idle_timeout);
    bhttp::async_read(stream_, buffer_, *parser_, beast::bind_front_handler(&Conn::OnBody, shared_from_this()));
  }

  void OnBody(beast::error_code ec, size_t) {
    auto st = st_.lock();
    if (!st) return;
    if (ec == bhttp::error::body_limit) return Refuse(*st, 413, "request body too large");
    if (ec) {
      if (IsParseError(ec)) return Refuse(*st, 400, "malformed request");
      return Close();
    }
    pending_.req.Body = std::move(parser_->get().body());
    parser_.reset();
    Count(*st);
    Dispatch(*st);
  }

  void Dispatch(HttpServer::State& st) {
    Pending p = std::move(pending_);
    if (!st.routes.is_long(p.req)) {
      handler::Response resp;
      try {
        resp = st.routes.serve(st.base, p.req);
      } catch (const std::exception& e) {
        resp = st.routes.refuse(p.req, 500, "internal error: " + text::LowerFirst(e.what()));
      }
      return Respond(std::move(resp), p.keep, p.head);
    }
    auto job = std::make_shared<Job>();
    job->conn = shared_from_this();
    std::tie(job->ctx, job->cancel) = WithCancel(st.base);
    job->ctx = request_id::With(job->ctx, p.req.RequestID);
    job->keep = p.keep;
    job->head = p.head;
    job->req = std::move(p.req);
    std::vector<std::thread> reaped;
    std::optional<Refusal> refused = st.Submit(job, reaped);
    for (auto& t : reaped) t.join();
    if (refused) {
      handler::Response resp = st.routes.refuse(job->req, refused->status, refused->message);
      return Respond(std::move(resp), p.keep && refused->status != 503, p.head);
    }
    job_ = job;
    stream_.expires_never();
    Watch();
  }

  // Counts the request as in progress until its answer is written.
  void Count(HttpServer::State& st) {
    if (counted_) return;
    counted_ = true;
    st.Begin();
  }

  // While a request waits or runs, a readable socket means the client hung
  // up or sent its next request early. A hang-up cancels the run; the next
  // request is kept for later, and the watch goes on.
  void Watch() {
    watching_ = true;
    stream_.socket().async_wait(tcp::socket::wait_read, [self = shared_from_this()](beast::error_code ec) {
      if (ec || !self->watching_) return;
      char buf[4096];
      ssize_t n = ::recv(self->stream_.socket().native_handle(), buf, sizeof buf, MSG_DONTWAIT);
      if (n > 0) {
        auto chunk = static_cast<size_t>(n);
        auto space = self->buffer_.prepare(chunk);
        asio::buffer_copy(space, asio::buffer(buf, chunk));
        self->buffer_.commit(chunk);
        // Past the bound the client is not waiting for its answer: stop looking.
        if (self->buffer_.size() < kMaxPipelined) self->Watch();
      } else if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
        self->HungUp();
      } else {
        self->Watch();
      }
    });
  }

  void HungUp() {
    watching_ = false;
    if (out_) out_->Fail();
    auto job = job_.lock();
    job_.reset();
    if (!job) return;
    job->cancel();
    std::shared_ptr<Job> unqueued;
    if (auto st = st_.lock()) unqueued = st->Unqueue(job.get());
    if (unqueued) Close();  // it never ran: nobody else will answer or close
  }

  void Refuse(HttpServer::State& st, int status, std::string_view message) {
    linger_ = parser_.has_value() && !parser_->is_done();
    Respond(st.routes.refuse(pending_.req, status, message), false, pending_.head);
  }

  void Respond(handler::Response resp, bool keep, bool head) {
    auto st = st_.lock();
    if (st) Count(*st);
    auto res = std::make_shared<bhttp::response<bhttp::string_body>>();
    res->version(11);
    res->result(static_cast<unsigned>(resp.Status));
    for (const auto& [k, v] : resp.Headers) res->set(k, v);
    StampRequestID(*res, request_id_);
    size_t length = resp.Body.size();
    res->body() = head ? std::string() : std::move(resp.Body);
    res->keep_alive(keep && st && !st->Closing());
    res->prepare_payload();
    if (head) res->content_length(length);
    if (st) stream_.expires_after(st->opts.idle_timeout);
    bhttp::async_write(stream_, *res, [self = shared_from_this(), res](beast::error_code ec, size_t) {
      auto st = self->st_.lock();
      if (st && self->counted_) {
        self->counted_ = false;
        st->End();
      }
      if (!ec && self->linger_) return self->LingerClose();
      if (ec || !res->keep_alive() || !st || st->Closing()) return self->Close();
      self->ReadHeader();
    });
  }

  void SendStreamHead(handler::Response resp, bool keep) {
    auto st = st_.lock();
    if (!st) return Close();
    stream_keep_ = keep && !st->Closing();
    auto res = std::make_shared<bhttp::response<bhttp::empty_body>>();
    res->version(11);
    res->result(static_cast<unsigned>(resp.Status));
    for (const auto& [k, v] : resp.Headers) res->set(k, v);
    StampRequestID(*res, request_id_);
    res->keep_alive(stream_keep_);
    res->chunked(true);
    auto sr = std::make_shared<bhttp::response_serializer<bhttp::empty_body>>(*res);
    stream_.expires_after(st->opts.idle_timeout);
    bhttp::async_write_header(stream_, *sr, [self = shared_from_this(), res, sr](beast::error_code ec, size_t) {
      if (ec) return self->StreamFailed();
      if (self->out_) self->out_->HeadSent();
    });
    if (resp.KeepAliveEvery > Duration::zero()) KeepAliveLater(resp.KeepAliveEvery, std::move(resp.KeepAlive));
  }

  void PumpSoon() {
    if (!coalesce_timer_) coalesce_timer_.emplace(stream_.get_executor());
    coalesce_timer_->expires_after(StreamOut::kCoalesce);
    coalesce_timer_->async_wait([self = shared_from_this()](beast::error_code ec) {
      if (!ec) self->Pump();
    });
  }

  // Sends what the task wrote since the last chunk, the last chunk once it is done.
  void Pump() {
    auto out = out_;
    if (!out) return;  // the stream has ended
    auto st = st_.lock();
    if (!st) return Close();
    StreamOut::Next next = out->Take();
    if (next.failed) return StreamFailed();
    if (!next.end && next.data.empty()) return;
    auto bytes = std::make_shared<std::string>();
    if (next.end) {
      *bytes = "0\r\n\r\n";
    } else {
      *bytes = fmt::format("{:x}\r\n", next.data.size());
      *bytes += next.data;
      *bytes += "\r\n";
    }
    stream_.expires_after(st->opts.idle_timeout);
    asio::async_write(stream_, asio::buffer(*bytes), [self = shared_from_this(), bytes, end = next.end](
                                                         beast::error_code ec, size_t) {
      if (ec) return self->StreamFailed();
      if (end) return self->StreamEnded();
      self->Pump();
    });
  }

  void KeepAliveLater(Duration every, std::string filler) {
    if (!keep_alive_timer_) keep_alive_timer_.emplace(stream_.get_executor());
    keep_alive_timer_->expires_after(every);
    keep_alive_timer_->async_wait(
        [self = shared_from_this(), every, filler = std::move(filler)](beast::error_code ec) mutable {
          if (ec || !self->out_) return;
          if (self->out_->KeepAlive(every, filler)) self->KeepAliveLater(every, std::move(filler));
        });
  }

  void StreamFailed() {
    if (coalesce_timer_) coalesce_timer_->cancel();
    if (out_) out_->Fail();
    if (auto job = job_.lock()) job->cancel();
    out_.reset();
    Close();
  }

  void StreamEnded() {
    out_.reset();
    if (keep_alive_timer_) keep_alive_timer_->cancel();
    if (coalesce_timer_) coalesce_timer_->cancel();
    watching_ = false;
    job_.reset();
    beast::error_code ignored;
    stream_.socket().cancel(ignored);
    auto st = st_.lock();
    if (st && counted_) {
      counted_ = false;
      st->End();
    }
    if (!stream_keep_ || !st || st->Closing()) return Close();
    ReadHeader();
  }

  void Close() {
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
    stream_.socket().close(ec);
  }

  // A refused request's body is still on its way: closing now would reset the
  // connection, and a client still sending could lose the answer with it. Stop
  // sending, drop what arrives for a moment, then close.
  void LingerClose() {
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
    stream_.expires_after(kLinger);
    Drain(std::make_shared<std::array<char, 16384>>());
  }

  void Drain(std::shared_ptr<std::array<char, 16384>> buf) {
    stream_.async_read_some(asio::buffer(*buf), [self = shared_from_this(), buf](beast::error_code ec, size_t) {
      if (ec) return self->Close();
      self->Drain(buf);
    });
  }

  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  std::optional<bhttp::request_parser<bhttp::string_body>> parser_;
  std::weak_ptr<HttpServer::State> st_;
  Pending pending_;
  bool idle_ = false;
  bool watching_ = false;
  bool counted_ = false;  // counted in the server's requests in progress
  bool linger_ = false;   // the request was refused before its body was read
  std::string request_id_;  // of the request being answered, sent back with its answer
  std::weak_ptr<Job> job_;
  std::shared_ptr<StreamOut> out_;  // while a body streams
  bool stream_keep_ = false;
  std::optional<asio::steady_timer> keep_alive_timer_;
  std::optional<asio::steady_timer> coalesce_timer_;
};

}  // namespace

// Handlers left queued in the io_context after it stops live as long as the
// State that owns it, so they hold it weakly: a strong hold would be a cycle.
void HttpServer::State::DoAccept() {
  acceptor.async_accept(asio::make_strand(ioc), [weak = weak_from_this()](beast::error_code ec, tcp::socket s) {
    if (auto self = weak.lock()) self->OnAccept(ec, std::move(s));
  });
}

void HttpServer::State::OnAccept(beast::error_code ec, tcp::socket s) {
  if (ec == asio::error::operation_aborted || !acceptor.is_open()) return;
  if (ec) return AcceptFailed(ec);
  backoff = Duration::zero();
  std::make_shared<Conn>(std::move(s), shared_from_this())->Start();
  {
    std::lock_guard lock(mu);
    if (closing) return;
    // Further clients wait in the listen backlog until a connection closes.
    if (conns.size() >= opts.max_connections) {
      accept_paused = true;
      return;
    }
  }
  DoAccept();
}

// Out of descriptors the pending connection stays in the backlog and accept
// fails again at once: without a pause the loop spins and floods the log.
void HttpServer::State::AcceptFailed(const beast::error_code& ec) {
  backoff = backoff == Duration::zero() ? kFirstAcceptBackoff : std::min(backoff * 2, kMaxAcceptBackoff);
  ++unlogged_failures;
  auto now = Clock::now();
  if (last_accept_log == Clock::time_point{} || now - last_accept_log >= kMaxAcceptBackoff) {
    logger.Warn("http accept failed",
                {{"error", text::LowerFirst(ec.message())}, {"failures", unlogged_failures}, {"retry_in", backoff}});
    last_accept_log = now;
    unlogged_failures = 0;
  }
  accept_timer.expires_after(backoff);
  accept_timer.async_wait([weak = weak_from_this()](beast::error_code wait_ec) {
    auto self = weak.lock();
    if (!self || wait_ec || !self->acceptor.is_open()) return;
    self->DoAccept();
  });
}

void HttpServer::State::ConnClosed(const Conn* c) {
  bool resume = false;
  {
    std::lock_guard lock(mu);
    conns.erase(c);
    if (accept_paused && !closing && conns.size() < opts.max_connections) {
      accept_paused = false;
      resume = true;
    }
  }
  if (resume) {
    asio::post(accept_strand, [weak = weak_from_this()] {
      if (auto self = weak.lock(); self && self->acceptor.is_open()) self->DoAccept();
    });
  }
}

// A free run slot starts a task; otherwise the job waits in the queue, and
// past its bound it is refused. A task that cannot be started (a task limit
// of the system) refuses this request only.
std::optional<Refusal> HttpServer::State::Submit(const std::shared_ptr<Job>& job, std::vector<std::thread>& reaped) {
  std::lock_guard lock(mu);
  std::optional<Refusal> refusal = SubmitLocked(job, reaped);
  if (refusal) ++refused;
  return refusal;
}

std::optional<Refusal> HttpServer::State::SubmitLocked(const std::shared_ptr<Job>& job,
                                                       std::vector<std::thread>& reaped) {
  if (closing) return Refusal{503, "server shutting down"};
  reaped = TakeFinishedLocked();
  size_t running = run_tasks.size();
  if (running < opts.max_runs) {
    try {
      run_tasks.emplace_back(&State::RunTask, shared_from_this(), job);
    } catch (const std::system_error& e) {
      logger.Warn("chat task start failed", {{"error", text::LowerFirst(e.what())}});
      return Refusal{503, "cannot start the chat: " + text::LowerFirst(e.what())};
    }
    return std::nullopt;
  }
  if (queue.size() < opts.max_queued) {
    queue.push_back(job);
    return std::nullopt;
  }
  return Refusal{503, fmt::format("server busy: {} chats running and {} waiting; try again later", running,
                                  queue.size())};
}

// The next waiting job for a task that finished one, or null, and then the
// task counts as finished. Jobs whose clients left are handed back in dropped,
// to be released without the lock (a connection's destructor takes it).
std::shared_ptr<Job> HttpServer::State::NextJob(std::vector<std::shared_ptr<Job>>& dropped) {
  std::lock_guard lock(mu);
  while (!queue.empty()) {
    std::shared_ptr<Job> job = std::move(queue.front());
    queue.pop_front();
    if (!job->ctx.Done()) return job;
    dropped.push_back(std::move(job));
  }
  finished_tasks.push_back(std::this_thread::get_id());
  cv.notify_all();
  return nullptr;
}

std::shared_ptr<Job> HttpServer::State::Unqueue(const Job* job) {
  std::lock_guard lock(mu);
  auto it = std::find_if(queue.begin(), queue.end(), [&](const auto& j) { return j.get() == job; });
  if (it == queue.end()) return nullptr;
  std::shared_ptr<Job> out = std::move(*it);
  queue.erase(it);
  return out;
}

void HttpServer::State::RunTask(std::shared_ptr<State> st, std::shared_ptr<Job> job) {
  while (job) {
    handler::Response resp;
    try {
      resp = st->routes.serve(job->ctx, job->req);
    } catch (const std::exception& e) {
      // A failure deep in a run (a thread the system refused, say) ends this
      // request, not the service.
      st->logger.Error("chat task failed", {{"error", text::LowerFirst(e.what())}});
      resp = st->routes.refuse(job->req, 500, "internal error: " + text::LowerFirst(e.what()));
    }
    if (resp.Stream && !job->head) {
      auto stream = std::move(resp.Stream);
      std::shared_ptr<StreamOut> out = job->conn->OpenStream(std::move(resp), job->keep);
      try {
        stream(*out);
      } catch (const std::exception& e) {
        st->logger.Error("chat task failed", {{"error", text::LowerFirst(e.what())}});
        out->Fail();
      }
      out->Finish();
    } else {
      job->conn->Deliver(std::move(resp), job->keep, job->head);
    }
    job.reset();  // its connection's destructor takes the lock
    std::vector<std::shared_ptr<Job>> dropped;
    job = st->NextJob(dropped);
    for (auto& d : dropped) d->conn->Drop();
  }
}

HttpServer::Stats HttpServer::Load() const {
  std::lock_guard lock(state_->mu);
  return Stats{.running = state_->run_tasks.size() - state_->finished_tasks.size(),
               .queued = state_->queue.size(),
               .refused = state_->refused};
}

HttpServer::HttpServer(Routes routes, log::Logger logger, Options opts) : state_(std::make_shared<State>()) {
  state_->routes = std::move(routes);
  state_->logger = std::move(logger);
  state_->opts = opts;
  auto [base, cancel] = WithCancel(Context::Background());
  state_->base = base;
  state_->cancel_all = cancel;
}

HttpServer::~HttpServer() {
  (void)Shutdown(Duration::zero());
  state_->cancel_all();
}

Result<void> HttpServer::Listen(const std::string& addr) {
  auto fail = [&](const std::string& why) { return Fail(Error("listen tcp " + addr + ": " + text::LowerFirst(why))); };
  auto hp = SplitHostPort(addr);
  if (!hp) return fail(hp.error().Message());
  std::string host = hp->host.empty() ? "0.0.0.0" : hp->host;
  beast::error_code ec;
  tcp::resolver resolver(state_->ioc);
  auto results = resolver.resolve(host, hp->port, tcp::resolver::passive | tcp::resolver::numeric_service, ec);
  if (ec || results.empty()) return fail(ec ? ec.message() : "no address");
  tcp::endpoint ep = results.begin()->endpoint();
  auto& acc = state_->acceptor;
  acc.open(ep.protocol(), ec);
  if (ec) return fail("socket: " + ec.message());
  acc.set_option(asio::socket_base::reuse_address(true), ec);
  acc.bind(ep, ec);
  if (ec) {
    acc.close();
    return fail("bind: " + ec.message());
  }
  acc.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    acc.close();
    return fail("listen: " + ec.message());
  }
  return {};
}

int HttpServer::Port() const {
  beast::error_code ec;
  auto ep = state_->acceptor.local_endpoint(ec);
  return ec ? 0 : ep.port();
}

Result<void> HttpServer::Start() {
  state_->work.emplace(asio::make_work_guard(state_->ioc));
  state_->DoAccept();
  int n = std::max(1, state_->opts.threads);
  for (int i = 0; i < n; ++i) {
    try {
      state_->threads.emplace_back([st = state_] {
        for (;;) {
          try {
            st->ioc.run();
            return;
          } catch (const std::exception& e) {
            st->logger.Error("http handler failed", {{"error", text::LowerFirst(e.what())}});
          }
        }
      });
    } catch (const std::system_error& e) {
      if (i > 0) break;  // fewer network threads still serve
      return Fail(Errorf("start network thread: {}", text::LowerFirst(e.what())));
    }
  }
  return {};
}

Result<void> HttpServer::Shutdown(Duration timeout) {
  State& st = *state_;
  if (!st.StopAccepting()) return {};
  bool drained;
  {
    std::unique_lock lock(st.mu);
    drained = st.cv.wait_for(lock, timeout, [&] { return st.active == 0; });
  }
  if (!drained) st.cancel_all();  // runs still going stop with their contexts
  {
    // Their answers are posted before the network loop stops. A run that
    // ignores its cancellation is not waited for without end.
    std::unique_lock lock(st.mu);
    st.cv.wait_for(lock, st.opts.cancel_grace, [&] { return st.finished_tasks.size() == st.run_tasks.size(); });
  }
  st.StopNetwork();
  if (size_t abandoned = st.ReapTasks(); abandoned > 0) {
    st.logger.Warn("chats still running after shutdown were left behind", {{"count", abandoned}});
  }
  if (!drained) return Fail(ErrDeadlineExceeded());
  return {};
}

// Stops accepting, answers the waiting requests with 503 and closes idle
// connections. False when shutdown has already run.
bool HttpServer::State::StopAccepting() {
  std::vector<std::shared_ptr<Conn>> open;
  std::deque<std::shared_ptr<Job>> queued;
  {
    std::lock_guard lock(mu);
    if (shut_down) return false;
    closing = true;
    open = OpenConnsLocked();
    queued.swap(queue);
  }
  auto close_acceptor = [weak = weak_from_this()] {
    beast::error_code ec;
    if (auto s = weak.lock()) {
      s->acceptor.close(ec);
      s->accept_timer.cancel();
    }
  };
  if (threads.empty()) {
    close_acceptor();  // never started: no network thread owns it
  } else {
    asio::post(accept_strand, close_acceptor);
  }
  for (auto& job : queued) job->conn->Deliver(routes.refuse(job->req, 503, "server shutting down"), false, job->head);
  for (auto& c : open) c->CloseIfIdle();
  return true;
}

// Ends the network threads; clients of runs left behind are not kept waiting
// for the process to end.
void HttpServer::State::StopNetwork() {
  work.reset();
  ioc.stop();
  for (auto& t : threads) {
    if (t.joinable()) t.join();
  }
  threads.clear();
  std::vector<std::shared_ptr<Conn>> open;
  {
    std::lock_guard lock(mu);
    open = OpenConnsLocked();
  }
  for (auto& c : open) c->CloseNow();
}

// Joins the run tasks that have ended and leaves the others behind (they hold
// the server state alive; the process is about to end). Returns how many were left.
size_t HttpServer::State::ReapTasks() {
  std::vector<std::thread> tasks;
  std::vector<std::thread::id> finished;
  {
    std::lock_guard lock(mu);
    tasks.swap(run_tasks);
    finished.swap(finished_tasks);
    shut_down = true;
  }
  size_t abandoned = 0;
  for (auto& t : tasks) {
    if (std::find(finished.begin(), finished.end(), t.get_id()) != finished.end()) {
      t.join();
    } else {
      t.detach();
      ++abandoned;
    }
  }
  return abandoned;
}

std::vector<std::shared_ptr<Conn>> HttpServer::State::OpenConnsLocked() const {
  std::vector<std::shared_ptr<Conn>> out;
  for (const auto& [ptr, weak] : conns) {
    if (auto c = weak.lock()) out.push_back(std::move(c));
  }
  return out;
}

bool IsLoopbackAddr(const std::string& addr) {
  auto hp = SplitHostPort(addr);
  if (!hp) return false;
  const std::string host = text::ToLower(hp->host);
  if (host == "localhost" || host == "::1") return true;
  beast::error_code ec;
  auto ip = asio::ip::make_address(host, ec);
  return !ec && ip.is_loopback();
}

}  // namespace navri::service
