#include "store/pq.h"

#include <poll.h>

#include <cerrno>
#include <charconv>
#include <vector>

#include "base/text.h"
#include "store/store.h"

namespace navri::store::pq {

namespace {

// libpq's messages span lines ("...failed: Connection refused\n\tIs the
// server running..."); the first line says it.
std::string FirstLine(const char* msg) {
  std::string_view s = msg != nullptr ? msg : "";
  s = text::TrimSpace(s);
  if (size_t nl = s.find('\n'); nl != std::string_view::npos) s = text::TrimSpace(s.substr(0, nl));
  if (s.starts_with("ERROR:") || s.starts_with("FATAL:")) s = text::TrimSpace(s.substr(6));
  if (s.empty()) return "unknown error";
  return text::LowerFirst(std::string(s));
}

// Connection failures and a server going down: worth trying again later.
bool IsUnavailableState(std::string_view sqlstate) {
  return sqlstate.starts_with("08") || sqlstate == "57P01" || sqlstate == "57P02" || sqlstate == "57P03";
}

void IgnoreNotice(void*, const char*) {}

}  // namespace

std::string_view Rows::Text(int row, int col) const {
  const char* v = api_->getvalue(r_, row, col);
  return {v, static_cast<size_t>(api_->getlength(r_, row, col))};
}

int64_t Rows::Int(int row, int col) const {
  std::string_view s = Text(row, col);
  int64_t v = 0;
  std::from_chars(s.data(), s.data() + s.size(), v);
  return v;
}

int64_t Rows::Affected() const {
  const char* n = api_->cmdTuples(r_);
  int64_t v = 0;
  if (n != nullptr) std::from_chars(n, n + std::char_traits<char>::length(n), v);
  return v;
}

Result<std::unique_ptr<Conn>> Conn::Connect(const Context& ctx, const std::string& url, Duration timeout) {
  auto api = Get();
  if (!api) return Fail(api.error());
  const Api& pq = **api;
  PGconn* raw = pq.connectStart(url.c_str());
  if (raw == nullptr) return Fail(Unavailable(Error("connect: out of memory")));
  std::unique_ptr<Conn> conn(new Conn(*api, raw));
  if (pq.status(raw) == CONNECTION_BAD) return Fail(conn->Lost("connect"));
  pq.setNoticeProcessor(raw, &IgnoreNotice, nullptr);
  auto deadline = Clock::now() + timeout;
  for (;;) {
    PostgresPollingStatusType st = pq.connectPoll(raw);
    if (st == PGRES_POLLING_OK) break;
    if (st == PGRES_POLLING_FAILED) return Fail(conn->Lost("connect"));
    if (auto r = conn->Wait(ctx, st == PGRES_POLLING_WRITING, deadline); !r) {
      return Fail(r.error().Wrap("connect"));
    }
  }
  if (pq.setnonblocking(raw, 1) != 0) return Fail(conn->Lost("connect"));
  return conn;
}

Conn::~Conn() { Close(); }

void Conn::Close() {
  if (c_ != nullptr) api_->finish(c_);
  c_ = nullptr;
}

Error Conn::Lost(std::string_view what) {
  Error e = Errorf("{}: {}", what, FirstLine(c_ != nullptr ? api_->errorMessage(c_) : "connection closed"));
  Close();
  return Unavailable(e);
}

// Waits until the socket is ready, the deadline passes or ctx ends; in the
// last two cases the connection is closed.
Result<void> Conn::Wait(const Context& ctx, bool for_write, std::optional<Clock::time_point> deadline) {
  pollfd fds[2] = {{api_->socket(c_), static_cast<short>(for_write ? POLLOUT : POLLIN), 0}, {ctx.Fd(), POLLIN, 0}};
  for (;;) {
    int wait_ms = -1;
    if (deadline) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now()).count();
      wait_ms = static_cast<int>(std::max<int64_t>(left, 0));
    }
    int n = ::poll(fds, 2, wait_ms);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(Lost("poll"));
    if (ctx.Done()) {
      Close();
      return Fail(ctx.Err());
    }
    if (n == 0) {
      Close();
      return Fail(Unavailable(Error("timed out")));
    }
    return {};
  }
}

Result<void> Conn::Send(const Context& ctx, const char* sql, std::initializer_list<std::string_view> params) {
  std::vector<std::string> owned(params.begin(), params.end());  // libpq wants terminated strings
  std::vector<const char*> values;
  std::vector<int> lengths;
  for (const auto& p : owned) {
    values.push_back(p.c_str());
    lengths.push_back(static_cast<int>(p.size()));
  }
  // Without parameters the simple protocol runs several statements at once.
  int sent = values.empty() ? api_->sendQuery(c_, sql)
                            : api_->sendQueryParams(c_, sql, static_cast<int>(values.size()), nullptr, values.data(),
                                                lengths.data(), nullptr, 0);
  if (sent == 0) return Fail(Lost("send"));
  for (;;) {
    int rc = api_->flush(c_);
    if (rc == 0) return {};
    if (rc < 0) return Fail(Lost("send"));
    if (auto r = Wait(ctx, true, std::nullopt); !r) return r;
    if (api_->consumeInput(c_) == 0) return Fail(Lost("send"));
  }
}

// Collects every result of the statement; the first error wins.
Result<Rows> Conn::Receive(const Context& ctx) {
  std::optional<Rows> last;
  std::optional<Error> failure;
  for (;;) {
    while (api_->isBusy(c_) != 0) {
      if (auto r = Wait(ctx, false, std::nullopt); !r) return Fail(r.error());
      if (api_->consumeInput(c_) == 0) return Fail(Lost("receive"));
    }
    PGresult* r = api_->getResult(c_);
    if (r == nullptr) break;
    ExecStatusType st = api_->resultStatus(r);
    if (st == PGRES_COMMAND_OK || st == PGRES_TUPLES_OK) {
      last.emplace(api_, r);
      continue;
    }
    if (!failure) {
      const char* state = api_->resultErrorField(r, PG_DIAG_SQLSTATE);
      const char* primary = api_->resultErrorField(r, PG_DIAG_MESSAGE_PRIMARY);
      Error e(FirstLine(primary != nullptr ? primary : api_->resultErrorMessage(r)));
      failure = IsUnavailableState(state != nullptr ? state : "") ? Unavailable(e) : e;
    }
    api_->clear(r);
  }
  if (Broken()) return Fail(failure ? Unavailable(*failure) : Lost("receive"));
  if (failure) return Fail(*failure);
  if (!last) return Fail(Error("no result"));
  return std::move(*last);
}

Result<Rows> Conn::Exec(const Context& ctx, const char* sql, std::initializer_list<std::string_view> params) {
  if (c_ == nullptr) return Fail(Unavailable(Error("connection closed")));
  if (auto r = Send(ctx, sql, params); !r) return Fail(r.error());
  return Receive(ctx);
}

bool Conn::ClosedWhileIdle() {
  if (Broken()) return true;
  pollfd fd{api_->socket(c_), POLLIN, 0};
  // Nothing is expected on an idle connection but the server's goodbye
  // (whose end of file may come only later): anything that arrived ends
  // it, a needless reconnect at worst.
  return ::poll(&fd, 1, 0) != 0;
}

}  // namespace navri::store::pq
