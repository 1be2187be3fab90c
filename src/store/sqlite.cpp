#include "store/sqlite.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <mutex>

#include "base/file.h"
#include "store/common.h"
#include "store/file_lock.h"
#include "store/local_lock.h"
#include "store/sqlite_db.h"
#include "store/time.h"

namespace navri::store {

namespace {

using sqlite::Db;
using sqlite::Stmt;

// Messages get a rowid table: their bodies are often kilobytes, which
// WITHOUT ROWID tables store badly.
constexpr const char* kSchemaV1 = R"(
CREATE TABLE sessions (
  id TEXT PRIMARY KEY,
  title TEXT NOT NULL DEFAULT '',
  model TEXT NOT NULL DEFAULT '',
  project TEXT NOT NULL DEFAULT '',
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL,
  message_count INTEGER NOT NULL DEFAULT 0,
  message_bytes INTEGER NOT NULL DEFAULT 0,
  state TEXT NOT NULL DEFAULT '',
  state_bytes INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX sessions_by_update ON sessions(updated_at);
CREATE INDEX sessions_by_project ON sessions(project, updated_at);
CREATE TABLE messages (
  id INTEGER PRIMARY KEY,
  session_id TEXT NOT NULL,
  seq INTEGER NOT NULL,
  created_at INTEGER NOT NULL,
  body TEXT NOT NULL,
  UNIQUE (session_id, seq)
);
)";

// The folder a conversation started in, now that the project is the
// repository around it.
constexpr const char* kSchemaV2 = R"(
ALTER TABLE sessions ADD COLUMN folder TEXT NOT NULL DEFAULT '';
)";

struct Migration {
  int version;
  const char* sql;
};
// Version 3: where each conversation was held; those before were chats.
constexpr const char* kSchemaV3 = R"(
ALTER TABLE sessions ADD COLUMN origin TEXT NOT NULL DEFAULT 'chat';
CREATE INDEX sessions_by_origin ON sessions (origin, updated_at);
)";

constexpr Migration kMigrations[] = {{1, kSchemaV1}, {2, kSchemaV2}, {3, kSchemaV3}};

#define SESSION_COLUMNS \
  "id, title, model, project, created_at, updated_at, message_count, message_bytes + state_bytes, folder, origin"

// A conversation of project ?1 (every one for ""): recorded as its, or an
// older one held in a folder below it (from ?4 up to, not including, ?5).
#define IN_PROJECT "(?1 = '' OR project = ?1 OR (folder = '' AND project >= ?4 AND project < ?5))"

void BindProject(Stmt& s, const std::string& project) {
  std::string below = project.ends_with('/') ? project : project + "/";
  std::string after = below;
  after.back() = static_cast<char>('/' + 1);
  s.Bind(1, project).Bind(4, below).Bind(5, after);
}

SessionInfo InfoFrom(const Stmt& s) {
  return SessionInfo{.ID = std::string(s.Text(0)),
                     .Title = std::string(s.Text(1)),
                     .Model = std::string(s.Text(2)),
                     .Project = std::string(s.Text(3)),
                     .Folder = std::string(s.Text(8)),
                     .Origin = std::string(s.Text(9)),
                     .CreatedAt = FromUnixMillis(s.Int(4)),
                     .UpdatedAt = FromUnixMillis(s.Int(5)),
                     .MessageCount = s.Int(6),
                     .Bytes = s.Int(7)};
}

// The file is created private before SQLite opens it: conversations hold
// code and command output. SQLite gives its -wal and -shm files the same mode.
// Something other than a file at path (a FIFO would block the open for good)
// is refused; an existing file others may read is made private.
Result<void> PrepareFile(const std::string& path, const std::function<void(const std::string&)>& warn) {
  auto parent = std::filesystem::path(path).parent_path();
  if (!parent.empty()) {
    if (auto r = file::MakeDirs(parent.string(), 0700); !r) return Fail(r.error());
  }
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NONBLOCK | O_NOCTTY, 0600);
  if (fd < 0) return Fail(file::ErrnoError("open", path, errno));
  struct stat st {};
  const bool regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  const bool exposed = regular && (st.st_mode & 077) != 0;
  if (exposed) {
    (void)::fchmod(fd, 0600);  // checked below through the mode it leaves
    for (const char* extra : {"-wal", "-shm"}) (void)::chmod((path + extra).c_str(), 0600);  // may not exist
  }
  ::close(fd);
  if (!regular) return Fail(Errorf("{} is not a regular file", path));
  if (exposed && warn) {
    warn(fmt::format("{} was readable by others (mode {:o}); made private (0600)", path, st.st_mode & 0777));
  }
  return {};
}

