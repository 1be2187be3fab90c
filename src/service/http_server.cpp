#include "service/http_server.h"

#include <sys/socket.h>

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "base/text.h"

namespace navri::service {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using tcp = asio::ip::tcp;

namespace {

class Conn;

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

}  // namespace

struct HttpServer::State : std::enable_shared_from_this<HttpServer::State> {
  Handler handler;
  IsLong is_long;
  log::Logger logger;
  Options opts;

  asio::io_context ioc;
  tcp::acceptor acceptor{ioc};
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::vector<std::thread> threads;

  std::mutex mu;
  std::condition_variable cv;
  int active = 0;  // requests read and not yet answered
  // Tasks of long requests, joined rather than detached: a run may use what
  // the server's owner frees once Shutdown returns.
  std::vector<std::thread> run_tasks;
  std::vector<std::thread::id> finished_tasks;  // a subset of run_tasks, whose handlers have returned
  bool closing = false;
  std::map<const Conn*, std::weak_ptr<Conn>> conns;

  Context base = Context::Background();
  CancelFunc cancel_all;

  void DoAccept();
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

class Conn : public std::enable_shared_from_this<Conn> {
 public:
  Conn(tcp::socket socket, std::shared_ptr<HttpServer::State> st) : stream_(std::move(socket)), st_(st) {}

  ~Conn() {
    if (auto st = st_.lock()) {
      std::lock_guard lock(st->mu);
      st->conns.erase(this);
    }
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
    DoRead();
  }

  // Runs on the connection's strand: closes it when it is only waiting for a request.
  void CloseIfIdle() {
    asio::post(stream_.get_executor(), [self = shared_from_this()] {
      if (self->idle_) self->Close();
    });
  }

 private:
  void DoRead() {
    auto st = st_.lock();
    if (!st || st->Closing()) {
      Close();
      return;
    }
    parser_.emplace();
    parser_->body_limit(st->opts.max_body);
    parser_->header_limit(64 * 1024);
    idle_ = true;
    bhttp::async_read(stream_, buffer_, *parser_, beast::bind_front_handler(&Conn::OnRead, shared_from_this()));
  }

  void OnRead(beast::error_code ec, size_t) {
    idle_ = false;
    auto st = st_.lock();
    if (!st) return;
    if (ec == bhttp::error::body_limit) {
      st->Begin();
      Respond(handler::writeJSON(413, Json{{"error", "request body too large"}}), false, false);
      return;
    }
    if (ec) {
      Close();
      return;
    }
    st->Begin();
    auto& msg = parser_->get();
    handler::Request req;
    req.Method = std::string(msg.method_string().data(), msg.method_string().size());
    req.Target = std::string(msg.target().data(), msg.target().size());
    for (const auto& field : msg) {
      http::SetHeader(req.Headers, std::string(field.name_string()), std::string(field.value()));
    }
    req.Body = std::move(msg.body());
    bool keep = msg.keep_alive();
    bool head = msg.method() == bhttp::verb::head;
    parser_.reset();

    if (!st->is_long(req)) {
      Respond(st->handler(st->base, req), keep, head);
      return;
    }
    std::vector<std::thread> reaped;
    if (!StartRun(*st, std::move(req), keep, head, reaped)) {
      Respond(handler::writeJSON(503, Json{{"error", "server shutting down"}}), false, head);
      return;
    }
    Watch();
    for (auto& t : reaped) t.join();
  }

  // The run blocks for as long as the agent works: it gets a task of its own.
  // False once shutdown has begun, since a run started then would hold it up.
  bool StartRun(HttpServer::State& st, handler::Request req, bool keep, bool head, std::vector<std::thread>& reaped) {
    std::lock_guard lock(st.mu);
    if (st.closing) return false;
    reaped = st.TakeFinishedLocked();
    auto [ctx, cancel] = WithCancel(st.base);
    run_cancel_ = cancel;
    st.run_tasks.emplace_back([self = shared_from_this(), st = st.shared_from_this(), ctx = ctx, req = std::move(req),
                               keep, head]() mutable {
      handler::Response resp = st->handler(ctx, req);
      asio::post(self->stream_.get_executor(), [self, resp = std::move(resp), keep, head]() mutable {
        self->watching_ = false;
        beast::error_code ignored;
        self->stream_.socket().cancel(ignored);
        self->Respond(std::move(resp), keep, head);
      });
      self.reset();  // its destructor takes the lock below
      std::lock_guard lock(st->mu);
      st->finished_tasks.push_back(std::this_thread::get_id());
      st->cv.notify_all();
    });
    return true;
  }

