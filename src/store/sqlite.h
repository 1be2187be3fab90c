#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "store/store.h"

namespace navri::store {

struct SQLiteOptions {
  std::string path;
  // How long a write waits while another process writes.
  Duration busy_timeout = std::chrono::seconds(10);
  // Called inside each write transaction just before it commits (tests stop
  // a writer there to kill it mid-transaction).
  std::function<void()> before_commit;
  // Told what opening changed on its own (a file others could read made private).
  std::function<void(const std::string&)> warn;
};

// One database file in WAL mode, shared safely by several processes; session
// locks hold across them (through <path>-locks).
Result<std::unique_ptr<Store>> OpenSQLite(const Context& ctx, const SQLiteOptions& opts);

}  // namespace navri::store