Error NewerLayout(const std::string& path, int64_t version) {
  return Errorf("{} was written by a newer navri (layout version {}, this one knows up to {}); upgrade navri", path,
                version, kSchemaVersion);
}

Result<int64_t> LayoutVersion(Db& db) {
  auto v = db.Prepare("PRAGMA user_version");
  if (!v) return Fail(v.error());
  auto row = (*v)->Step();
  if (!row) return Fail(row.error());
  int64_t version = *row ? (*v)->Int(0) : 0;
  (*v)->Reset();
  return version;
}

class SQLiteStore : public Store {
 public:
  SQLiteStore(std::unique_ptr<Db> db, SQLiteOptions opts, std::unique_ptr<FileLocks> shared_locks)
      : db_(std::move(db)),
        opts_(std::move(opts)),
        locks_(std::make_shared<LocalLocks>()),
        shared_locks_(std::move(shared_locks)) {}

  Result<void> Migrate(const Context& ctx);

  Result<SessionInfo> Create(const Context& ctx, const NewSession& s) override;
  Result<void> Append(const Context& ctx, std::string_view id, std::span<const provider::Message> messages,
                      const MemoryState* state) override;
  Result<void> SaveState(const Context& ctx, std::string_view id, const MemoryState& state) override;
  Result<void> Replace(const Context& ctx, std::string_view id, std::span<const provider::Message> messages,
                       const MemoryState& state) override;
  Result<Conversation> Load(const Context& ctx, std::string_view id) override;
  Result<SessionInfo> Info(const Context& ctx, std::string_view id) override;
  Result<SessionPage> List(const Context& ctx, const ListOptions& opts) override;
  Result<std::vector<SessionInfo>> FindByPrefix(const Context& ctx, std::string_view prefix,
                                                int64_t limit) override;
  Result<void> Delete(const Context& ctx, std::string_view id) override;
  Result<int64_t> Prune(const Context& ctx, TimePoint cutoff) override;
  Result<std::unique_ptr<SessionLock>> Lock(const Context& ctx, std::string_view id) override {
    return Hold(ctx, id, true);
  }
  Result<std::unique_ptr<SessionLock>> TryLock(const Context& ctx, std::string_view id) override {
    return Hold(ctx, id, false);
  }

 private:
  // Runs fn in a transaction: a write one (taking the database's write lock
  // at once, so two writers never deadlock upgrading) or a read snapshot.
  template <class F>
  auto Transact(const Context& ctx, bool write, F fn) -> decltype(fn());

  Result<void> Save(const Context& ctx, std::string_view id, std::span<const provider::Message> messages,
                    const MemoryState* state);
  Result<SessionInfo> ReadInfo(std::string_view id);
  Result<void> InsertMessages(std::string_view id, int64_t first_seq, const detail::Encoded& enc, int64_t now);
  Result<void> UpdateSession(const SessionInfo& info, int64_t message_bytes, const std::string* state);
  Result<int64_t> MessageBytes(std::string_view id);
  Result<std::unique_ptr<SessionLock>> Hold(const Context& ctx, std::string_view id, bool wait);

  std::mutex mu_;  // guards db_: one transaction at a time on the connection
  std::unique_ptr<Db> db_;
  SQLiteOptions opts_;
  std::shared_ptr<LocalLocks> locks_;
  std::unique_ptr<FileLocks> shared_locks_;  // after locks_: other processes
};

// Both locks, this process's first; together they release in reverse order.
class BothLocks : public SessionLock {
 public:
  BothLocks(std::unique_ptr<SessionLock> local, std::unique_ptr<SessionLock> shared)
      : local_(std::move(local)), shared_(std::move(shared)) {}
  ~BothLocks() override { shared_.reset(); }

