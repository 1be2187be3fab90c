#include <cstdio>

#include "base/random.h"
#include "base/url.h"
#include "bootstrap/bootstrap.h"

namespace navri::bootstrap {

Result<std::shared_ptr<store::Store>> OpenSessionStore(const Context& ctx, const config::Config& settings) {
  auto loc = store::ParseLocation(settings.SessionStore, store::DefaultDatabasePath());
  if (!loc) return Fail(loc.error().Wrap("--session-store"));
  if (loc->kind == store::Location::Kind::kNone) return std::shared_ptr<store::Store>();
  auto opened = store::Open(ctx, *loc, [](const std::string& warning) {
    std::fprintf(stderr, "navri: %s\n", url::MaskSecrets(warning).c_str());
  });
  if (!opened) {
    return Fail(opened.error().Wrap(fmt::format(
        "open session store {} (start with --session-store none to run without saving conversations)",
        store::Describe(*loc))));
  }
  return std::shared_ptr<store::Store>(std::move(*opened));
}

namespace {

// The id of the conversation start asks for; "" when kLatest finds none.
Result<std::string> ChosenID(const Context& ctx, store::Store& db, const SessionStart& start) {
  switch (start.Which) {
    case SessionStart::Kind::kNew:
      return start.ID.empty() ? random::NewUUID() : start.ID;
    case SessionStart::Kind::kID:
      return store::ResolveID(ctx, db, start.ID);
    case SessionStart::Kind::kLatest:
      break;
  }
  auto page = db.List(ctx, store::ListOptions{.Project = start.Project, .Limit = 1});
  if (!page) return Fail(page.error());
  if (page->Sessions.empty()) return std::string();
  return page->Sessions.front().ID;
}

// The lock start asks for, taken before the conversation is read.
Result<void> HoldSession(const Context& ctx, store::Store& db, const SessionStart& start, const std::string& id) {
  if (start.Hold == nullptr) return {};
  auto held = db.TryLock(ctx, id);
  if (held && !*held) {
    if (start.OnWait) start.OnWait(id);
    held = db.Lock(ctx, id);
  }
  if (!held) return Fail(held.error().Wrap("conversation " + id));
  *start.Hold = std::move(*held);
  return {};
}

}  // namespace

Result<store::Conversation> AttachSession(const Context& ctx, const std::shared_ptr<store::Store>& db,
                                          memory::Memory& mem, const SessionStart& start) {
  if (!db) {
    if (start.Which == SessionStart::Kind::kNew) return store::Conversation{};
    return Fail(Error("resume conversation: the session store is off (session-store none)"));
  }
  auto* saving = dynamic_cast<memory::history::Store*>(&mem);
  if (saving == nullptr) return Fail(Error("attach conversation: this memory cannot be saved"));
  auto id = ChosenID(ctx, *db, start);
  if (!id) return Fail(id.error().Wrap("resume conversation"));
  const bool latest_none = id->empty();  // kLatest found none: a new one
  if (id->empty()) id = random::NewUUID();
  if (auto r = HoldSession(ctx, *db, start, *id); !r) return Fail(r.error());
  store::Conversation c;
  bool exists = false;
  if (start.Which != SessionStart::Kind::kNew && !latest_none) {
    auto loaded = db->Load(ctx, *id);
    if (!loaded) return Fail(loaded.error().Wrap("resume conversation"));
    c = std::move(*loaded);
    saving->Restore(c);
    exists = true;
  } else {
    c.Info.ID = *id;
    c.Info.Model = start.Model;
    c.Info.Project = start.Project;
    c.Info.Folder = start.Folder;
    c.Info.Origin = start.Origin;
  }
  saving->SaveTo(memory::history::SaveTarget{.DB = db,
                                             .ID = c.Info.ID,
                                             .Model = start.Model,
                                             .Project = start.Project,
                                             .Folder = start.Folder,
                                             .Origin = start.Origin,
                                             .Exists = exists});
  return c;
}

}  // namespace navri::bootstrap
