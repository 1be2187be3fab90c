#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "base/context.h"
#include "base/error.h"
#include "store/pq_api.h"

// A thin layer over libpq: errors as values, and every wait (connecting,
// sending, waiting for a lock or a reply) on the socket together with the
// caller's context, so a cancelled run or a dead server never hangs a task.
namespace navri::store::pq {

class Rows {
 public:
  Rows(const Api* api, PGresult* r) : api_(api), r_(r) {}
  Rows(Rows&& o) noexcept : api_(o.api_), r_(std::exchange(o.r_, nullptr)) {}
  Rows& operator=(Rows&& o) noexcept {
    std::swap(api_, o.api_);
    std::swap(r_, o.r_);
    return *this;
  }
  ~Rows() {
    if (r_ != nullptr) api_->clear(r_);
  }
  int Count() const { return api_->ntuples(r_); }
  std::string_view Text(int row, int col) const;
  int64_t Int(int row, int col) const;
  // Rows changed by an INSERT, UPDATE or DELETE.
  int64_t Affected() const;

 private:
  const Api* api_;
  PGresult* r_;
};

class Conn {
 public:
  // Connects to url (a postgres:// URL or key=value text), giving up after
  // timeout or when ctx ends. Failures are UnavailableError.
  static Result<std::unique_ptr<Conn>> Connect(const Context& ctx, const std::string& url, Duration timeout);
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;
  ~Conn();

  // Runs one statement with text parameters (several, separated by
  // semicolons, when there are none). A lost connection gives an
  // UnavailableError and leaves the connection Broken; so does ctx ending,
  // since the server only lets go of a waiting statement when its
  // connection closes.
  Result<Rows> Exec(const Context& ctx, const char* sql, std::initializer_list<std::string_view> params = {});
  bool Broken() const { return c_ == nullptr || api_->status(c_) != CONNECTION_OK; }
  // True when the server closed the connection while it sat idle.
  bool ClosedWhileIdle();

 private:
  Conn(const Api* api, PGconn* c) : api_(api), c_(c) {}
  Result<void> Wait(const Context& ctx, bool for_write, std::optional<Clock::time_point> deadline);
  Result<void> Send(const Context& ctx, const char* sql, std::initializer_list<std::string_view> params);
  Result<Rows> Receive(const Context& ctx);
  Error Lost(std::string_view what);
  void Close();

  const Api* api_;
  PGconn* c_;
};

}  // namespace navri::store::pq