 private:
  std::unique_ptr<SessionLock> local_;
  std::unique_ptr<SessionLock> shared_;
};

Result<std::unique_ptr<SessionLock>> SQLiteStore::Hold(const Context& ctx, std::string_view id, bool wait) {
  auto local = locks_->Acquire(ctx, id, wait);
  if (!local || !*local) return local;
  auto shared = shared_locks_->Acquire(ctx, id, wait);
  if (!shared || !*shared) return shared;
  return std::make_unique<BothLocks>(std::move(*local), std::move(*shared));
}

template <class F>
auto SQLiteStore::Transact(const Context& ctx, bool write, F fn) -> decltype(fn()) {
  std::lock_guard lock(mu_);
  db_->SetContext(&ctx, opts_.busy_timeout);
  struct Reset {
    Db* db;
    ~Reset() { db->ResetContext(); }
  } reset{db_.get()};
  if (auto r = db_->Exec(write ? "BEGIN IMMEDIATE" : "BEGIN"); !r) return Fail(r.error());
  auto out = fn();
  if (out && write && opts_.before_commit) opts_.before_commit();
  if (out) {
    if (auto r = db_->Exec("COMMIT"); !r) out = Fail(r.error());
  }
  if (!out) {
    // Without the context, so a cancelled run cannot interrupt the rollback
    // and leave the connection inside a transaction.
    db_->ResetContext();
    (void)db_->Exec("ROLLBACK");
  }
  return out;
}

Result<void> SQLiteStore::Migrate(const Context& ctx) {
  return Transact(ctx, true, [&]() -> Result<void> {
    // Read again under the write lock: another process may have migrated.
    auto v = LayoutVersion(*db_);
    if (!v) return Fail(v.error());
    int64_t version = *v;
    if (version > kSchemaVersion) return Fail(NewerLayout(opts_.path, version));
    for (const auto& m : kMigrations) {
      if (m.version <= version) continue;
      if (auto r = db_->Exec(m.sql); !r) return Fail(r.error().Wrap(fmt::format("migrate to version {}", m.version)));
    }
    if (version >= kSchemaVersion) return {};
    return db_->Exec(fmt::format("PRAGMA user_version = {}", kSchemaVersion).c_str());
  });
}

Result<SessionInfo> SQLiteStore::ReadInfo(std::string_view id) {
  auto s = db_->Prepare("SELECT " SESSION_COLUMNS " FROM sessions WHERE id = ?");
  if (!s) return Fail(s.error());
  (*s)->Bind(1, id);
  auto row = (*s)->Step();
  if (!row) return Fail(row.error());
  if (!*row) return Fail(Error::Make<NotFoundError>(std::string(id)));
  SessionInfo info = InfoFrom(**s);
  (*s)->Reset();
  return info;
}

Result<int64_t> SQLiteStore::MessageBytes(std::string_view id) {
  auto s = db_->Prepare("SELECT message_bytes FROM sessions WHERE id = ?");
  if (!s) return Fail(s.error());
  (*s)->Bind(1, id);
  auto row = (*s)->Step();
  if (!row) return Fail(row.error());
  int64_t n = *row ? (*s)->Int(0) : 0;
  (*s)->Reset();
  return n;
}

Result<void> SQLiteStore::InsertMessages(std::string_view id, int64_t first_seq, const detail::Encoded& enc,
                                         int64_t now) {
  auto s = db_->Prepare("INSERT INTO messages (session_id, seq, created_at, body) VALUES (?, ?, ?, ?)");
  if (!s) return Fail(s.error());
  for (size_t i = 0; i < enc.bodies.size(); ++i) {
    (*s)->Reset();
    (*s)->Bind(1, id).Bind(2, first_seq + static_cast<int64_t>(i)).Bind(3, now).Bind(4, enc.bodies[i]);
    if (auto r = (*s)->Run(); !r) return Fail(r.error());
  }
  return {};
}

