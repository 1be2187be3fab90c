/*
 * Wraps the SQLite C interface. Db owns the connection, keeps each prepared Stmt keyed by its SQL
 * pointer, and turns failures into Error values through LastError. LastError reports the context's
 * error once that context is done. Busy waits and long statements can only end early after
 * SetContext: OnBusy sleeps in steps until busy_timeout or the context ends, and OnProgress
 * interrupts the running statement once the context is done.
 */
#include "store/sqlite_db.h"

#include <thread>

#include "base/text.h"

namespace navri::store::sqlite {

Stmt& Stmt::Bind(int i, std::string_view v) {
  // SQLITE_TRANSIENT makes SQLite copy the bytes, so v need not outlive the call.
  sqlite3_bind_text64(s_, i, v.data(), v.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  return *this;
}

Stmt& Stmt::Bind(int i, int64_t v) {
  sqlite3_bind_int64(s_, i, v);
  return *this;
}

Result<bool> Stmt::Step() {
  int rc = sqlite3_step(s_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return Fail(db_->LastError("sqlite"));
}

Result<void> Stmt::Run() {
  for (;;) {
    auto row = Step();
    if (!row) return Fail(row.error());
    if (!*row) return {};
  }
}

std::string_view Stmt::Text(int col) const {
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(s_, col));
  // A NULL column gives an empty view. The view points into SQLite's memory and is only valid
  // until the next Step, Reset or finalize.
  if (p == nullptr) return {};
  return {p, static_cast<size_t>(sqlite3_column_bytes(s_, col))};
}

void Stmt::Reset() {
  sqlite3_reset(s_);
  sqlite3_clear_bindings(s_);
}

Result<std::unique_ptr<Db>> Db::Open(const std::string& path, bool read_only) {
  sqlite3* raw = nullptr;
  int flags = (read_only ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE) | SQLITE_OPEN_NOMUTEX;
  int rc = sqlite3_open_v2(path.c_str(), &raw, flags, nullptr);
  if (rc != SQLITE_OK) {
    // raw can be non-null even when opening fails; its message is more specific, and it must still
    // be closed.
    std::string why = raw != nullptr ? sqlite3_errmsg(raw) : sqlite3_errstr(rc);
    sqlite3_close(raw);
    return Fail(Errorf("sqlite: {}", text::LowerFirst(why)));
  }
  std::unique_ptr<Db> db(new Db(raw));
  sqlite3_extended_result_codes(raw, 1);
  sqlite3_busy_handler(raw, &Db::OnBusy, db.get());
  // Every 1000 virtual-machine instructions; a nonzero return interrupts the statement.
  sqlite3_progress_handler(raw, 1000, &Db::OnProgress, db.get());
  return db;
}

Db::~Db() {
  // Statements are finalized first, since closing fails while any remain.
  stmts_.clear();
  sqlite3_close(db_);
}

Result<void> Db::Exec(const char* sql) {
  char* msg = nullptr;
  int rc = sqlite3_exec(db_, sql, nullptr, nullptr, &msg);
  sqlite3_free(msg);
  if (rc != SQLITE_OK) return Fail(LastError("sqlite"));
  return {};
}

Result<Stmt*> Db::Prepare(const char* sql) {
  // The key is the pointer, not the text: equal SQL at two addresses is prepared twice.
  auto it = stmts_.find(sql);
  if (it != stmts_.end()) {
    it->second->Reset();
    return it->second.get();
  }
  sqlite3_stmt* s = nullptr;
  if (sqlite3_prepare_v3(db_, sql, -1, SQLITE_PREPARE_PERSISTENT, &s, nullptr) != SQLITE_OK) {
    return Fail(LastError("sqlite prepare"));
  }
  auto [pos, _] = stmts_.emplace(sql, std::make_unique<Stmt>(this, s));
  return pos->second.get();
}

void Db::SetContext(const Context* ctx, Duration busy_timeout) {
  ctx_ = ctx;
  busy_timeout_ = busy_timeout;
}

Error Db::LastError(std::string_view what) const {
  if (ctx_ != nullptr && ctx_->Done()) return ctx_->Err().Wrap(what);
  return Errorf("{}: {}", what, text::LowerFirst(sqlite3_errmsg(db_)));
}

// Another process holds the write lock: wait in short steps, giving up at
// the time limit or when the caller's context ends.
int Db::OnBusy(void* self, int count) {
  auto* db = static_cast<Db*>(self);
  // count is 0 on a wait's first call, which starts the clock.
  if (count == 0) db->busy_since_ = Clock::now();
  // Without a context, the wait gives up at once.
  if (db->ctx_ == nullptr || Clock::now() - db->busy_since_ >= db->busy_timeout_) return 0;
  // For example, with a 10 s limit the first ten retries sleep 1 ms each, and later retries 5 ms.
  auto step = std::chrono::milliseconds(count < 10 ? 1 : 5);
  return db->ctx_->WaitFor(step) ? 0 : 1;
}

int Db::OnProgress(void* self) {
  auto* db = static_cast<Db*>(self);
  return db->ctx_ != nullptr && db->ctx_->Done() ? 1 : 0;
}

}  // namespace navri::store::sqlite
