/*
 * Signs an MCP client in to an HTTP server with OAuth and keeps the result. Discovery reads the
 * server's protected-resource metadata and its authorization server's metadata, falling back to
 * the server's own origin. OAuthAuthorizer then picks a client identity and runs the
 * authorization-code, client-credentials or jwt-bearer flow. Keep merges the token into a
 * per-server entry held in memory and in a TokenStore JSON file keyed by server URL. Callers read
 * Header for each request and call Challenge on a 401 or 403, which refreshes, steps up scopes or
 * signs in anew; Login runs the interactive sign-in directly.
 */
#include "mcp/oauth.h"
#include "mcp/oauth_internal.h"

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <set>

#include "base/file.h"
#include "base/http_client.h"
#include "base/random.h"
#include "base/subprocess.h"
#include "base/text.h"
#include "mcp/crypto.h"
#include "mcp/oauth_callback.h"

namespace navri::mcp::oauth {

namespace {

using namespace std::chrono_literals;

// Every metadata, registration and token request gives up after this long.
constexpr Duration kRequestTimeout = 30s;
// 1 MiB: the cap on a metadata body, the token file and a private key file.
constexpr size_t kMaxDocument = 1 << 20;
// Step-up to more scopes after a 403, per authorizer: a server that keeps refusing is not asked forever.
constexpr int kMaxStepUps = 2;

// Seconds since the Unix epoch, the unit of expires_at and of the JWT iat and exp claims.
int64_t Now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Keeps only the unreserved characters and writes every other byte as %XX in upper-case hex, so "a
// b/c" becomes "a%20b%2Fc". A multi-byte UTF-8 character becomes one %XX per byte.
std::string PercentEncode(std::string_view s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) != 0 || c == '-' || c == '.' || c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// Joins fields in their given order as key=value pairs separated by '&': {{"a","1"},{"b","x y"}}
// gives "a=1&b=x%20y".
std::string Form(const std::vector<std::pair<std::string, std::string>>& fields) {
  std::string out;
  for (const auto& [k, v] : fields) {
    if (!out.empty()) out += '&';
    out += PercentEncode(k) + "=" + PercentEncode(v);
  }
  return out;
}

// "https://host:port" and "/path" of a URL (the query and fragment dropped).
struct Url {
  std::string origin;
  std::string path;
};

Url SplitUrl(std::string_view url) {
  Url u;
  auto scheme = url.find("://");
  // Without "://" the search starts at the beginning, so everything up to the first '/' is the
  // origin.
  size_t host_start = scheme == std::string_view::npos ? 0 : scheme + 3;
  size_t path_start = url.find_first_of("/?#", host_start);
  u.origin = std::string(url.substr(0, path_start));
  if (path_start != std::string_view::npos && url[path_start] == '/') {
    std::string_view rest = url.substr(path_start);
    u.path = std::string(rest.substr(0, rest.find_first_of("?#")));
  }
  if (u.path == "/") u.path.clear();
  return u;
}

// Trailing slashes go but a lone "/" stays, so "/a//" becomes "/a".
std::string TrimSlash(std::string s) {
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

// The server's own URL names the resource the token is for; a document may
// name it or a prefix of it, with any letter case in scheme and host.
bool SameResource(const std::string& resource, const std::string& server_url) {
  Url r = SplitUrl(resource);
  Url s = SplitUrl(server_url);
  if (text::ToLower(r.origin) != text::ToLower(s.origin)) return false;
  std::string rp = TrimSlash(r.path);
  std::string sp = TrimSlash(s.path);
  return rp.empty() || sp == rp || sp.starts_with(rp + "/");
}

Result<Json> GetJson(const Context& ctx, const std::string& url) {
  http::Client client;
  http::Request req;
  req.url = url;
  http::SetHeader(req.headers, "Accept", "application/json");
  req.timeout = kRequestTimeout;
  // The body is capped at kMaxDocument, and any status outside 2xx fails before the body is
  // parsed.
  req.max_body = kMaxDocument;
  auto r = client.Do(ctx, req);
  if (!r) return Fail(r.error());
  if (r->status / 100 != 2) return Fail(Errorf("GET {}: status {}", url, r->status));
  auto doc = ParseJSON(r->body);
  // A body that parses but is not an object, such as an array, is a failure too.
  if (!doc || !doc->is_object()) return Fail(Errorf("GET {}: not a JSON object", url));
  return std::move(*doc);
}

// The first of urls that answers with a JSON object.
Result<Json> FirstDocument(const Context& ctx, const std::vector<std::string>& urls) {
  // Returned only when urls is empty; otherwise the error of the last location tried is returned.
  Error last("no location to try");
  for (const auto& u : urls) {
    auto doc = GetJson(ctx, u);
    if (doc) return doc;
    // A cancelled ctx stops the search with the context's error instead of trying the remaining
    // locations.
    if (ctx.Done()) return Fail(ctx.Err());
    last = doc.error();
  }
  return Fail(last);
}

// Non-string entries are skipped; a missing or non-array member gives an empty list.
std::vector<std::string> ScopeList(const Json& doc) {
  std::vector<std::string> out;
  if (auto s = doc.find("scopes_supported"); s != doc.end() && s->is_array()) {
    for (const auto& v : *s) {
      if (v.is_string()) out.push_back(v.get<std::string>());
    }
  }
  return out;
}

// True only when doc[key] is an array holding value as a string.
bool Lists(const Json& doc, const char* key, std::string_view value) {
  auto it = doc.find(key);
  if (it == doc.end() || !it->is_array()) return false;
  for (const auto& v : *it) {
    if (v.is_string() && v.get<std::string>() == value) return true;
  }
  return false;
}

// What discovery found out about the server and its authorization server.
struct Discovery {
  // The server URL by default, replaced by the metadata's own resource once SameResource accepts
  // it.
  std::string resource;  // sent as the resource parameter
  Json prm;              // protected-resource metadata; null in the 2025-03-26 fallback
  Json as;               // authorization-server metadata (endpoints filled in for the fallback)
};

Result<Json> ResourceMetadata(const Context& ctx, const std::string& server_url, const std::string& hinted) {
  // A resource_metadata URL from the challenge is fetched alone, with no well-known fallback.
  if (!hinted.empty()) return GetJson(ctx, hinted);
  Url u = SplitUrl(server_url);
  std::vector<std::string> urls;
  if (!u.path.empty()) urls.push_back(u.origin + "/.well-known/oauth-protected-resource" + u.path);
  urls.push_back(u.origin + "/.well-known/oauth-protected-resource");
  return FirstDocument(ctx, urls);
}

Result<Json> ServerMetadata(const Context& ctx, const std::string& issuer) {
  Url u = SplitUrl(TrimSlash(issuer));
  std::vector<std::string> urls;
  if (!u.path.empty()) {
    urls = {u.origin + "/.well-known/oauth-authorization-server" + u.path,
            u.origin + "/.well-known/openid-configuration" + u.path, u.origin + u.path + "/.well-known/openid-configuration"};
  } else {
    urls = {u.origin + "/.well-known/oauth-authorization-server", u.origin + "/.well-known/openid-configuration"};
  }
  return FirstDocument(ctx, urls);
}

Result<Discovery> Discover(const Context& ctx, const std::string& server_url, const std::string& resource_metadata) {
  Discovery d;
  d.resource = server_url;
  auto prm = ResourceMetadata(ctx, server_url, resource_metadata);
  if (prm) {
    std::string resource = GetString(*prm, "resource");
    // Metadata naming another resource ends discovery with an error rather than a fallback, so no
    // token is requested for a resource outside this server.
    if (resource.empty() || !SameResource(resource, server_url)) {
      return Fail(Errorf("protected resource metadata names resource {}, not this server ({})", text::Quote(resource),
                         server_url));
    }
    d.resource = resource;
    d.prm = std::move(*prm);
    auto servers = d.prm.find("authorization_servers");
    // Only the first listed authorization server is used, and it must be a string.
    if (servers == d.prm.end() || !servers->is_array() || servers->empty() || !(*servers)[0].is_string()) {
      return Fail(Error("protected resource metadata names no authorization server"));
    }
    auto as = ServerMetadata(ctx, (*servers)[0].get<std::string>());
    if (!as) return Fail(as.error().Wrap("authorization server metadata"));
    d.as = std::move(*as);
    return d;
  }
  // Any failure to fetch resource metadata leads to the fallback, except a cancelled ctx.
  if (ctx.Done()) return Fail(ctx.Err());
  // Servers of the 2025-03-26 revision: the server's own origin is the authorization server.
  std::string origin = SplitUrl(server_url).origin;
  auto as = ServerMetadata(ctx, origin);
  // Without metadata the issuer is the origin itself, and every endpoint comes from the defaults
  // below.
  d.as = as ? std::move(*as) : Json{{"issuer", origin}};
  for (auto [key, path] : {std::pair{"authorization_endpoint", "/authorize"}, {"token_endpoint", "/token"},
                           {"registration_endpoint", "/register"}}) {
    if (!d.as.contains(key)) d.as[key] = origin + path;
  }
  return d;
}

}  // namespace

std::string DefaultTokenFile() {
  const char* home = std::getenv("HOME");
  // With HOME unset the path starts at the root directory.
  return std::string(home != nullptr ? home : "") + "/.navri/mcp-tokens.json";
}

// Base64 with the URL-safe alphabet and no padding. Each 3 bytes give 4 characters, and a trailing
// 1 or 2 bytes give 2 or 3, so 4 bytes encode to 6 characters and 32 bytes to 43.
std::string Base64Url(std::string_view bytes) {
  static const char* abc = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    uint32_t n = (uint32_t(uint8_t(bytes[i])) << 16) | (uint32_t(uint8_t(bytes[i + 1])) << 8) | uint8_t(bytes[i + 2]);
    for (int s : {18, 12, 6, 0}) out += abc[(n >> s) & 63];
  }
  if (i + 1 == bytes.size()) {
    uint32_t n = uint32_t(uint8_t(bytes[i])) << 16;
    out += abc[(n >> 18) & 63];
    out += abc[(n >> 12) & 63];
  } else if (i + 2 == bytes.size()) {
    uint32_t n = (uint32_t(uint8_t(bytes[i])) << 16) | (uint32_t(uint8_t(bytes[i + 1])) << 8);
    for (int s : {18, 12, 6}) out += abc[(n >> s) & 63];
  }
  return out;
}

// A failed digest yields an empty string rather than an error.
std::string Sha256(std::string_view data) { return crypto::Sha256(data).value_or(""); }

// Parses a WWW-Authenticate value: the first word, the scheme, is skipped and lower-cased
// key=value pairs follow. `Bearer error="insufficient_scope", scope="a b"` gives error and scope
// entries with "a b" unquoted. A value without a space yields an empty map, parsing stops at the
// first piece without '=', and a repeated key keeps its last value.
std::map<std::string, std::string> ParseChallenge(std::string_view header) {
  std::map<std::string, std::string> out;
  auto sp = header.find(' ');
  if (sp == std::string_view::npos) return out;
  std::string_view rest = header.substr(sp + 1);
  while (!rest.empty()) {
    rest = text::TrimSpace(rest);
    auto eq = rest.find('=');
    if (eq == std::string_view::npos) break;
    std::string key = text::ToLower(text::TrimSpace(rest.substr(0, eq)));
    rest = text::TrimSpace(rest.substr(eq + 1));
    std::string value;
    if (!rest.empty() && rest.front() == '"') {
      size_t i = 1;
      for (; i < rest.size() && rest[i] != '"'; ++i) {
        // A backslash makes the next character literal, so \" stays inside the value.
        if (rest[i] == '\\' && i + 1 < rest.size()) ++i;
        value += rest[i];
      }
      // Skips the closing quote too, or the rest of the text when the quote is missing.
      rest.remove_prefix(std::min(rest.size(), i + 1));
    } else {
      // An unquoted value runs to the next comma and is trimmed.
      auto end = rest.find(',');
      value = std::string(text::TrimSpace(rest.substr(0, end)));
      rest.remove_prefix(end == std::string_view::npos ? rest.size() : end);
    }
    out[key] = value;
    rest = text::TrimSpace(rest);
    if (!rest.empty() && rest.front() == ',') rest.remove_prefix(1);
  }
  return out;
}

Result<Json> TokenStore::ReadAll() const {
  auto data = file::ReadFile(path_, kMaxDocument);
  if (!data) {
    struct stat st {};
    // A missing file reads as an empty object; an existing file that cannot be read is an error.
    if (::stat(path_.c_str(), &st) != 0) return Json::object();  // no file yet
    return Fail(data.error());
  }
  auto doc = ParseJSON(*data);
  // Unparsable content is an error rather than an empty store, so Save does not overwrite it.
  if (!doc || !doc->is_object()) return Fail(Error("read " + path_ + ": not a JSON object"));
  return std::move(*doc);
}

Result<Json> TokenStore::Load(const std::string& server_url) const {
  auto all = ReadAll();
  if (!all) return Fail(all.error());
  auto it = all->find(server_url);
  // Null when the store has no entry for this URL.
  return it == all->end() ? Json() : *it;
}

// Reads the whole file, replaces one server's entry and writes everything back atomically, so
// other servers' entries are kept.
Result<void> TokenStore::Save(const std::string& server_url, const Json& entry) const {
  auto all = ReadAll();
  if (!all) return Fail(all.error());
  (*all)[server_url] = entry;
  auto dir = std::string(std::string_view(path_).substr(0, path_.rfind('/')));
  // The directory is created private (0700) before the first write.
  if (auto ok = file::MakeDirs(dir, 0700); !ok) return ok;
  if (auto ok = file::WriteFileAtomic(path_, DumpJSON(*all, {.indent = 2}), {.mode = 0600}); !ok) return ok;
  // A file made by hand with a looser mode is tightened: it holds secrets.
  ::chmod(path_.c_str(), 0600);
  return {};
}

Result<bool> TokenStore::Forget(const std::string& server_url) const {
  auto all = ReadAll();
  if (!all) return Fail(all.error());
  // Nothing is written when the URL had no entry; false tells the caller so.
  if (all->erase(server_url) == 0) return false;
  if (auto ok = file::WriteFileAtomic(path_, DumpJSON(*all, {.indent = 2}), {.mode = 0600}); !ok) return Fail(ok.error());
  ::chmod(path_.c_str(), 0600);
  return true;
}

namespace {

// One server's sign-in: tokens in memory and in the store, and the flows that get them.
class OAuthAuthorizer : public Authorizer, public std::enable_shared_from_this<OAuthAuthorizer> {
 public:
  // store_ reads opts_.token_file after opts_ is initialized, which the fields' declaration order
  // guarantees; reordering those fields would break this.
  OAuthAuthorizer(std::string server_url, Options opts)
      : server_url_(std::move(server_url)), opts_(std::move(opts)), store_(opts_.token_file) {}