// Writes the counts, title and time of info; the state too when given.
Result<void> SQLiteStore::UpdateSession(const SessionInfo& info, int64_t message_bytes, const std::string* state) {
  auto s = state != nullptr
               ? db_->Prepare("UPDATE sessions SET title = ?, updated_at = ?, message_count = ?, message_bytes = ?, "
                              "state = ?, state_bytes = length(CAST(? AS BLOB)) WHERE id = ?")
               : db_->Prepare("UPDATE sessions SET title = ?, updated_at = ?, message_count = ?, message_bytes = ? "
                              "WHERE id = ?");
  if (!s) return Fail(s.error());
  (*s)->Bind(1, info.Title).Bind(2, UnixMillis(info.UpdatedAt)).Bind(3, info.MessageCount).Bind(4, message_bytes);
  if (state != nullptr) {
    (*s)->Bind(5, *state).Bind(6, *state).Bind(7, info.ID);
  } else {
    (*s)->Bind(5, info.ID);
  }
  return (*s)->Run();
}

Result<SessionInfo> SQLiteStore::Create(const Context& ctx, const NewSession& n) {
  std::string id = detail::IDOrNew(n.ID);
  if (auto r = detail::CheckID(id); !r) return Fail(r.error().Wrap("create session"));
  auto out = Transact(ctx, true, [&]() -> Result<SessionInfo> {
    auto s = db_->Prepare(
        "INSERT INTO sessions (id, model, project, created_at, updated_at, folder, origin) "
        "VALUES (?, ?, ?, ?, ?, ?, ?) ON CONFLICT (id) DO NOTHING");
    if (!s) return Fail(s.error());
    int64_t now = UnixMillis(NowMillis());
    (*s)->Bind(1, id).Bind(2, n.Model).Bind(3, n.Project).Bind(4, now).Bind(5, now).Bind(6, n.Folder).Bind(7, n.Origin);
    if (auto r = (*s)->Run(); !r) return Fail(r.error());
    return ReadInfo(id);
  });
  if (!out) return Fail(out.error().Wrap("create session"));
  return out;
}

Result<void> SQLiteStore::Save(const Context& ctx, std::string_view id, std::span<const provider::Message> messages,
                               const MemoryState* state) {
  detail::Encoded enc = detail::EncodeAll(messages);
  std::string state_text = state != nullptr ? EncodeState(*state) : std::string();
  return Transact(ctx, true, [&]() -> Result<void> {
    auto info = ReadInfo(id);
    if (!info) return Fail(info.error());
    auto bytes = MessageBytes(id);
    if (!bytes) return Fail(bytes.error());
    int64_t now = UnixMillis(NowMillis());
    if (auto r = InsertMessages(id, info->MessageCount, enc, now); !r) return r;
    if (info->Title.empty()) info->Title = enc.title;
    info->MessageCount += static_cast<int64_t>(enc.bodies.size());
    info->UpdatedAt = FromUnixMillis(now);
    return UpdateSession(*info, *bytes + enc.bytes, state != nullptr ? &state_text : nullptr);
  });
}

Result<void> SQLiteStore::Append(const Context& ctx, std::string_view id, std::span<const provider::Message> messages,
                                 const MemoryState* state) {
  if (auto r = Save(ctx, id, messages, state); !r) return Fail(r.error().Wrap("save messages"));
  return {};
}

Result<void> SQLiteStore::SaveState(const Context& ctx, std::string_view id, const MemoryState& state) {
  if (auto r = Save(ctx, id, {}, &state); !r) return Fail(r.error().Wrap("save memory state"));
  return {};
}

Result<void> SQLiteStore::Replace(const Context& ctx, std::string_view id, std::span<const provider::Message> messages,
                                  const MemoryState& state) {
  detail::Encoded enc = detail::EncodeAll(messages);
  std::string state_text = EncodeState(state);
  auto out = Transact(ctx, true, [&]() -> Result<void> {
    auto info = ReadInfo(id);
    if (!info) return Fail(info.error());
    auto del = db_->Prepare("DELETE FROM messages WHERE session_id = ?");
    if (!del) return Fail(del.error());
    if (auto r = (*del)->Bind(1, id).Run(); !r) return r;
    int64_t now = UnixMillis(NowMillis());
    if (auto r = InsertMessages(id, 0, enc, now); !r) return r;
    if (info->Title.empty()) info->Title = enc.title;
    info->MessageCount = static_cast<int64_t>(enc.bodies.size());
    info->UpdatedAt = FromUnixMillis(now);
    return UpdateSession(*info, enc.bytes, &state_text);
  });
  if (!out) return Fail(out.error().Wrap("replace messages"));
  return {};
}

