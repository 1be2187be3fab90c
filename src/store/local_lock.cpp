#include "store/local_lock.h"

namespace navri::store {

class LocalLocks::Held : public SessionLock {
 public:
  Held(std::shared_ptr<LocalLocks> owner, std::string id) : owner_(std::move(owner)), id_(std::move(id)) {}
  ~Held() override { owner_->Release(id_); }

 private:
  std::shared_ptr<LocalLocks> owner_;
  std::string id_;
};

Result<std::unique_ptr<SessionLock>> LocalLocks::Acquire(const Context& ctx, std::string_view id, bool wait) {
  // Registered before taking the mutex: the callback runs at once when ctx is
  // already done, and it takes the mutex itself.
  auto wake = ctx.OnDone([this] {
    std::lock_guard lock(mu_);
    changed_.notify_all();
  });
  std::unique_lock lock(mu_);
  if (!wait && held_.contains(id)) return std::unique_ptr<SessionLock>();
  changed_.wait(lock, [&] { return ctx.Done() || !held_.contains(id); });
  if (ctx.Done()) return Fail(ctx.Err().Wrap("lock session"));
  held_.emplace(id);
  return std::make_unique<Held>(shared_from_this(), std::string(id));
}

void LocalLocks::Release(const std::string& id) {
  std::lock_guard lock(mu_);
  held_.erase(id);
  changed_.notify_all();
}

}  // namespace navri::store