  // While a run is in progress, a readable socket means the client hung up
  // (or sent its next request early); only a hang-up cancels the run.
  void Watch() {
    watching_ = true;
    stream_.socket().async_wait(tcp::socket::wait_read, [self = shared_from_this()](beast::error_code ec) {
      if (ec || !self->watching_) return;
      char c;
      ssize_t n = ::recv(self->stream_.socket().native_handle(), &c, 1, MSG_PEEK | MSG_DONTWAIT);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
        self->run_cancel_();
      } else if (n < 0) {
        self->Watch();
      }
    });
  }

  void Respond(handler::Response resp, bool keep, bool head) {
    auto st = st_.lock();
    auto res = std::make_shared<bhttp::response<bhttp::string_body>>();
    res->version(11);
    res->result(static_cast<unsigned>(resp.Status));
    for (const auto& [k, v] : resp.Headers) res->set(k, v);
    size_t length = resp.Body.size();
    res->body() = head ? std::string() : std::move(resp.Body);
    res->keep_alive(keep && st && !st->Closing());
    res->prepare_payload();
    if (head) res->content_length(length);
    bhttp::async_write(stream_, *res, [self = shared_from_this(), res](beast::error_code ec, size_t) {
      auto st = self->st_.lock();
      if (st) st->End();
      if (ec || !res->keep_alive() || !st || st->Closing()) {
        self->Close();
        return;
      }
      self->DoRead();
    });
  }

  void Close() {
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
    stream_.socket().close(ec);
  }

  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  std::optional<bhttp::request_parser<bhttp::string_body>> parser_;
  std::weak_ptr<HttpServer::State> st_;
  bool idle_ = false;
  bool watching_ = false;
  CancelFunc run_cancel_;
};

}  // namespace

// Handlers left queued in the io_context after it stops live as long as the
// State that owns it, so they hold it weakly: a strong hold would be a cycle.
void HttpServer::State::DoAccept() {
  acceptor.async_accept(asio::make_strand(ioc), [weak = weak_from_this()](beast::error_code ec, tcp::socket s) {
    auto self = weak.lock();
    if (!self) return;
    if (!ec) {
      std::make_shared<Conn>(std::move(s), self)->Start();
    } else if (ec == asio::error::operation_aborted || !self->acceptor.is_open()) {
      return;
    } else {
      self->logger.Warn("http accept failed", {{"error", ec.message()}});
    }
    if (self->acceptor.is_open()) self->DoAccept();
  });
}

HttpServer::HttpServer(Handler handler, IsLong is_long, log::Logger logger, Options opts)
    : state_(std::make_shared<State>()) {
  state_->handler = std::move(handler);
  state_->is_long = std::move(is_long);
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

void HttpServer::Start() {
  state_->work.emplace(asio::make_work_guard(state_->ioc));
  state_->DoAccept();
  int n = std::max(1, state_->opts.threads);
  for (int i = 0; i < n; ++i) state_->threads.emplace_back([st = state_] { st->ioc.run(); });
}

Result<void> HttpServer::Shutdown(Duration timeout) {
  State& st = *state_;
  std::vector<std::shared_ptr<Conn>> conns;
  {
    std::lock_guard lock(st.mu);
    st.closing = true;
    for (auto& [ptr, weak] : st.conns) {
      if (auto c = weak.lock()) conns.push_back(std::move(c));
    }
  }
  if (st.threads.empty()) {
    beast::error_code ec;
    st.acceptor.close(ec);  // never started: no network thread owns it
  } else {
    asio::post(st.ioc, [weak = std::weak_ptr<State>(state_)] {
      beast::error_code ec;
      if (auto s = weak.lock()) s->acceptor.close(ec);
    });
  }
  for (auto& c : conns) c->CloseIfIdle();
  conns.clear();

  bool drained;
  {
    std::unique_lock lock(st.mu);
    drained = st.cv.wait_for(lock, timeout, [&] { return st.active == 0; });
  }
  if (!drained) st.cancel_all();  // runs still going stop with their contexts
  {
    // Their answers are posted before the network loop stops.
    std::unique_lock lock(st.mu);
    st.cv.wait(lock, [&] { return st.finished_tasks.size() == st.run_tasks.size(); });
  }
  st.work.reset();
  st.ioc.stop();
  for (auto& t : st.threads) {
    if (t.joinable()) t.join();
  }
  st.threads.clear();
  std::vector<std::thread> tasks;
  {
    std::lock_guard lock(st.mu);
    tasks.swap(st.run_tasks);
    st.finished_tasks.clear();
  }
  for (auto& t : tasks) t.join();
  if (!drained) return Fail(ErrDeadlineExceeded());
  return {};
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