  // Loads the stored entry on first use and returns "Bearer <token>", or an empty string when no
  // access token is known. Only mu_ is taken, so Header does not wait for a whole sign-in flow
  // running under flow_mu_.
  std::string Header() override {
    std::lock_guard lock(mu_);
    Loaded();
    std::string token = GetString(entry_, "access_token");
    return token.empty() ? "" : "Bearer " + token;
  }

  Result<bool> Challenge(const Context& ctx, int status, const std::string& www_authenticate) override;
  Result<void> SignIn(const Context& ctx, const std::map<std::string, std::string>& challenge);

 private:
  void Loaded();
  Result<bool> Refresh(const Context& ctx);
  Result<void> ClientIdentity(const Context& ctx, const Discovery& d, const std::string& redirect_uri, Json& client);
  std::string Scope(const Discovery& d, const std::map<std::string, std::string>& challenge) const;
  Result<Json> AuthorizationCode(const Context& ctx, const Discovery& d, Json& client, const std::string& scope);
  Result<Json> ClientCredentials(const Context& ctx, const Discovery& d, const Json& client, const std::string& scope);
  Result<Json> JwtBearer(const Context& ctx, const Discovery& d, const Json& client, const std::string& scope);
  Result<Json> TokenRequest(const Context& ctx, const Json& as, const Json& client,
                            std::vector<std::pair<std::string, std::string>> fields);
  Result<void> Keep(Json token, const Discovery* d, const Json& client);

