/*
 * Stores sessions on a PostgreSQL server. Each session is a row of navri_sessions holding counters
 * and an encoded memory state, and its messages are rows of navri_messages numbered by seq from
 * zero. Each operation borrows a pooled connection that returns on scope exit unless broken, and
 * multi-statement changes run inside Transact. Session locks are server advisory locks keyed by a
 * hash of the id, held on a connection kept out of the pool until AdvisoryLock is destroyed.
 * OpenPostgres migrates the layout before handing out the store and refuses a newer one.
 */
#include "store/postgres.h"

#include <mutex>
#include <vector>

#include "store/common.h"
#include "store/pq.h"
#include "store/time.h"

namespace navri::store {

namespace {

using pq::Conn;
using pq::Rows;

// message_bytes and state_bytes are separate so that appends can add to the first while a state
// save overwrites the second; SESSION_COLUMNS reports their sum. Times are Unix milliseconds.
constexpr const char* kSchemaV1 = R"(
CREATE TABLE navri_sessions (
  id text PRIMARY KEY,
  title text NOT NULL DEFAULT '',
  model text NOT NULL DEFAULT '',
  project text NOT NULL DEFAULT '',
  created_at bigint NOT NULL,
  updated_at bigint NOT NULL,
  message_count bigint NOT NULL DEFAULT 0,
  message_bytes bigint NOT NULL DEFAULT 0,
  state text NOT NULL DEFAULT '',
  state_bytes bigint NOT NULL DEFAULT 0
);
CREATE INDEX navri_sessions_by_update ON navri_sessions (updated_at);
CREATE INDEX navri_sessions_by_project ON navri_sessions (project, updated_at);
CREATE TABLE navri_messages (
  session_id text NOT NULL,
  seq bigint NOT NULL,
  created_at bigint NOT NULL,
  body text NOT NULL,
  PRIMARY KEY (session_id, seq)
);
)";

// The folder a conversation started in, now that the project is the
// repository around it.
constexpr const char* kSchemaV2 = R"(
ALTER TABLE navri_sessions ADD COLUMN folder text NOT NULL DEFAULT '';
)";

// version is the layout reached once sql has run.
struct Migration {
  int version;
  const char* sql;
};
// Version 3: where each conversation was held; those before were chats.
constexpr const char* kSchemaV3 = R"(
ALTER TABLE navri_sessions ADD COLUMN origin text NOT NULL DEFAULT 'chat';
CREATE INDEX navri_sessions_by_origin ON navri_sessions (origin, updated_at);
)";

// Kept in ascending order. Migrate runs each entry whose version is above the stored one, so an
// entry that has been applied is never rerun.
constexpr Migration kMigrations[] = {{1, kSchemaV1}, {2, kSchemaV2}, {3, kSchemaV3}};

// Serialises migrations of processes that open the database at once.
constexpr const char* kMigrationLock = "SELECT pg_advisory_xact_lock(7283940211)";

// InfoFrom reads these by position: id 0 through updated_at 5, count 6, the byte sum 7, folder 8
// and origin 9.
#define SESSION_COLUMNS \
  "id, title, model, project, created_at, updated_at, message_count, message_bytes + state_bytes, folder, origin"

// A conversation of project $1 (every one for ""): recorded as its, or an
// older one held in a folder below it ($2 is the project with a final "/").
#define IN_PROJECT "($1 = '' OR project = $1 OR (folder = '' AND left(project, length($2)) = $2))"

// col shifts every position, since Load's row puts seq, created_at and state ahead of these
// columns and passes 3.
SessionInfo InfoFrom(const Rows& r, int row, int col = 0) {
  return SessionInfo{.ID = std::string(r.Text(row, col)),
                     .Title = std::string(r.Text(row, col + 1)),
                     .Model = std::string(r.Text(row, col + 2)),
                     .Project = std::string(r.Text(row, col + 3)),
                     .Folder = std::string(r.Text(row, col + 8)),
                     .Origin = std::string(r.Text(row, col + 9)),
                     .CreatedAt = FromUnixMillis(r.Int(row, col + 4)),
                     .UpdatedAt = FromUnixMillis(r.Int(row, col + 5)),
                     .MessageCount = r.Int(row, col + 6),
                     .Bytes = r.Int(row, col + 7)};
}

