#pragma once

#include <chrono>
#include <functional>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "provider/provider.h"

// Saved conversations: what the conversation memory holds, kept in a
// database so that a conversation outlives the process that had it.
namespace navri::store {

using TimePoint = std::chrono::system_clock::time_point;

// One saved conversation as lists show it.
struct SessionInfo {
  std::string ID;
  std::string Title;    // the first request, cut; "" until one was saved
  std::string Model;
  std::string Project;  // the project the conversation belongs to
  std::string Folder;   // the folder it was started in; "" when not recorded (older conversations)
  std::string Origin;   // where it was held: kOriginChat, kOriginRun or kOriginAPI
  TimePoint CreatedAt;
  TimePoint UpdatedAt;
  int64_t MessageCount = 0;
  int64_t Bytes = 0;    // size of the saved messages and state

  bool operator==(const SessionInfo&) const = default;
};

struct StoredMessage {
  provider::Message Message;
  TimePoint At;

  bool operator==(const StoredMessage&) const = default;
};

// A condensation summary standing for the messages [Start, End).
struct Summary {
  int64_t ID = 0;
  int64_t Start = 0;
  int64_t End = 0;
  std::string Text;
  int64_t SummaryTokens = 0;
  int64_t OriginalTokens = 0;
  TimePoint CreatedAt;

  bool operator==(const Summary&) const = default;
};

struct Fact {
  std::string Type;
  std::string Content;
  TimePoint At;
  int64_t ExchangeID = 0;

  bool operator==(const Fact&) const = default;
};

// Everything of a conversation's memory besides its messages. Saved as one
// versioned JSON document, replaced as a whole.
struct MemoryState {
  std::vector<Summary> Summaries;
  std::vector<Fact> Timeline;
  int64_t InputTokens = 0;
  // Fields of the memory layer's own (counters, cursors) kept as they are.
  Json Extra = Json::object();

  bool operator==(const MemoryState&) const = default;
};

inline constexpr int kStateVersion = 1;
// The database layout this program writes. An older database is migrated
// on open; a newer one is refused and left as it is.
inline constexpr int kSchemaVersion = 3;

// The state document; a document written by a newer program is refused.
std::string EncodeState(const MemoryState& s);
Result<MemoryState> DecodeState(std::string_view text);
// The message as saved: its JSON form.
std::string EncodeMessage(const provider::Message& m);
Result<provider::Message> DecodeMessage(std::string_view text);

struct Conversation {
  SessionInfo Info;
  std::vector<StoredMessage> Messages;
  MemoryState State;
};

// Where a conversation was held.
inline constexpr std::string_view kOriginChat = "chat";
inline constexpr std::string_view kOriginRun = "run";
inline constexpr std::string_view kOriginAPI = "api";

struct NewSession {
  std::string ID;  // "" for a fresh random one
  std::string Model;
  std::string Project;
  std::string Folder;  // where it started; "" for the project folder itself
  std::string Origin = std::string(kOriginChat);
};

struct ListOptions {
  // "" for every project. Conversations saved before they recorded their
  // project hold their folder there instead: those of folders below Project
  // count as Project's too.
  std::string Project;
  std::string Origin;   // "" for every origin
  int64_t Limit = 50;   // <= 0 for no limit
  int64_t Offset = 0;
};

// Newest first (by last update).
struct SessionPage {
  std::vector<SessionInfo> Sessions;
  int64_t Total = 0;  // matches across all pages
};

// Held while a run uses a session; released when destroyed.
class SessionLock {
 public:
  virtual ~SessionLock() = default;
};

// The session does not exist. Found through wraps with Error::As.
struct NotFoundError : ErrorNode {
  explicit NotFoundError(std::string id);
  std::string ID;
};

// The database cannot be reached; the operation may succeed later (the
// service answers 503). Found through wraps with Error::As.
struct UnavailableError : ErrorNode {
  explicit UnavailableError(const Error& cause);
};
Error Unavailable(const Error& cause);

// Title of a conversation from its first request: first line, cut.
std::string TitleFrom(std::string_view request);

// Every operation is one transaction: it happens whole or not at all, also
// when the process is killed. Safe to use from several tasks at once.
class Store {
 public:
  virtual ~Store() = default;

  virtual Result<SessionInfo> Create(const Context& ctx, const NewSession& s) = 0;
  // Adds messages at the end of the conversation and, when state is given,
  // replaces the memory state in the same transaction. The first user
  // message gives the conversation its title.
  virtual Result<void> Append(const Context& ctx, std::string_view id, std::span<const provider::Message> messages,
                              const MemoryState* state = nullptr) = 0;
  virtual Result<void> SaveState(const Context& ctx, std::string_view id, const MemoryState& state) = 0;
  // Replaces every message and the state (the conversation was rewritten).
  virtual Result<void> Replace(const Context& ctx, std::string_view id, std::span<const provider::Message> messages,
                               const MemoryState& state) = 0;
  virtual Result<Conversation> Load(const Context& ctx, std::string_view id) = 0;
  virtual Result<SessionInfo> Info(const Context& ctx, std::string_view id) = 0;
  virtual Result<SessionPage> List(const Context& ctx, const ListOptions& opts) = 0;
  // The sessions whose id starts with prefix (at most limit of them).
  virtual Result<std::vector<SessionInfo>> FindByPrefix(const Context& ctx, std::string_view prefix,
                                                        int64_t limit) = 0;
  virtual Result<void> Delete(const Context& ctx, std::string_view id) = 0;
  // Deletes the sessions not updated since cutoff; how many went.
  virtual Result<int64_t> Prune(const Context& ctx, TimePoint cutoff) = 0;
  // Waits until no other run holds the session, here or in another process.
  virtual Result<std::unique_ptr<SessionLock>> Lock(const Context& ctx, std::string_view id) = 0;
  // The lock when the session is free at once; a null lock when another run holds it.
  virtual Result<std::unique_ptr<SessionLock>> TryLock(const Context& ctx, std::string_view id) = 0;
};

// "just now", "5m ago", "3h ago", "2d ago".
std::string AgeText(TimePoint t, TimePoint now);
// "512 B", "3 KB", "1.2 MB".
std::string SizeText(int64_t bytes);
// One line for a pick list: short id, title, age, model, size.
std::string PickLine(const SessionInfo& s, TimePoint now);

// Shortest prefix of an id that ResolveID looks up.
inline constexpr size_t kMinPrefix = 4;
// A full id, or a unique prefix (kMinPrefix characters or more) of one; an
// ambiguous prefix is refused with the matches.
Result<std::string> ResolveID(const Context& ctx, Store& s, std::string_view id);

// Where conversations are kept, from the session-store setting.
struct Location {
  enum class Kind { kNone, kSQLite, kPostgres };
  Kind kind = Kind::kNone;
  std::string target;  // the database file, or the PostgreSQL URL
};

// "sqlite" (home_db), "sqlite:<path>", "postgres://…" / "postgresql://…", "none".
Result<Location> ParseLocation(std::string_view setting, std::string_view home_db);
// ~/.navri/sessions.db
std::string DefaultDatabasePath();
// loc for messages: the file, or the URL without its password.
std::string Describe(const Location& loc);
// The store at loc; nullptr for kNone. warn hears what opening changed on its
// own (a database file others could read, made private).
Result<std::unique_ptr<Store>> Open(const Context& ctx, const Location& loc,
                                    std::function<void(const std::string&)> warn = nullptr);

}  // namespace navri::store