  std::string server_url_;
  Options opts_;
  TokenStore store_;
  std::mutex mu_;  // entry_, loaded_, step_ups_
  Json entry_;
  bool loaded_ = false;
  // Step-ups granted so far, capped at kMaxStepUps.
  int step_ups_ = 0;
  std::mutex flow_mu_;      // one sign-in at a time; guards last_scope_
  std::string last_scope_;  // what the last sign-in asked for
};

// Must be called with mu_ held. It loads at most once, even when the load fails, so a broken store
// is not reread on every request.
void OAuthAuthorizer::Loaded() {
  if (loaded_) return;
  loaded_ = true;
  if (opts_.token_file.empty()) return;
  // A missing or non-object entry leaves entry_ null.
  if (auto e = store_.Load(server_url_); e && e->is_object()) entry_ = std::move(*e);
}

Result<bool> OAuthAuthorizer::Challenge(const Context& ctx, int status, const std::string& www_authenticate) {
  // flow_mu_ is taken before mu_, the order the class keeps. Concurrent challenges run one after
  // another, so a second caller starts only after the first has finished its refresh or sign-in.
  std::lock_guard flow(flow_mu_);
  auto challenge = ParseChallenge(www_authenticate);
  // A 403 leads to a new sign-in only for insufficient_scope, and at most kMaxStepUps times; any
  // other 403 returns false and the refusal stands.
  if (status == 403) {
    if (challenge["error"] != "insufficient_scope") return false;
    std::lock_guard lock(mu_);
    if (step_ups_ >= kMaxStepUps) return false;
    ++step_ups_;
  } else if (auto refreshed = Refresh(ctx); refreshed && *refreshed) {
    return true;
  }
  // Without interactive sign-in the caller gets an AuthRequiredError, which ConnectServer turns
  // into a sign-in hint.
  if (!opts_.interactive) {
    auto node = std::make_shared<AuthRequiredError>();
    node->message = status == 403 ? "server requires more scopes (status 403)" : "server requires sign-in (status 401)";
    return Fail(Error(std::shared_ptr<const ErrorNode>(std::move(node))));
  }
  if (auto ok = SignIn(ctx, challenge); !ok) return Fail(ok.error());
  return true;
}

Result<bool> OAuthAuthorizer::Refresh(const Context& ctx) {
  Json entry;
  {
    std::lock_guard lock(mu_);
    Loaded();
    // The entry is copied so the token request runs without mu_ held.
    entry = entry_;
  }
  std::string refresh = GetString(entry, "refresh_token");
  // No network call is made without a refresh token and stored authorization-server metadata, or
  // once a refresh has failed.
  if (refresh.empty() || !entry.contains("as") || GetBool(entry, "refresh_failed")) return false;
  std::vector<std::pair<std::string, std::string>> fields = {{"grant_type", "refresh_token"},
                                                             {"refresh_token", refresh}};
  // The resource is sent only when the entry stored one.
  if (std::string r = GetString(entry, "resource"); !r.empty()) fields.emplace_back("resource", r);
  auto token = TokenRequest(ctx, entry["as"], entry.value("client", Json::object()), std::move(fields));
  if (!token) {
    opts_.logger.Debug("mcp token refresh failed", {{"error", token.error()}});
    std::lock_guard lock(mu_);
    // The mark makes later challenges skip refresh and go straight to sign-in; Keep clears it with
    // the next token.
    entry_["refresh_failed"] = true;
    return false;
  }
  // A server that does not rotate refresh tokens answers without one, so the old one is kept.
  if (!token->contains("refresh_token")) (*token)["refresh_token"] = refresh;
  // A null discovery keeps the entry's stored as and resource.
  if (auto ok = Keep(std::move(*token), nullptr, entry.value("client", Json::object())); !ok) return Fail(ok.error());
  return true;
}

// The challenge's scope wins and absorbs last_scope_: after a sign-in asking "a", a challenge
// asking "b" gives "b a". Without a challenge scope, scopes_supported from the resource metadata
// is used.
std::string OAuthAuthorizer::Scope(const Discovery& d, const std::map<std::string, std::string>& challenge) const {
  std::string scope;
  if (auto it = challenge.find("scope"); it != challenge.end()) {
    scope = it->second;
    // Stepping up keeps what was granted before: the new token must serve the earlier calls too.
    for (auto word : text::Fields(last_scope_)) {
      auto have = text::Fields(scope);
      if (std::find(have.begin(), have.end(), word) == have.end()) scope += " " + std::string(word);
    }
  } else if (auto list = ScopeList(d.prm); !list.empty()) {
    scope = text::Join(list, " ");
  }
  // A refresh token keeps the user signed in; ask for it where the server offers it.
  auto words = text::Fields(scope);
  // offline_access is appended once, and only when the authorization server lists it and the grant
  // is not client_credentials; "b a" becomes "b a offline_access".
  if (Lists(d.as, "scopes_supported", "offline_access") &&
      std::find(words.begin(), words.end(), std::string_view("offline_access")) == words.end() &&
      opts_.grant != "client_credentials") {
    scope += scope.empty() ? "offline_access" : " offline_access";
  }
  return scope;
}

Result<void> OAuthAuthorizer::SignIn(const Context& ctx, const std::map<std::string, std::string>& challenge) {
  auto it = challenge.find("resource_metadata");
  // The challenge's resource_metadata URL, when present, points discovery straight at the
  // metadata.
  auto d = Discover(ctx, server_url_, it == challenge.end() ? "" : it->second);
  if (!d) return Fail(d.error());
  std::string scope = Scope(*d, challenge);
  // Recorded before the flow runs, so a later step-up builds on what was asked even if this
  // sign-in fails.
  last_scope_ = scope;
  Json client;
  Result<Json> token;
  // Any grant other than these two runs the browser-based authorization code flow, which gets its
  // client identity itself once it knows its redirect URI.
  if (opts_.grant == "client_credentials") {
    if (auto ok = ClientIdentity(ctx, *d, "", client); !ok) return ok;
    token = ClientCredentials(ctx, *d, client, scope);
  } else if (opts_.grant == "jwt-bearer") {
    if (auto ok = ClientIdentity(ctx, *d, "", client); !ok) return ok;
    token = JwtBearer(ctx, *d, client, scope);
  } else {
    token = AuthorizationCode(ctx, *d, client, scope);
  }
  if (!token) return Fail(token.error());
  // The discovery is stored with the token because Refresh later needs it.
  return Keep(std::move(*token), &*d, client);
}

Result<void> OAuthAuthorizer::Keep(Json token, const Discovery* d, const Json& client) {
  if (GetString(token, "access_token").empty()) return Fail(Error("token response has no access_token"));
  std::lock_guard lock(mu_);
  // Merges onto the current entry, so fields the token response lacks, such as refresh_token, keep
  // their old values.
  Json entry = entry_.is_object() ? entry_ : Json::object();
  entry["access_token"] = token["access_token"];
  if (token.contains("refresh_token")) entry["refresh_token"] = token["refresh_token"];
  entry.erase("refresh_failed");
  // expires_in 3600 received when Now() is 1000 stores expires_at 4600.
  if (auto e = token.find("expires_in"); e != token.end() && e->is_number()) entry["expires_at"] = Now() + e->get<int64_t>();
  if (token.contains("scope")) entry["scope"] = token["scope"];
  entry["client"] = client;
  if (d != nullptr) {
    entry["as"] = d->as;
    entry["resource"] = d->resource;
  }
  entry_ = std::move(entry);
  // With no token file the token lives in memory only.
  if (opts_.token_file.empty()) return {};
  // The file is written while mu_ is held, so Header waits for the save.
  if (auto ok = store_.Save(server_url_, entry_); !ok) return Fail(ok.error().Wrap("save token"));
  return {};
}

// Picks the client identity in this order: a configured client_id with its secret, then a client
// metadata document URL when the server supports one, else dynamic registration.
Result<void> OAuthAuthorizer::ClientIdentity(const Context& ctx, const Discovery& d, const std::string& redirect_uri,
                                             Json& client) {
  if (!opts_.client_id.empty()) {
    client = {{"client_id", opts_.client_id}};
    if (!opts_.client_secret.empty()) client["client_secret"] = opts_.client_secret;
    return {};
  }
  if (!opts_.client_metadata_url.empty() && GetBool(d.as, "client_id_metadata_document_supported")) {
    client = {{"client_id", opts_.client_metadata_url}};
    return {};
  }
  std::string endpoint = GetString(d.as, "registration_endpoint");
  if (endpoint.empty()) {
    return Fail(Error("the authorization server offers no client registration: pass --client-id"));
  }
  std::string method = "client_secret_basic";
  // Takes the first of these the server lists, in this order; if it lists none,
  // client_secret_basic.
  for (const char* m : {"none", "client_secret_basic", "client_secret_post"}) {
    if (Lists(d.as, "token_endpoint_auth_methods_supported", m)) {
      method = m;
      break;
    }
  }
  // Registration asks only for the grant this authorizer uses; client_credentials registers no
  // redirect URIs and no response types.
  Json request = {{"client_name", "navri"},
                  {"redirect_uris", redirect_uri.empty() ? Json::array() : Json::array({redirect_uri})},
                  {"grant_types", opts_.grant == "client_credentials" ? Json::array({"client_credentials"})
                                                                      : Json::array({"authorization_code", "refresh_token"})},
                  {"response_types", opts_.grant == "client_credentials" ? Json::array() : Json::array({"code"})},
                  {"token_endpoint_auth_method", method}};
  http::Client http;
  http::Request req{.method = "POST", .url = endpoint, .body = DumpJSON(request), .timeout = kRequestTimeout};
  http::SetHeader(req.headers, "Content-Type", "application/json");
  http::SetHeader(req.headers, "Accept", "application/json");
  auto r = http.Do(ctx, req);
  if (!r) return Fail(r.error().Wrap("register client"));
  auto doc = ParseJSON(r->body);
  // A non-2xx status, an unparsable body or a missing client_id fails registration, reporting only
  // the status.
  if (r->status / 100 != 2 || !doc || !doc->is_object() || GetString(*doc, "client_id").empty()) {
    return Fail(Errorf("register client: status {}", r->status));
  }
  client = {{"client_id", (*doc)["client_id"]}};
  if (std::string secret = GetString(*doc, "client_secret"); !secret.empty()) client["client_secret"] = secret;
  // The server's answer is kept, falling back to the requested method, so TokenRequest
  // authenticates as registered.
  client["token_endpoint_auth_method"] = GetString(*doc, "token_endpoint_auth_method", method);
  return {};
}

Result<Json> OAuthAuthorizer::AuthorizationCode(const Context& ctx, const Discovery& d, Json& client,
                                                const std::string& scope) {
  // The local callback listener opens first because its address is the redirect URI that
  // registration and the authorization request must name.
  auto listener = CallbackListener::Open();
  if (!listener) return Fail(listener.error().Wrap("callback listener"));
  std::string redirect_uri = (*listener)->RedirectUri();
  if (auto ok = ClientIdentity(ctx, d, redirect_uri, client); !ok) return Fail(ok.error());
  // PKCE: 32 random bytes give a 43-character verifier. The challenge sent is the Base64Url of its
  // SHA-256 digest, and the verifier itself goes only to the token endpoint.
  auto verifier_bytes = random::Bytes(32);
  auto state_bytes = random::Bytes(16);
  if (!verifier_bytes || !state_bytes) return Fail(Error("no random bytes"));
  std::string verifier = Base64Url(*verifier_bytes);
  // state (16 bytes, 22 characters) is passed to Wait to match the callback to this request.
  std::string state = Base64Url(*state_bytes);
  auto digest = crypto::Sha256(verifier);
  if (!digest) return Fail(digest.error());
  std::vector<std::pair<std::string, std::string>> q = {
      {"response_type", "code"},       {"client_id", GetString(client, "client_id")},
      {"redirect_uri", redirect_uri},  {"code_challenge", Base64Url(*digest)},
      {"code_challenge_method", "S256"}, {"state", state},
      {"resource", d.resource}};
  if (!scope.empty()) q.emplace_back("scope", scope);
  std::string endpoint = GetString(d.as, "authorization_endpoint");
  if (endpoint.empty()) return Fail(Error("authorization server metadata has no authorization_endpoint"));
  // An endpoint that already has a query gets '&' instead of '?'.
  std::string url = endpoint + (endpoint.find('?') == std::string::npos ? "?" : "&") + Form(q);
  // opts_.open_browser, when set, replaces OpenBrowser.
  if (opts_.open_browser) {
    opts_.open_browser(url);
  } else {
    OpenBrowser(url);
  }
  // Blocks until the callback arrives, ctx ends or callback_timeout passes.
  auto code = (*listener)->Wait(ctx, state, opts_.callback_timeout);
  if (!code) return Fail(code.error());
  return TokenRequest(ctx, d.as, client,
                      {{"grant_type", "authorization_code"},
                       {"code", *code},
                       {"redirect_uri", redirect_uri},
                       {"code_verifier", verifier},
                       {"resource", d.resource}});
}

Result<Json> OAuthAuthorizer::ClientCredentials(const Context& ctx, const Discovery& d, const Json& client,
                                                const std::string& scope) {
  std::vector<std::pair<std::string, std::string>> fields = {{"grant_type", "client_credentials"},
                                                             {"resource", d.resource}};
  if (!scope.empty()) fields.emplace_back("scope", scope);
  // Without a private key the client authenticates through TokenRequest with its secret, or with
  // none.
  if (opts_.private_key_file.empty()) return TokenRequest(ctx, d.as, client, std::move(fields));
  auto pem = file::ReadFile(opts_.private_key_file, kMaxDocument);
  if (!pem) return Fail(pem.error());
  std::string endpoint = GetString(d.as, "token_endpoint");
  std::string id = GetString(client, "client_id");
  Json header = {{"alg", opts_.signing_alg}, {"typ", "JWT"}};
  // A client assertion: issuer and subject are the client id, audience is the issuer or else the
  // token endpoint, it is valid for 300 seconds, and it carries a fresh jti.
  Json claims = {{"iss", id}, {"sub", id}, {"aud", GetString(d.as, "issuer", endpoint)},
                 {"iat", Now()}, {"exp", Now() + 300}, {"jti", random::NewUUID()}};
  // Compact JWT form: base64url header and claims joined by '.', with the signature appended after
  // another '.'.
  std::string signing_input = Base64Url(DumpJSON(header)) + "." + Base64Url(DumpJSON(claims));
  auto sig = crypto::Sign(opts_.signing_alg, *pem, signing_input);
  if (!sig) return Fail(sig.error().Wrap("client assertion"));
  fields.emplace_back("client_assertion_type", "urn:ietf:params:oauth:client-assertion-type:jwt-bearer");
  fields.emplace_back("client_assertion", signing_input + "." + Base64Url(*sig));
  fields.emplace_back("client_id", id);
  // The client passed names private_key_jwt so TokenRequest adds no credentials; client_id is
  // already in fields.
  return TokenRequest(ctx, d.as, Json{{"client_id", id}, {"token_endpoint_auth_method", "private_key_jwt"}},
                      std::move(fields));
}

// Enterprise sign-in: the identity provider trades the user's ID token for an
// assertion meant for this authorization server, which trades it for our token.
Result<Json> OAuthAuthorizer::JwtBearer(const Context& ctx, const Discovery& d, const Json& client,
                                        const std::string& scope) {
  if (opts_.idp_token_endpoint.empty() || opts_.id_token.empty()) {
    return Fail(Error("jwt-bearer needs the identity provider's token endpoint and an ID token"));
  }
  // First exchange: the ID token goes to the identity provider, whose answer carries the assertion
  // in access_token.
  std::vector<std::pair<std::string, std::string>> exchange = {
      {"grant_type", "urn:ietf:params:oauth:grant-type:token-exchange"},
      {"subject_token", opts_.id_token},
      {"subject_token_type", "urn:ietf:params:oauth:token-type:id_token"},
      {"requested_token_type", "urn:ietf:params:oauth:token-type:id-jag"},
      {"audience", GetString(d.as, "issuer")},
      {"resource", d.resource}};
  if (!scope.empty()) exchange.emplace_back("scope", scope);
  Json idp = {{"token_endpoint", opts_.idp_token_endpoint}};
  // The identity provider's client is public: method none puts only client_id into the form.
  Json idp_client = {{"client_id", opts_.idp_client_id}, {"token_endpoint_auth_method", "none"}};
  auto assertion = TokenRequest(ctx, idp, idp_client, std::move(exchange));
  if (!assertion) return Fail(assertion.error().Wrap("identity provider"));
  std::string jag = GetString(*assertion, "access_token");
  if (jag.empty()) return Fail(Error("identity provider: no assertion in its answer"));
  // Second exchange: the assertion is the grant at this server's token endpoint.
  std::vector<std::pair<std::string, std::string>> grant = {
      {"grant_type", "urn:ietf:params:oauth:grant-type:jwt-bearer"}, {"assertion", jag}};
  if (!scope.empty()) grant.emplace_back("scope", scope);
  return TokenRequest(ctx, d.as, client, std::move(grant));
}

// Posts to the token endpoint, authenticating the client as the server advertises.
Result<Json> OAuthAuthorizer::TokenRequest(const Context& ctx, const Json& as, const Json& client,
                                           std::vector<std::pair<std::string, std::string>> fields) {
  std::string endpoint = GetString(as, "token_endpoint");
  if (endpoint.empty()) return Fail(Error("authorization server metadata has no token_endpoint"));
  std::string id = GetString(client, "client_id");
  std::string secret = GetString(client, "client_secret");
  std::string method = GetString(client, "token_endpoint_auth_method");
  // Inferred when the client names no method. No secret gives none; otherwise client_secret_basic
  // when listed or when the server lists no methods at all, else client_secret_post.
  if (method.empty()) {
    method = secret.empty() ? "none"
             : Lists(as, "token_endpoint_auth_methods_supported", "client_secret_basic") ||
                     !as.contains("token_endpoint_auth_methods_supported")
                 ? "client_secret_basic"
                 : "client_secret_post";
  }
  http::Request req{.method = "POST", .url = endpoint, .timeout = kRequestTimeout};
  http::SetHeader(req.headers, "Content-Type", "application/x-www-form-urlencoded");
  http::SetHeader(req.headers, "Accept", "application/json");
  if (method == "client_secret_basic" && !secret.empty()) {
    // The id and secret are form-encoded before base64: "ab:cd" gives 7 Base64Url characters,
    // which are converted to the standard alphabet and padded to 8 with '='.
    std::string pair = PercentEncode(id) + ":" + PercentEncode(secret);
    std::string b64 = Base64Url(pair);
    for (char& c : b64) c = c == '-' ? '+' : c == '_' ? '/' : c;
    while (b64.size() % 4 != 0) b64 += '=';
    http::SetHeader(req.headers, "Authorization", "Basic " + b64);
  } else if (method != "private_key_jwt") {
    // none and client_secret_post send client_id in the body; private_key_jwt adds nothing here.
    fields.emplace_back("client_id", id);
    if (method == "client_secret_post" && !secret.empty()) fields.emplace_back("client_secret", secret);
  }
  req.body = Form(fields);
  http::Client http;
  auto r = http.Do(ctx, req);
  if (!r) return Fail(r.error().Wrap("token request"));
  auto doc = ParseJSON(r->body);
  if (r->status / 100 != 2 || !doc || !doc->is_object()) {
    // The server's "error" code, when present, joins the message, as in "token request: status
    // 400: invalid_grant".
    std::string detail = doc && doc->is_object() ? GetString(*doc, "error") : "";
    return Fail(Errorf("token request: status {}{}", r->status, detail.empty() ? "" : ": " + detail));
  }
  return std::move(*doc);
}

}  // namespace

std::shared_ptr<Authorizer> NewAuthorizer(std::string server_url, Options opts) {
  return std::make_shared<OAuthAuthorizer>(std::move(server_url), std::move(opts));
}

Result<void> Login(const Context& ctx, const std::string& server_url, Options opts) {
  // Login always signs in interactively, whatever the options say.
  opts.interactive = true;
  auto auth = std::make_shared<OAuthAuthorizer>(server_url, std::move(opts));
  // Ask the server first: its 401 names where to sign in and which scopes it wants.
  http::Client http;
  http::Request req{.method = "POST", .url = server_url, .timeout = kRequestTimeout};
  http::SetHeader(req.headers, "Content-Type", "application/json");
  http::SetHeader(req.headers, "Accept", "application/json, text/event-stream");
  // The ping is posted only to provoke a 401 and read its challenge.
  req.body = R"({"jsonrpc":"2.0","id":0,"method":"ping"})";
  std::map<std::string, std::string> challenge;
  // Any other answer, or a failed request, leaves the challenge empty, and SignIn then discovers
  // from the server URL alone.
  if (auto r = http.Do(ctx, req); r && r->status == 401) {
    challenge = ParseChallenge(http::GetHeader(r->headers, "WWW-Authenticate"));
  }
  return auth->SignIn(ctx, challenge);
}

}  // namespace navri::mcp::oauth