// A text[] literal: every element quoted, so any text goes through.
std::string ArrayLiteral(const std::vector<std::string>& items) {
  // For example, the items a"b and c give {"a\"b","c"}. Quoting every element also keeps empty
  // strings and the word NULL as text.
  std::string out = "{";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ',';
    out += '"';
    for (char c : items[i]) {
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
    out += '"';
  }
  out += '}';
  return out;
}

// Parameters go over as text, and the SQL casts them with ::bigint or ::integer.
std::string Num(int64_t v) { return std::to_string(v); }

// Adds messages (and the state, in the second form) in one statement: the
// UPDATE locks the session's row, so concurrent writers number their
// messages one after the other, and a missing session inserts nothing.
constexpr const char* kAppendSQL = R"(
WITH s AS (
  UPDATE navri_sessions SET message_count = message_count + $2::bigint, message_bytes = message_bytes + $3::bigint,
    updated_at = $4::bigint, title = CASE WHEN title = '' THEN $5 ELSE title END
  WHERE id = $1 RETURNING message_count)
INSERT INTO navri_messages (session_id, seq, created_at, body)
SELECT $1, s.message_count - $2::bigint + t.ord - 1, $4::bigint, t.body
FROM s, unnest($6::text[]) WITH ORDINALITY AS t(body, ord))";

// UPDATE returns the count after adding $2, so each new message gets seq equal to the old count
// plus ord minus 1. For example, with 5 stored and 3 new, the count becomes 8 and the messages get
// seq 5, 6 and 7. The title is set only while it is still empty.
constexpr const char* kAppendWithStateSQL = R"(
WITH s AS (
  UPDATE navri_sessions SET message_count = message_count + $2::bigint, message_bytes = message_bytes + $3::bigint,
    updated_at = $4::bigint, title = CASE WHEN title = '' THEN $5 ELSE title END,
    state = $7, state_bytes = octet_length($7)
  WHERE id = $1 RETURNING message_count)
INSERT INTO navri_messages (session_id, seq, created_at, body)
SELECT $1, s.message_count - $2::bigint + t.ord - 1, $4::bigint, t.body
FROM s, unnest($6::text[]) WITH ORDINALITY AS t(body, ord))";

// Idle connections kept for the next operation.
class Pool {
 public:
  explicit Pool(PostgresOptions opts) : opts_(std::move(opts)) {}

  // Idle connections are reused newest first. Those the server closed while they waited are
  // dropped, and a new connection is opened only when none is left.
  Result<std::unique_ptr<Conn>> Get(const Context& ctx) {
    {
      std::lock_guard lock(mu_);
      while (!idle_.empty()) {
        auto c = std::move(idle_.back());
        idle_.pop_back();
        // A server restarted since: drop the connection rather than fail
        // the caller with it.
        if (!c->ClosedWhileIdle()) return c;
      }
    }
    return Conn::Connect(ctx, opts_.url, opts_.connect_timeout);
  }

  void Put(std::unique_ptr<Conn> c) {
    // A broken or null connection is not kept, and one beyond max_idle is simply dropped.
    if (!c || c->Broken()) return;
    std::lock_guard lock(mu_);
    if (idle_.size() < opts_.max_idle) idle_.push_back(std::move(c));
  }

 private:
  PostgresOptions opts_;
  std::mutex mu_;  // guards idle_
  std::vector<std::unique_ptr<Conn>> idle_;
};

// A connection borrowed from the pool for one operation.
class Borrowed {
 public:
  // pool_ is not owned; the store's shared pool outlives every Borrowed, since each Borrowed lives
  // inside a single store method.
  Borrowed(Pool* pool, std::unique_ptr<Conn> c) : pool_(pool), c_(std::move(c)) {}
  // A moved-from unique_ptr is null, so only the final owner returns the connection.
  Borrowed(Borrowed&&) = default;
  ~Borrowed() {
    if (c_) pool_->Put(std::move(c_));
  }
  Conn* operator->() { return c_.get(); }
  Conn& operator*() { return *c_; }

