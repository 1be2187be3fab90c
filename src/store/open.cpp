/*
 * Turns a session-store setting into a Location, opens the matching backend, and resolves session
 * ids that users type. Paths are expanded against the home directory and made absolute. Postgres
 * URLs are kept verbatim and masked by Describe whenever they are shown.
 */
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "base/text.h"
#include "base/url.h"
#include "store/postgres.h"
#include "store/sqlite.h"
#include "store/store.h"

namespace navri::store {

namespace {

std::string HomeDir() {
  // An unset or empty HOME falls back to the password database, and then to the current directory.
  if (const char* h = std::getenv("HOME"); h != nullptr && *h != '\0') return h;
  if (const passwd* pw = ::getpwuid(::getuid()); pw != nullptr && pw->pw_dir != nullptr) return pw->pw_dir;
  return ".";
}

std::string ExpandPath(std::string_view path) {
  std::string p(path);
  // Only "~" and "~/..." are expanded, so "~/s.db" becomes HOME + "/s.db"; "~user" forms are left
  // alone.
  if (p == "~" || p.starts_with("~/")) p = HomeDir() + p.substr(1);
  std::error_code ec;
  auto abs = std::filesystem::absolute(p, ec);
  // lexically_normal removes "." and ".." without touching the disk; if absolute fails, the
  // expanded path is returned unchanged.
  return ec ? p : abs.lexically_normal().string();
}

}  // namespace

std::string DefaultDatabasePath() { return HomeDir() + "/.navri/sessions.db"; }

// An exact id wins. Only when it is not found and is at least kMinPrefix long is it tried as a
// prefix of stored ids.
Result<std::string> ResolveID(const Context& ctx, Store& s, std::string_view id) {
  auto info = s.Info(ctx, id);
  if (info) return info->ID;
  if (info.error().As<NotFoundError>() == nullptr || id.size() < kMinPrefix) return Fail(info.error());
  // Asking for three results is enough to tell one match from several, and the third result makes
  // the message end in ", ...".
  auto found = s.FindByPrefix(ctx, id, 3);
  if (!found) return Fail(found.error());
  // When no prefix matches either, the original not-found error from Info is returned.
  if (found->empty()) return Fail(info.error());
  if (found->size() > 1) {
    std::vector<std::string> ids;
    for (const auto& f : *found) ids.push_back(f.ID);
    return Fail(Errorf("session id {} is ambiguous: {}{}", text::Quote(id), text::Join(ids, ", "),
                       found->size() > 2 ? ", ..." : ""));
  }
  return found->front().ID;
}

Result<Location> ParseLocation(std::string_view setting, std::string_view home_db) {
  std::string_view s = text::TrimSpace(setting);
  // An empty or "sqlite" setting uses the default database given by the caller.
  if (s.empty() || s == "sqlite") return Location{Location::Kind::kSQLite, std::string(home_db)};
  if (s == "none") return Location{Location::Kind::kNone, ""};
  if (s.starts_with("sqlite:")) {
    // Seven is the length of "sqlite:", so "sqlite:~/s.db" yields "~/s.db" before expansion.
    std::string_view path = s.substr(7);
    if (path.empty()) return Fail(Error("session store sqlite: needs a file path after the colon"));
    return Location{Location::Kind::kSQLite, ExpandPath(path)};
  }
  if (s.starts_with("postgres://") || s.starts_with("postgresql://")) {
    // The URL is kept whole, credentials included, so it must go through Describe before it is
    // printed.
    return Location{Location::Kind::kPostgres, std::string(s)};
  }
  return Fail(Errorf("invalid session store {}: want sqlite, sqlite:<path>, postgres://... or none", text::Quote(s)));
}

// The URL with its password replaced, for messages and logs.
std::string Describe(const Location& loc) {
  switch (loc.kind) {
    case Location::Kind::kNone:
      return "none";
    case Location::Kind::kSQLite:
      return loc.target;
    case Location::Kind::kPostgres:
      break;
  }
  return url::MaskSecrets(loc.target);
}

Result<std::unique_ptr<Store>> Open(const Context& ctx, const Location& loc, std::function<void(const std::string&)> warn) {
  switch (loc.kind) {
    case Location::Kind::kNone:
      // A successful null store means that no database is used.
      return std::unique_ptr<Store>();
    case Location::Kind::kSQLite:
      return OpenSQLite(ctx, SQLiteOptions{.path = loc.target, .warn = std::move(warn)});
    case Location::Kind::kPostgres:
      return OpenPostgres(ctx, PostgresOptions{.url = loc.target});
  }
  return Fail(Error("unknown session store kind"));
}

}  // namespace navri::store
