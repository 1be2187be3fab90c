#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include "base/context.h"
#include "store/store.h"

namespace navri::store {

// Session locks within one process, for backends that have no shared lock.
class LocalLocks : public std::enable_shared_from_this<LocalLocks> {
 public:
  // Waits for the session to be free; without wait, a null lock when it is held.
  Result<std::unique_ptr<SessionLock>> Acquire(const Context& ctx, std::string_view id, bool wait = true);

 private:
  void Release(const std::string& id);
  class Held;

  std::mutex mu_;  // guards held_
  std::condition_variable changed_;
  std::set<std::string, std::less<>> held_;
};

}  // namespace navri::store