 private:
  Pool* pool_;
  std::unique_ptr<Conn> c_;
};

class AdvisoryLock : public SessionLock {
 public:
  // The shared pool keeps the connection's destination alive even if the lock outlives the store.
  AdvisoryLock(std::shared_ptr<Pool> pool, std::unique_ptr<Conn> c, std::string id)
      : pool_(std::move(pool)), c_(std::move(c)), id_(std::move(id)) {}
  // A connection that cannot unlock is closed, which releases the lock too.
  ~AdvisoryLock() override {
    // A fresh background context is used because the run that held the lock may already have
    // ended; the 5 s limit bounds a hung unlock.
    auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(5));
    // The key must be computed exactly as Lock computed it, or a different advisory lock would be
    // released.
    auto r = c_->Exec(ctx, "SELECT pg_advisory_unlock(hashtextextended($1, 0))", {id_});
    // Only a connection whose unlock succeeded goes back for reuse.
    if (r) pool_->Put(std::move(c_));
  }

 private:
  std::shared_ptr<Pool> pool_;
  std::unique_ptr<Conn> c_;
  std::string id_;
};

class PostgresStore : public Store {
 public:
  explicit PostgresStore(const PostgresOptions& opts) : pool_(std::make_shared<Pool>(opts)) {}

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
  Result<std::unique_ptr<SessionLock>> Lock(const Context& ctx, std::string_view id) override;
  Result<std::unique_ptr<SessionLock>> TryLock(const Context& ctx, std::string_view id) override;

 private:
  Result<Borrowed> Borrow(const Context& ctx) {
    auto c = pool_->Get(ctx);
    if (!c) return Fail(c.error());
    return Borrowed(pool_.get(), std::move(*c));
  }
  // Runs fn between BEGIN and COMMIT on one connection.
  template <class F>
  auto Transact(const Context& ctx, F fn) -> decltype(fn(std::declval<Conn&>()));
  Result<SessionInfo> ReadInfo(const Context& ctx, Conn& c, std::string_view id);

  std::shared_ptr<Pool> pool_;
};

template <class F>
auto PostgresStore::Transact(const Context& ctx, F fn) -> decltype(fn(std::declval<Conn&>())) {
  // All statements, including BEGIN and COMMIT, must run on this one connection for the
  // transaction to hold.
  auto conn = Borrow(ctx);
  if (!conn) return Fail(conn.error());
  Conn& c = **conn;
  if (auto r = c.Exec(ctx, "BEGIN"); !r) return Fail(r.error());
  auto out = fn(c);
  // A COMMIT that fails turns a successful result into that failure.
  if (out) {
    if (auto r = c.Exec(ctx, "COMMIT"); !r) out = Fail(r.error());
  } else if (!c.Broken()) {
    (void)c.Exec(ctx, "ROLLBACK");
  }
  return out;
}

Result<SessionInfo> PostgresStore::ReadInfo(const Context& ctx, Conn& c, std::string_view id) {
  auto r = c.Exec(ctx, "SELECT " SESSION_COLUMNS " FROM navri_sessions WHERE id = $1", {id});
  if (!r) return Fail(r.error());
  // No row is reported as NotFoundError, which callers such as ResolveID and Session::Load test
  // for.
  if (r->Count() == 0) return Fail(Error::Make<NotFoundError>(std::string(id)));
  return InfoFrom(*r, 0);
}

Error NewerLayout(int64_t version) {
  return Errorf("the database was written by a newer navri (layout version {}, this one knows up to {}); upgrade navri",
                version, kSchemaVersion);
}

// Reads the layout version; 0 when the database has no navri tables yet.
Result<int64_t> LayoutVersion(const Context& ctx, Conn& c) {
  // to_regclass yields null for a missing table instead of raising an error, and booleans arrive
  // as the text "t" or "f".
  auto exists = c.Exec(ctx, "SELECT to_regclass('navri_schema') IS NOT NULL");
  if (!exists) return Fail(exists.error());
  if (exists->Text(0, 0) != "t") return 0;
  // An empty navri_schema counts as version 0.
  auto v = c.Exec(ctx, "SELECT coalesce(max(version), 0) FROM navri_schema");
  if (!v) return Fail(v.error());
  return v->Int(0, 0);
}

