#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "store/store.h"

namespace navri::store {

struct PostgresOptions {
  std::string url;  // postgres://user:password@host:port/database?...
  Duration connect_timeout = std::chrono::seconds(10);
  size_t max_idle = 4;  // connections kept open between operations
};

// Conversations in a PostgreSQL database, shared by any number of processes.
// Session locks are advisory locks of the server, so they hold across all of
// them. A server that goes away gives UnavailableError; the next call
// connects again.
Result<std::unique_ptr<Store>> OpenPostgres(const Context& ctx, const PostgresOptions& opts);

}  // namespace navri::store
