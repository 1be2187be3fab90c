/*
 * Runs on one conversation take turns through a busy flag guarded by a mutex. Acquire waits for
 * the flag to clear, sets it, and returns a Turn whose destructor clears it and wakes the next
 * waiter. With a database, Acquire also takes the store's lock for the session id, keeps it inside
 * the Turn, and reloads the conversation into the memory. Store keeps one Session per id and
 * builds a new memory from its factory the first time an id is seen.
 */
#include "session/session.h"

#include "base/random.h"
#include "memory/history/store.h"

namespace navri::session {

Session::Session(std::shared_ptr<memory::Memory> mem, std::string id, std::shared_ptr<store::Store> db,
                 std::string model, std::string project)
    : memory_(std::move(mem)),
      id_(std::move(id)),
      db_(std::move(db)),
      model_(std::move(model)),
      project_(std::move(project)) {}

Session::Turn::~Turn() {
  // A moved-from or default Turn has no session and releases nothing.
  if (s_ == nullptr) return;
  // The store's lock goes first, so a local waiter woken below does not then block on a lock this
  // turn still holds.
  held_.reset();
  {
    std::lock_guard lock(s_->mu_);
    s_->busy_ = false;
  }
  s_->cv_.notify_one();
}

Result<Session::Turn> Session::Acquire(const Context& ctx) {
  // The empty critical section orders the wake-up after any waiter that has checked ctx.Done() but
  // not yet slept, so that waiter does not miss it.
  auto reg = ctx.OnDone([this] {
    { std::lock_guard lock(mu_); }
    cv_.notify_all();
  });
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return !busy_ || ctx.Done(); });
  // If busy_ is still set, the wait ended because ctx did.
  if (busy_) return Fail(ctx.Err().Wrap("wait for the session's previous request"));
  busy_ = true;
  lock.unlock();
  // From here the Turn owns busy_, so every failure return below destroys it and frees the session
  // again.
  Turn turn(this);
  if (!db_) return turn;
  auto held = db_->Lock(ctx, id_);
  if (!held) return Fail(held.error());
  turn.held_ = std::move(*held);
  // Loading happens while the lock is held, so no other holder of that lock can change the
  // conversation in between.
  if (auto r = Load(ctx); !r) return Fail(r.error());
  return turn;
}

// Each turn starts from the saved conversation: another process may have
// continued it since this one last did.
Result<void> Session::Load(const Context& ctx) {
  // Any other kind of memory is left as it is, and the turn goes ahead without loading.
  auto* mem = dynamic_cast<memory::history::Store*>(memory_.get());
  if (mem == nullptr) return {};
  // Cleared on each turn so that SaveError reports only failures since this Acquire; the callback
  // keeps the first one.
  save_error_.reset();
  mem->OnSaveError([this](const Error& e) {
    if (!save_error_) save_error_ = e;
  });
  auto c = db_->Load(ctx, id_);
  // Not found is not an error: Exists records it, and the branches below handle it.
  if (!c && c.error().As<store::NotFoundError>() == nullptr) return Fail(c.error());
  memory::history::SaveTarget target{.DB = db_, .ID = id_, .Model = model_, .Project = project_,
                                     .Origin = std::string(store::kOriginAPI), .Exists = bool(c)};
  if (c) {
    mem->Restore(*c);
  } else if (!mem->OriginalMessages().empty()) {
    mem->StopSaving();
    mem->SetMessages({});  // deleted meanwhile: starts afresh under the same id
  }
  mem->SaveTo(std::move(target));
  return {};
}

std::optional<Error> Session::SaveError() { return std::exchange(save_error_, std::nullopt); }

Result<std::string> GenerateID() { return random::Hex(16); }

Result<std::pair<std::string, std::shared_ptr<Session>>> Store::GetOrCreate(const std::string& requested) {
  std::lock_guard lock(mu_);
  std::string id = requested;
  if (id.empty()) {
    auto fresh = GenerateID();
    if (!fresh) return Fail(fresh.error().Wrap("generate session id"));
    id = std::move(*fresh);
  }
  // operator[] inserts an empty slot for a new id, and it is filled under the same lock, so
  // concurrent callers with one id share one Session.
  auto& slot = sessions_[id];
  if (!slot) slot = std::make_shared<Session>(factory_(), id, db_, model_, project_);
  return std::pair{id, slot};
}

void Store::Drop(const std::string& id) {
  std::lock_guard lock(mu_);
  sessions_.erase(id);
}

size_t Store::Size() const {
  std::lock_guard lock(mu_);
  return sessions_.size();
}

}  // namespace navri::session