Result<void> PostgresStore::Migrate(const Context& ctx) {
  // Checked before anything is written, so a newer database stays as it is.
  {
    // This read runs outside any transaction and takes no lock, so an up-to-date database costs
    // one connection and two queries.
    auto conn = Borrow(ctx);
    if (!conn) return Fail(conn.error());
    auto v = LayoutVersion(ctx, **conn);
    if (!v) return Fail(v.error());
    if (*v > kSchemaVersion) return Fail(NewerLayout(*v));
    if (*v == kSchemaVersion) return {};
  }
  return Transact(ctx, [&](Conn& c) -> Result<void> {
    // The transaction-scoped lock is released at COMMIT or ROLLBACK. A second process waits here
    // and then rereads the version, so it skips what the first one applied.
    if (auto r = c.Exec(ctx, kMigrationLock); !r) return Fail(r.error());
    if (auto r = c.Exec(ctx, "CREATE TABLE IF NOT EXISTS navri_schema (version integer NOT NULL)"); !r) {
      return Fail(r.error());
    }
    auto v = LayoutVersion(ctx, c);
    if (!v) return Fail(v.error());
    if (*v > kSchemaVersion) return Fail(NewerLayout(*v));
    // PostgreSQL DDL is transactional, so a step that fails rolls back every earlier step together
    // with the version.
    for (const auto& m : kMigrations) {
      if (m.version <= *v) continue;
      if (auto r = c.Exec(ctx, m.sql); !r) return Fail(r.error().Wrap(fmt::format("migrate to version {}", m.version)));
    }
    // Deleting before inserting keeps a single version row.
    if (auto r = c.Exec(ctx, "DELETE FROM navri_schema"); !r) return Fail(r.error());
    auto r = c.Exec(ctx, "INSERT INTO navri_schema (version) VALUES ($1::integer)", {Num(kSchemaVersion)});
    if (!r) return Fail(r.error());
    return {};
  });
}

Result<SessionInfo> PostgresStore::Create(const Context& ctx, const NewSession& n) {
  // An empty id is replaced by a random UUID before the check, so a generated id is checked too.
  std::string id = detail::IDOrNew(n.ID);
  if (auto r = detail::CheckID(id); !r) return Fail(r.error().Wrap("create session"));
  auto conn = Borrow(ctx);
  if (!conn) return Fail(conn.error().Wrap("create session"));
  std::string now = Num(UnixMillis(NowMillis()));
  // An existing session is returned as it is: the insert does nothing and
  // the second branch finds the row.
  auto r = (*conn)->Exec(ctx,
                         "WITH i AS (INSERT INTO navri_sessions (id, model, project, created_at, updated_at, folder, origin) "
                         "VALUES ($1, $2, $3, $4::bigint, $4::bigint, $5, $6) ON CONFLICT (id) DO NOTHING RETURNING " SESSION_COLUMNS
                         ") SELECT * FROM i UNION ALL SELECT " SESSION_COLUMNS " FROM navri_sessions WHERE id = $1",
                         {id, n.Model, n.Project, now, n.Folder, n.Origin});
  if (!r) return Fail(r.error().Wrap("create session"));
  if (r->Count() == 0) return Fail(Error("create session: the session vanished while it was created"));
  // The first row is either the freshly inserted one or the existing row found by the second
  // branch.
  return InfoFrom(*r, 0);
}

