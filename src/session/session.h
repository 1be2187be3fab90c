#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

#include "base/context.h"
#include "base/error.h"
#include "memory/memory.h"
#include "store/store.h"

// The conversations of the HTTP service, one per session identifier.
namespace navri::session {

using MemoryFactory = std::function<std::shared_ptr<memory::Memory>()>;

// One conversation. Its memory is not safe for concurrent use, so runs on
// one session take turns: a second request waits for the first.
//
// With a database, the conversation lives there: a turn holds the store's
// lock on it (across processes where the store is shared) and starts from
// what the database holds, so another process's turns are seen.
class Session {
 public:
  explicit Session(std::shared_ptr<memory::Memory> mem) : memory_(std::move(mem)) {}
  Session(std::shared_ptr<memory::Memory> mem, std::string id, std::shared_ptr<store::Store> db, std::string model,
          std::string project);

  memory::Memory& Memory() { return *memory_; }

  // Holds the session for one run; released when destroyed.
  class Turn {
   public:
    Turn() = default;
    Turn(Turn&& o) noexcept : s_(std::exchange(o.s_, nullptr)), held_(std::move(o.held_)) {}
    Turn& operator=(Turn&&) = delete;
    ~Turn();

   private:
    friend class Session;
    explicit Turn(Session* s) : s_(s) {}
    Session* s_ = nullptr;
    std::unique_ptr<store::SessionLock> held_;
  };
  // Waits until no other run holds the session; fails when ctx ends first.
  // With a database, also takes its lock and loads the conversation; a
  // database that cannot be reached fails with store::UnavailableError.
  Result<Turn> Acquire(const Context& ctx);
  // The first save that failed since Acquire, if any.
  std::optional<Error> SaveError();

 private:
  Result<void> Load(const Context& ctx);

  std::shared_ptr<memory::Memory> memory_;
  std::string id_;
  std::shared_ptr<store::Store> db_;
  std::string model_;
  std::string project_;
  std::optional<Error> save_error_;  // written and read by the run holding the turn
  std::mutex mu_;
  std::condition_variable cv_;
  bool busy_ = false;
};

// 16 random bytes as 32 lower-case hexadecimal digits.
Result<std::string> GenerateID();

class Store {
 public:
  explicit Store(MemoryFactory factory) : factory_(std::move(factory)) {}
  // Sessions saved in db (null: kept in memory only), new ones recorded with
  // model and project.
  Store(MemoryFactory factory, std::shared_ptr<store::Store> db, std::string model, std::string project)
      : factory_(std::move(factory)), db_(std::move(db)), model_(std::move(model)), project_(std::move(project)) {}
  const std::shared_ptr<store::Store>& DB() const { return db_; }
  // Forgets the session held under id (it was deleted from the database).
  void Drop(const std::string& id);

  // The session under id, created with a fresh memory when new; an empty id
  // gets a new random identifier. Returns the identifier actually used.
  Result<std::pair<std::string, std::shared_ptr<Session>>> GetOrCreate(const std::string& id);
  size_t Size() const;

 private:
  MemoryFactory factory_;
  std::shared_ptr<store::Store> db_;
  std::string model_;
  std::string project_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, std::shared_ptr<Session>> sessions_;
};

}  // namespace navri::session
