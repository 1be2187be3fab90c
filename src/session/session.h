#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>

#include "base/context.h"
#include "base/error.h"
#include "memory/memory.h"

// The conversations of the HTTP service, one per session identifier.
namespace navri::session {

using MemoryFactory = std::function<std::shared_ptr<memory::Memory>()>;

// One conversation. Its memory is not safe for concurrent use, so runs on
// one session take turns: a second request waits for the first.
class Session {
 public:
  explicit Session(std::shared_ptr<memory::Memory> mem) : memory_(std::move(mem)) {}

  memory::Memory& Memory() { return *memory_; }

  // Holds the session for one run; released when destroyed.
  class Turn {
   public:
    Turn() = default;
    Turn(Turn&& o) noexcept : s_(std::exchange(o.s_, nullptr)) {}
    Turn& operator=(Turn&&) = delete;
    ~Turn();

   private:
    friend class Session;
    explicit Turn(Session* s) : s_(s) {}
    Session* s_ = nullptr;
  };
  // Waits until no other run holds the session; fails when ctx ends first.
  Result<Turn> Acquire(const Context& ctx);

 private:
  std::shared_ptr<memory::Memory> memory_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool busy_ = false;
};

// 16 random bytes as 32 lower-case hexadecimal digits.
Result<std::string> GenerateID();

class Store {
 public:
  explicit Store(MemoryFactory factory) : factory_(std::move(factory)) {}

  // The session under id, created with a fresh memory when new; an empty id
  // gets a new random identifier. Returns the identifier actually used.
  Result<std::pair<std::string, std::shared_ptr<Session>>> GetOrCreate(const std::string& id);
  size_t Size() const;

 private:
  MemoryFactory factory_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, std::shared_ptr<Session>> sessions_;
};

}  // namespace navri::session