Result<void> PostgresStore::Append(const Context& ctx, std::string_view id, std::span<const provider::Message> messages,
                                   const MemoryState* state) {
  // With nothing to save, no connection is borrowed.
  if (messages.empty() && state == nullptr) return {};
  // State alone uses the simpler UPDATE, because the append statement needs at least one message
  // to count its rows.
  if (messages.empty()) return SaveState(ctx, id, *state);
  detail::Encoded enc = detail::EncodeAll(messages);
  auto conn = Borrow(ctx);
  if (!conn) return Fail(conn.error().Wrap("save messages"));
  std::string count = Num(static_cast<int64_t>(enc.bodies.size()));
  std::string bytes = Num(enc.bytes);
  std::string now = Num(UnixMillis(NowMillis()));
  std::string bodies = ArrayLiteral(enc.bodies);
  Result<Rows> r = state == nullptr
                       ? (*conn)->Exec(ctx, kAppendSQL, {id, count, bytes, now, enc.title, bodies})
                       : (*conn)->Exec(ctx, kAppendWithStateSQL,
                                       {id, count, bytes, now, enc.title, bodies, EncodeState(*state)});
  if (!r) return Fail(r.error().Wrap("save messages"));
  // Affected counts inserted messages. With a non-empty list, zero means the UPDATE found no
  // session, so its CTE fed nothing to the INSERT.
  if (r->Affected() == 0) return Fail(Error::Make<NotFoundError>(std::string(id)).Wrap("save messages"));
  return {};
}

Result<void> PostgresStore::SaveState(const Context& ctx, std::string_view id, const MemoryState& state) {
  auto conn = Borrow(ctx);
  if (!conn) return Fail(conn.error().Wrap("save memory state"));
  // The state is overwritten as a whole, and the message counters and title are left untouched.
  std::string text = EncodeState(state);
  auto r = (*conn)->Exec(ctx,
                         "UPDATE navri_sessions SET state = $2, state_bytes = octet_length($2), updated_at = $3::bigint "
                         "WHERE id = $1",
                         {id, text, Num(UnixMillis(NowMillis()))});
  if (!r) return Fail(r.error().Wrap("save memory state"));
  if (r->Affected() == 0) return Fail(Error::Make<NotFoundError>(std::string(id)).Wrap("save memory state"));
  return {};
}

Result<void> PostgresStore::Replace(const Context& ctx, std::string_view id, std::span<const provider::Message> messages,
                                    const MemoryState& state) {
  detail::Encoded enc = detail::EncodeAll(messages);
  // Counters are reset and old messages deleted before the append, so the new messages are
  // numbered from 0. For example, two messages get seq 0 and 1 and a count of 2.
  auto out = Transact(ctx, [&](Conn& c) -> Result<void> {
    auto reset = c.Exec(ctx,
                        "UPDATE navri_sessions SET message_count = 0, message_bytes = 0 WHERE id = $1", {id});
    if (!reset) return Fail(reset.error());
    if (reset->Affected() == 0) return Fail(Error::Make<NotFoundError>(std::string(id)));
    if (auto r = c.Exec(ctx, "DELETE FROM navri_messages WHERE session_id = $1", {id}); !r) return Fail(r.error());
    // Affected is not checked here: an empty list inserts nothing, yet the UPDATE in WITH still
    // runs and writes the state and timestamp.
    auto r = c.Exec(ctx, kAppendWithStateSQL,
                    {id, Num(static_cast<int64_t>(enc.bodies.size())), Num(enc.bytes), Num(UnixMillis(NowMillis())),
                     enc.title, ArrayLiteral(enc.bodies), EncodeState(state)});
    if (!r) return Fail(r.error());
    return {};
  });
  if (!out) return Fail(out.error().Wrap("replace messages"));
  return {};
}

