#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/context.h"
#include "base/error.h"

// A thin layer over the SQLite C interface: errors as values, statements
// prepared once, and waits that end with the caller's context.
namespace navri::store::sqlite {

class Db;

class Stmt {
 public:
  Stmt(Db* db, sqlite3_stmt* s) : db_(db), s_(s) {}
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;
  ~Stmt() { sqlite3_finalize(s_); }

  // Parameters count from 1.
  Stmt& Bind(int i, std::string_view v);
  Stmt& Bind(int i, int64_t v);
  // True while there is a row to read.
  Result<bool> Step();
  // Runs to the end, ignoring rows.
  Result<void> Run();
  std::string_view Text(int col) const;
  int64_t Int(int col) const { return sqlite3_column_int64(s_, col); }
  void Reset();

 private:
  Db* db_;
  sqlite3_stmt* s_;
};

class Db {
 public:
  // Opens (creating it when missing) the database file; read_only opens an
  // existing file without ever writing to it.
  static Result<std::unique_ptr<Db>> Open(const std::string& path, bool read_only = false);
  Db(const Db&) = delete;
  Db& operator=(const Db&) = delete;
  ~Db();

  // Statements separated by semicolons, without parameters or rows.
  Result<void> Exec(const char* sql);
  // The statement for sql, prepared on first use and reset for this one.
  // sql must outlive the database (a literal).
  Result<Stmt*> Prepare(const char* sql);
  int64_t Changes() const { return sqlite3_changes64(db_); }

  // Until ResetContext, a busy database is waited for up to busy_timeout
  // and long statements end early when ctx ends.
  void SetContext(const Context* ctx, Duration busy_timeout);
  void ResetContext() { ctx_ = nullptr; }

  // The database's last error, prefixed.
  Error LastError(std::string_view what) const;

 private:
  explicit Db(sqlite3* db) : db_(db) {}
  static int OnBusy(void* self, int count);
  static int OnProgress(void* self);

  sqlite3* db_;
  std::unordered_map<const char*, std::unique_ptr<Stmt>> stmts_;
  const Context* ctx_ = nullptr;
  Duration busy_timeout_{0};
  Clock::time_point busy_since_{};
};

}  // namespace navri::store::sqlite