Result<Conversation> SQLiteStore::Load(const Context& ctx, std::string_view id) {
  auto out = Transact(ctx, false, [&]() -> Result<Conversation> {
    Conversation c;
    auto info = ReadInfo(id);
    if (!info) return Fail(info.error());
    c.Info = std::move(*info);
    auto st = db_->Prepare("SELECT state FROM sessions WHERE id = ?");
    if (!st) return Fail(st.error());
    (*st)->Bind(1, id);
    if (auto row = (*st)->Step(); !row) return Fail(row.error());
    auto state = DecodeState((*st)->Text(0));
    (*st)->Reset();
    if (!state) return Fail(state.error());
    c.State = std::move(*state);
    auto s = db_->Prepare("SELECT seq, created_at, body FROM messages WHERE session_id = ? ORDER BY seq");
    if (!s) return Fail(s.error());
    (*s)->Bind(1, id);
    c.Messages.reserve(static_cast<size_t>(c.Info.MessageCount));
    for (;;) {
      auto row = (*s)->Step();
      if (!row) return Fail(row.error());
      if (!*row) break;
      auto m = DecodeMessage((*s)->Text(2));
      if (!m) return Fail(m.error().Wrap(fmt::format("message {}", (*s)->Int(0))));
      c.Messages.push_back(StoredMessage{.Message = std::move(*m), .At = FromUnixMillis((*s)->Int(1))});
    }
    (*s)->Reset();
    return c;
  });
  if (!out) return Fail(out.error().Wrap("load session"));
  return out;
}

Result<SessionInfo> SQLiteStore::Info(const Context& ctx, std::string_view id) {
  auto out = Transact(ctx, false, [&] { return ReadInfo(id); });
  if (!out) return Fail(out.error().Wrap("read session"));
  return out;
}

Result<SessionPage> SQLiteStore::List(const Context& ctx, const ListOptions& opts) {
  auto out = Transact(ctx, false, [&]() -> Result<SessionPage> {
    SessionPage page;
    // "?1 = ''" lets one statement serve both the filtered and the whole list.
    auto count = db_->Prepare("SELECT count(*) FROM sessions WHERE " IN_PROJECT " AND (?6 = '' OR origin = ?6)");
    if (!count) return Fail(count.error());
    BindProject(**count, opts.Project);
    (*count)->Bind(6, opts.Origin);
    if (auto row = (*count)->Step(); !row) return Fail(row.error());
    page.Total = (*count)->Int(0);
    (*count)->Reset();
    auto s = db_->Prepare("SELECT " SESSION_COLUMNS " FROM sessions WHERE " IN_PROJECT " "
                          "AND (?6 = '' OR origin = ?6) ORDER BY updated_at DESC, id LIMIT ?2 OFFSET ?3");
    if (!s) return Fail(s.error());
    BindProject(**s, opts.Project);
    (*s)->Bind(2, opts.Limit > 0 ? opts.Limit : -1).Bind(3, std::max<int64_t>(opts.Offset, 0));
    (*s)->Bind(6, opts.Origin);
    for (;;) {
      auto row = (*s)->Step();
      if (!row) return Fail(row.error());
      if (!*row) break;
      page.Sessions.push_back(InfoFrom(**s));
    }
    (*s)->Reset();
    return page;
  });
  if (!out) return Fail(out.error().Wrap("list sessions"));
  return out;
}