// One statement, so the session row and its messages come from one snapshot.
Result<Conversation> PostgresStore::Load(const Context& ctx, std::string_view id) {
  auto conn = Borrow(ctx);
  if (!conn) return Fail(conn.error().Wrap("load session"));
  // ORDER BY 1 sorts the session row, whose seq is -1, ahead of every message. Message rows are
  // padded to the same thirteen columns so that the UNION lines up.
  auto r = (*conn)->Exec(ctx,
                         "SELECT -1 AS seq, created_at, state, " SESSION_COLUMNS " FROM navri_sessions WHERE id = $1 "
                         "UNION ALL SELECT seq, created_at, body, '', '', '', '', 0, 0, 0, 0, '', '' FROM navri_messages "
                         "WHERE session_id = $1 ORDER BY 1",
                         {id});
  if (!r) return Fail(r.error().Wrap("load session"));
  // A first row that is not -1 means messages exist without a session row, which is also treated
  // as not found.
  if (r->Count() == 0 || r->Int(0, 0) != -1) {
    return Fail(Error::Make<NotFoundError>(std::string(id)).Wrap("load session"));
  }
  Conversation c;
  c.Info = InfoFrom(*r, 0, 3);
  auto state = DecodeState(r->Text(0, 2));
  if (!state) return Fail(state.error().Wrap("load session"));
  c.State = std::move(*state);
  // Every row after the first is a message, in seq order.
  c.Messages.reserve(static_cast<size_t>(r->Count() - 1));
  for (int i = 1; i < r->Count(); ++i) {
    auto m = DecodeMessage(r->Text(i, 2));
    // A message that cannot be decoded fails the whole load, and the error names its seq.
    if (!m) return Fail(m.error().Wrap(fmt::format("load session: message {}", r->Int(i, 0))));
    c.Messages.push_back(StoredMessage{.Message = std::move(*m), .At = FromUnixMillis(r->Int(i, 1))});
  }
  return c;
}

Result<SessionInfo> PostgresStore::Info(const Context& ctx, std::string_view id) {
  auto conn = Borrow(ctx);
  if (!conn) return Fail(conn.error().Wrap("read session"));
  auto info = ReadInfo(ctx, **conn, id);
  if (!info) return Fail(info.error().Wrap("read session"));
  return info;
}

Result<SessionPage> PostgresStore::List(const Context& ctx, const ListOptions& opts) {
  auto conn = Borrow(ctx);
  if (!conn) return Fail(conn.error().Wrap("list sessions"));
  // For example, "/a/b" gives "/a/b/", which matches projects below it but not "/a/bc".
  const std::string below = opts.Project.ends_with('/') ? opts.Project : opts.Project + "/";
  auto total = (*conn)->Exec(ctx, "SELECT count(*) FROM navri_sessions WHERE " IN_PROJECT " AND ($3 = '' OR origin = $3)",
                             {opts.Project, below, opts.Origin});
  if (!total) return Fail(total.error().Wrap("list sessions"));
  // Ordering by updated_at with id as a tie-break keeps the order stable between pages, and a
  // negative Offset counts as 0.
  auto r = (*conn)->Exec(ctx,
                         "SELECT " SESSION_COLUMNS " FROM navri_sessions WHERE " IN_PROJECT " "
                         "AND ($5 = '' OR origin = $5) ORDER BY updated_at DESC, id LIMIT $3::bigint OFFSET $4::bigint",
                         {opts.Project, below, opts.Limit > 0 ? Num(opts.Limit) : "ALL",
                          Num(std::max<int64_t>(opts.Offset, 0)), opts.Origin});
  if (!r) return Fail(r.error().Wrap("list sessions"));
  // Total counts every match under the same filters, not only this page.
  SessionPage page{.Total = total->Int(0, 0)};
  for (int i = 0; i < r->Count(); ++i) page.Sessions.push_back(InfoFrom(*r, i));
  return page;
}

Result<std::vector<SessionInfo>> PostgresStore::FindByPrefix(const Context& ctx, std::string_view prefix,
                                                             int64_t limit) {
  auto conn = Borrow(ctx);
  if (!conn) return Fail(conn.error().Wrap("find sessions"));
  // left() compares literally, so % and _ in a prefix match only themselves, as they would not in
  // LIKE.
  auto r = (*conn)->Exec(ctx,
                         "SELECT " SESSION_COLUMNS " FROM navri_sessions WHERE left(id, length($1)) = $1 "
                         "ORDER BY updated_at DESC, id LIMIT $2::bigint",
                         {prefix, limit > 0 ? Num(limit) : "ALL"});
  if (!r) return Fail(r.error().Wrap("find sessions"));
  std::vector<SessionInfo> found;
  for (int i = 0; i < r->Count(); ++i) found.push_back(InfoFrom(*r, i));
  return found;
}

