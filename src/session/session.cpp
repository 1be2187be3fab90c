#include "session/session.h"

#include "base/random.h"

namespace navri::session {

Session::Turn::~Turn() {
  if (s_ == nullptr) return;
  {
    std::lock_guard lock(s_->mu_);
    s_->busy_ = false;
  }
  s_->cv_.notify_one();
}

Result<Session::Turn> Session::Acquire(const Context& ctx) {
  auto reg = ctx.OnDone([this] {
    { std::lock_guard lock(mu_); }
    cv_.notify_all();
  });
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return !busy_ || ctx.Done(); });
  if (busy_) return Fail(ctx.Err().Wrap("wait for the session's previous request"));
  busy_ = true;
  return Turn(this);
}

Result<std::string> GenerateID() { return random::Hex(16); }

Result<std::pair<std::string, std::shared_ptr<Session>>> Store::GetOrCreate(const std::string& requested) {
  std::lock_guard lock(mu_);
  std::string id = requested;
  if (id.empty()) {
    auto fresh = generateID();
    if (!fresh) return Fail(fresh.error().Wrap("generate session id"));
    id = std::move(*fresh);
  }
  auto& slot = sessions_[id];
  if (!slot) slot = std::make_shared<Session>(factory_());
  return std::pair{id, slot};
}

size_t Store::Size() const {
  std::lock_guard lock(mu_);
  return sessions_.size();
}

}  // namespace navri::session