Result<std::vector<SessionInfo>> SQLiteStore::FindByPrefix(const Context& ctx, std::string_view prefix,
                                                           int64_t limit) {
  auto out = Transact(ctx, false, [&]() -> Result<std::vector<SessionInfo>> {
    std::vector<SessionInfo> found;
    auto s = db_->Prepare("SELECT " SESSION_COLUMNS " FROM sessions WHERE substr(id, 1, length(?1)) = ?1 "
                          "ORDER BY updated_at DESC, id LIMIT ?2");
    if (!s) return Fail(s.error());
    (*s)->Bind(1, prefix).Bind(2, limit > 0 ? limit : -1);
    for (;;) {
      auto row = (*s)->Step();
      if (!row) return Fail(row.error());
      if (!*row) break;
      found.push_back(InfoFrom(**s));
    }
    (*s)->Reset();
    return found;
  });
  if (!out) return Fail(out.error().Wrap("find sessions"));
  return out;
}

Result<void> SQLiteStore::Delete(const Context& ctx, std::string_view id) {
  auto out = Transact(ctx, true, [&]() -> Result<void> {
    auto msgs = db_->Prepare("DELETE FROM messages WHERE session_id = ?");
    if (!msgs) return Fail(msgs.error());
    if (auto r = (*msgs)->Bind(1, id).Run(); !r) return r;
    auto s = db_->Prepare("DELETE FROM sessions WHERE id = ?");
    if (!s) return Fail(s.error());
    if (auto r = (*s)->Bind(1, id).Run(); !r) return r;
    if (db_->Changes() == 0) return Fail(Error::Make<NotFoundError>(std::string(id)));
    return {};
  });
  if (!out) return Fail(out.error().Wrap("delete session"));
  return {};
}

Result<int64_t> SQLiteStore::Prune(const Context& ctx, TimePoint cutoff) {
  auto out = Transact(ctx, true, [&]() -> Result<int64_t> {
    auto msgs = db_->Prepare(
        "DELETE FROM messages WHERE session_id IN (SELECT id FROM sessions WHERE updated_at < ?)");
    if (!msgs) return Fail(msgs.error());
    if (auto r = (*msgs)->Bind(1, UnixMillis(cutoff)).Run(); !r) return Fail(r.error());
    auto s = db_->Prepare("DELETE FROM sessions WHERE updated_at < ?");
    if (!s) return Fail(s.error());
    if (auto r = (*s)->Bind(1, UnixMillis(cutoff)).Run(); !r) return Fail(r.error());
    return db_->Changes();
  });
  if (!out) return Fail(out.error().Wrap("prune sessions"));
  return out;
}


Result<int64_t> ReadLayoutVersion(const Context& ctx, const SQLiteOptions& opts) {
  auto probe = Db::Open(opts.path, true);
  if (!probe) return Fail(probe.error());
  (*probe)->SetContext(&ctx, opts.busy_timeout);
  return LayoutVersion(**probe);
}

}  // namespace

Result<std::unique_ptr<Store>> OpenSQLite(const Context& ctx, const SQLiteOptions& opts) {
  auto fail = [&](const Error& e) { return Fail(e.Wrap("open session database " + opts.path)); };
  if (auto r = PrepareFile(opts.path, opts.warn); !r) return fail(r.error());
  auto shared_locks = FileLocks::Open(opts.path + "-locks");
  if (!shared_locks) return fail(shared_locks.error());
  // Read through a read-only connection first: closing a writable one may
  // checkpoint the log into the file, and a database from a newer program is
  // to be left exactly as it was.
  auto version = ReadLayoutVersion(ctx, opts);
  if (!version) return fail(version.error());
  if (*version > kSchemaVersion) return Fail(NewerLayout(opts.path, *version));
  auto db = Db::Open(opts.path);
  if (!db) return fail(db.error());
  (*db)->SetContext(&ctx, opts.busy_timeout);
  // NORMAL is safe against a killed process in WAL mode; only a power cut
  // can lose the last commits, never the database.
  if (auto r = (*db)->Exec("PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL"); !r) return fail(r.error());
  (*db)->ResetContext();
  auto store = std::make_unique<SQLiteStore>(std::move(*db), opts, std::move(*shared_locks));
  // Only an older layout needs the write lock; opening never waits on writers.
  if (*version < kSchemaVersion) {
    if (auto r = store->Migrate(ctx); !r) return fail(r.error());
  }
  return store;
}

}  // namespace navri::store