// Sessions first, then their messages in a later statement: an append that
// committed meanwhile has its messages seen and deleted too.
Result<void> PostgresStore::Delete(const Context& ctx, std::string_view id) {
  auto out = Transact(ctx, [&](Conn& c) -> Result<void> {
    auto s = c.Exec(ctx, "DELETE FROM navri_sessions WHERE id = $1", {id});
    if (!s) return Fail(s.error());
    // When no session row exists, the transaction rolls back and NotFoundError is returned.
    if (s->Affected() == 0) return Fail(Error::Make<NotFoundError>(std::string(id)));
    if (auto r = c.Exec(ctx, "DELETE FROM navri_messages WHERE session_id = $1", {id}); !r) return Fail(r.error());
    return {};
  });
  if (!out) return Fail(out.error().Wrap("delete session"));
  return {};
}

Result<int64_t> PostgresStore::Prune(const Context& ctx, TimePoint cutoff) {
  auto out = Transact(ctx, [&](Conn& c) -> Result<int64_t> {
    // RETURNING gives the ids of the deleted sessions, so exactly their messages are removed,
    // within the same transaction.
    auto s = c.Exec(ctx, "DELETE FROM navri_sessions WHERE updated_at < $1::bigint RETURNING id",
                    {Num(UnixMillis(cutoff))});
    if (!s) return Fail(s.error());
    std::vector<std::string> ids;
    for (int i = 0; i < s->Count(); ++i) ids.emplace_back(s->Text(i, 0));
    // When nothing is older than the cutoff, the second statement is skipped and 0 is returned.
    if (ids.empty()) return 0;
    auto r = c.Exec(ctx, "DELETE FROM navri_messages WHERE session_id = ANY($1::text[])", {ArrayLiteral(ids)});
    if (!r) return Fail(r.error());
    return static_cast<int64_t>(ids.size());
  });
  if (!out) return Fail(out.error().Wrap("prune sessions"));
  return out;
}

// The lock lives as long as its connection's server session, so the
// connection stays with the lock until it is released.
Result<std::unique_ptr<SessionLock>> PostgresStore::Lock(const Context& ctx, std::string_view id) {
  // The connection is taken straight from the pool rather than borrowed, so it is not returned
  // when this method ends.
  auto c = pool_->Get(ctx);
  if (!c) return Fail(c.error().Wrap("lock session"));
  // pg_advisory_lock blocks on the server until no other session holds the key. On failure the
  // connection is dropped instead of pooled.
  if (auto r = (*c)->Exec(ctx, "SELECT pg_advisory_lock(hashtextextended($1, 0))", {id}); !r) {
    return Fail(r.error().Wrap("lock session"));
  }
  return std::make_unique<AdvisoryLock>(pool_, std::move(*c), std::string(id));
}

Result<std::unique_ptr<SessionLock>> PostgresStore::TryLock(const Context& ctx, std::string_view id) {
  auto c = pool_->Get(ctx);
  if (!c) return Fail(c.error().Wrap("lock session"));
  auto r = (*c)->Exec(ctx, "SELECT pg_try_advisory_lock(hashtextextended($1, 0))", {id});
  if (!r) return Fail(r.error().Wrap("lock session"));
  // "t" means the lock was taken. Otherwise the connection holds nothing, goes back to the pool,
  // and a null lock reports the session as busy.
  if (r->Text(0, 0) != "t") {
    pool_->Put(std::move(*c));
    return std::unique_ptr<SessionLock>();
  }
  return std::make_unique<AdvisoryLock>(pool_, std::move(*c), std::string(id));
}

}  // namespace

Result<std::unique_ptr<Store>> OpenPostgres(const Context& ctx, const PostgresOptions& opts) {
  auto store = std::make_unique<PostgresStore>(opts);
  // The store is returned only once its layout matches this build; a newer layout fails without
  // any writes.
  if (auto r = store->Migrate(ctx); !r) {
    // Describe masks the password in the URL before it appears in the error.
    return Fail(r.error().Wrap("open session database " + Describe({Location::Kind::kPostgres, opts.url})));
  }
  return store;
}

}  // namespace navri::store
