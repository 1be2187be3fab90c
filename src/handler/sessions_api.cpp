// /api/sessions: the conversations the service has saved.

#include <charconv>
#include <ctime>

#include "base/text.h"
#include "handler/handler.h"
#include "handler/wire.h"
#include "provider/message_json.h"
#include "store/time.h"

namespace navri::handler {

namespace {

// Page size used when the request has no limit. A given limit is clamped into 1..kMaxPage, so
// limit=0 lists one session and limit=1000 lists 500.
constexpr int64_t kDefaultPage = 50;
constexpr int64_t kMaxPage = 500;

// Flattens one stored session for the API, with both times as UTC text. The folder falls back to
// the project when the session has none, so an entry with project "p" and an empty folder shows
// folder "p".
OrderedJson InfoJSON(const store::SessionInfo& s) {
  return OrderedJson{{"id", s.ID},
                     {"title", s.Title},
                     {"model", s.Model},
                     {"project", s.Project},
                     {"folder", s.Folder.empty() ? s.Project : s.Folder},
                     {"origin", s.Origin},
                     {"created_at", store::UTCText(s.CreatedAt)},
                     {"updated_at", store::UTCText(s.UpdatedAt)},
                     {"message_count", s.MessageCount},
                     {"bytes", s.Bytes}};
}

// Every success answer of this file goes out here as a JSON body with a trailing newline, with
// HTML-sensitive characters escaped by the dump option.
Response Send(int status, const OrderedJson& j) {
  Response r;
  r.Status = status;
  http::SetHeader(r.Headers, "Content-Type", "application/json");
  r.Body = DumpJSON(j, {.escape_html = true}) + "\n";
  return r;
}

// A whole non-negative number of the query, or fallback when absent.
Result<int64_t> QueryNumber(std::string_view target, std::string_view name, int64_t fallback) {
  auto q = target.find('?');
  if (q == std::string_view::npos) return fallback;
  // Only the first pair whose name matches counts, and nothing is percent-decoded. For
  // "?limit=20&limit=5" the result is 20, while "?limit" or "?limit=" fails because the value is
  // empty.
  for (std::string_view pair : text::Split(target.substr(q + 1), "&")) {
    auto eq = pair.find('=');
    if (pair.substr(0, eq) != name) continue;
    std::string_view v = eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
    int64_t n = 0;
    // from_chars accepts a leading minus, so negatives are refused only by the n < 0 test. end
    // must reach the value's end, so "12x" parses 12 but still fails, and a number past the int64
    // range fails through ec.
    auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
    if (v.empty() || ec != std::errc() || end != v.data() + v.size() || n < 0) {
      return Fail(Errorf("invalid {}: want a whole number of 0 or more", name));
    }
    return n;
  }
  return fallback;
}

// Maps a store failure to an answer. An error that As recognises as NotFoundError becomes the
// fixed 404 text, and any other takes its status from StatusOf and keeps its own message.
Response StoreError(const Error& err) {
  if (err.As<store::NotFoundError>() != nullptr) return wire::ErrorJSON(404, "session not found");
  return wire::ErrorJSON(StatusOf(err), err.Message());
}

}  // namespace

// Serves the list at /api/sessions and one session at /api/sessions/<id>. The id is cut at a fixed
// prefix length, so only paths that are exactly the list path or start with the item prefix may
// reach here.
Response Router::Sessions(const Context& ctx, const Request& req, std::string_view path) const {
  if (!Authorized(req)) {
    Response r = wire::ErrorJSON(401, "unauthorized");
    http::SetHeader(r.Headers, "WWW-Authenticate", "Bearer");
    return r;
  }
  const auto& db = store_->DB();
  // With no database behind the store there is nothing saved, so every route of this handler
  // answers 404 after the auth check.
  if (!db) return wire::ErrorJSON(404, "the session store is off (session-store none)");
  if (path == "/api/sessions") {
    if (req.Method != "GET") return wire::ErrorJSON(405, "method not allowed");
    auto limit = QueryNumber(req.Target, "limit", kDefaultPage);
    if (!limit) return wire::ErrorJSON(400, limit.error().Message());
    auto offset = QueryNumber(req.Target, "offset", 0);
    if (!offset) return wire::ErrorJSON(400, offset.error().Message());
    // The API's own conversations; ?all=1 adds those of the chat and of navri run.
    auto all = QueryNumber(req.Target, "all", 0);
    if (!all) return wire::ErrorJSON(400, all.error().Message());
    // The answer echoes this clamped limit rather than the requested one. The offset is passed to
    // the store with no upper bound.
    int64_t n = std::clamp<int64_t>(*limit, 1, kMaxPage);
    auto page = db->List(ctx, store::ListOptions{.Project = "",
                                                 .Origin = *all != 0 ? "" : std::string(store::kOriginAPI),
                                                 .Limit = n,
                                                 .Offset = *offset});
    if (!page) return StoreError(page.error());
    OrderedJson list = OrderedJson::array();
    for (const auto& s : page->Sessions) list.push_back(InfoJSON(s));
    return Send(200, OrderedJson{{"sessions", std::move(list)}, {"total", page->Total}, {"limit", n},
                                 {"offset", *offset}});
  }
  std::string id(path.substr(std::string_view("/api/sessions/").size()));
  // An empty id, or one with a further slash as in /api/sessions/abc/messages, is answered as an
  // unknown session.
  if (id.empty() || id.find('/') != std::string::npos) return wire::ErrorJSON(404, "session not found");
  if (req.Method == "DELETE") {
    // A conversation a run holds, here or in another process, is left to it.
    auto held = db->TryLock(ctx, id);
    if (!held) return StoreError(held.error());
    // A false from TryLock means another holder has the session, so the answer is 409 and nothing
    // is deleted.
    if (!*held) return wire::ErrorJSON(409, "session is running: delete it when its run has ended");
    // The database row goes first, and the in-memory copy is dropped only after that succeeds, so
    // a failed delete leaves the cached session in place.
    if (auto r = db->Delete(ctx, id); !r) return StoreError(r.error());
    store_->Drop(id);
    return Send(200, OrderedJson{{"deleted", id}});
  }
  if (req.Method != "GET") return wire::ErrorJSON(405, "method not allowed");
  // GET answers the info fields plus every stored message, each converted through
  // provider::ToJSON, in the order Load returns them.
  auto c = db->Load(ctx, id);
  if (!c) return StoreError(c.error());
  OrderedJson j = InfoJSON(c->Info);
  OrderedJson messages = OrderedJson::array();
  for (const auto& m : c->Messages) messages.push_back(provider::ToJSON(m.Message));
  j["messages"] = std::move(messages);
  return Send(200, j);
}

}  // namespace navri::handler
