#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "log/log.h"
#include "mcp/http_transport.h"

// Sign-in to MCP servers behind OAuth 2.1: discovery from the server's 401,
// protected-resource and authorization-server metadata, client registration,
// the authorization code with PKCE through the browser and a loopback
// callback, client credentials, refresh, and step-up to more scopes.
namespace navri::mcp::oauth {

struct Options {
  // Client identity: pre-registered (id, optional secret), a metadata document URL, or registered on the fly.
  std::string client_id;
  std::string client_secret;
  std::string client_metadata_url;
  // "authorization_code", "client_credentials", or "jwt-bearer" (enterprise
  // sign-in: an identity provider's ID token exchanged for an assertion).
  std::string grant = "authorization_code";
  std::string private_key_file;  // client_credentials with a signed JWT assertion
  std::string signing_alg = "ES256";
  // jwt-bearer: the identity provider's token endpoint, its ID token for the user, and our id there.
  std::string idp_token_endpoint;
  std::string id_token;
  std::string idp_client_id;
  // May start a new sign-in (open the browser or run the client-credentials
  // grant); otherwise only stored and refreshed tokens are used.
  bool interactive = false;
  std::string token_file;  // where tokens are kept (mode 0600)
  // Opens the authorization URL; the default runs $BROWSER or prints the URL.
  std::function<void(const std::string& url)> open_browser;
  Duration callback_timeout = std::chrono::minutes(5);
  log::Logger logger;
};

// ~/.navri/mcp-tokens.json.
std::string DefaultTokenFile();

// The stored tokens, one entry per server URL. Never logged.
class TokenStore {
 public:
  explicit TokenStore(std::string path) : path_(std::move(path)) {}
  Result<Json> Load(const std::string& server_url) const;  // null when none
  Result<void> Save(const std::string& server_url, const Json& entry) const;
  // True when there was something to forget.
  Result<bool> Forget(const std::string& server_url) const;

 private:
  Result<Json> ReadAll() const;
  std::string path_;
};

// The Authorizer of one server URL.
std::shared_ptr<Authorizer> NewAuthorizer(std::string server_url, Options opts);

// Signs in now (without waiting for the server's 401), for `navri mcp login`.
Result<void> Login(const Context& ctx, const std::string& server_url, Options opts);

}  // namespace navri::mcp::oauth
