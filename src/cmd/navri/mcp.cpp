// `navri mcp`: the configured servers, their tools, one call, sign-in and
// sign-out, from the command line. Reads mcp.json and never writes it.

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <thread>

#include <CLI/CLI.hpp>

#include "base/file.h"
#include "base/signals.h"
#include "base/text.h"
#include "cmd/navri/actions.h"
#include "mcp/bridge_tool.h"
#include "mcp/config.h"
#include "mcp/manager.h"
#include "navri/help.h"
#include "mcp/oauth.h"

namespace navri::cmd {

namespace {

using namespace std::chrono_literals;

constexpr int kToolError = kStatusFailed;
constexpr int kUsage = kStatusUsage;
constexpr int kFailure = kStatusFailed;

struct McpArgs {
  std::string target;
  std::string tool;
  std::string arguments = "{}";
  bool json = false;
  std::vector<std::string> headers;
  std::string timeout;
  std::string elicit;
  std::string client_id, client_secret, client_metadata_url, grant, private_key_file, signing_alg;
  std::string idp_token_endpoint, id_token, idp_client_id;
};

// Prints the one error line (with a pointer to the help after bad usage) and
// carries the exit status out.
Error Exit(int status, const std::string& message) {
  if (status == kUsage) return Usage(Error(message), "mcp");
  PrintError(message);
  return ExitWith(status, message);
}

void Print(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

// A person answers on the terminal: each question on standard error, the answer from standard input.
std::optional<tool::ask::Response> AskOnTerminal(const Context&, const std::vector<tool::ask::Question>& questions) {
  tool::ask::Response r;
  for (const auto& q : questions) {
    std::fprintf(stderr, "%s\n", q.Text.c_str());
    for (size_t i = 0; i < q.Options.size(); ++i) std::fprintf(stderr, "  %zu. %s\n", i + 1, q.Options[i].c_str());
    std::fprintf(stderr, "> ");
    std::string line;
    if (!std::getline(std::cin, line)) return std::nullopt;
    tool::ask::Answer a;
    line = std::string(text::TrimSpace(line));
    if (!q.Options.empty()) {
      for (auto piece : text::Split(line, ",")) {
        std::string p(text::TrimSpace(piece));
        size_t n = p.empty() || p.find_first_not_of("0123456789") != std::string::npos ? 0 : std::stoul(p);
        if (n >= 1 && n <= q.Options.size()) a.Selected.push_back(q.Options[n - 1]);
      }
    } else {
      a.Text = line;
    }
    r.Answers.push_back(std::move(a));
  }
  return r;
}

struct Setup {
  mcp::ServerConfig server;
  std::string name;
  mcp::ConnectOptions connect;
  mcp::oauth::Options oauth;
  Duration call_timeout = mcp::kDefaultCallTimeout;
};

Result<mcp::oauth::Options> OAuthOptions(const McpArgs& a) {
  mcp::oauth::Options o;
  o.client_id = a.client_id;
  o.client_secret = a.client_secret;
  o.client_metadata_url = a.client_metadata_url;
  if (!a.grant.empty()) o.grant = a.grant;
  if (o.grant != "authorization_code" && o.grant != "client_credentials" && o.grant != "jwt-bearer") {
    return Fail(Error("unknown grant " + text::Quote(o.grant) +
                      " (authorization_code, client_credentials or jwt-bearer)"));
  }
  o.idp_token_endpoint = a.idp_token_endpoint;
  o.id_token = a.id_token;
  o.idp_client_id = a.idp_client_id;
  o.private_key_file = a.private_key_file;
  if (!a.signing_alg.empty()) o.signing_alg = a.signing_alg;
  o.token_file = mcp::oauth::DefaultTokenFile();
  o.interactive = true;
  return o;
}

// The server a target names: a URL for a one-off connection, else a configured server.
Result<Setup> Resolve(const McpArgs& a, const config::Config& settings, const mcp::Config& cfg) {
  Setup s;
  if (a.target.find("://") != std::string::npos) {
    s.server.URL = a.target;
    s.name = a.target;
  } else {
    auto it = cfg.MCPServers.find(a.target);
    if (it == cfg.MCPServers.end()) return Fail(Errorf("server {} not found in config", text::Quote(a.target)));
    s.server = it->second;
    s.name = a.target;
  }
  for (const auto& h : a.headers) {
    auto colon = h.find(':');
    if (colon == std::string::npos || colon == 0) return Fail(Error("--header " + text::Quote(h) + ": want \"Name: value\""));
    s.server.Headers[std::string(text::TrimSpace(h.substr(0, colon)))] = std::string(text::TrimSpace(h.substr(colon + 1)));
  }
  if (auto ok = s.server.Validate(s.name); !ok) return Fail(ok.error());
  s.connect.timeout = settings.MCPTimeout > Duration::zero() ? settings.MCPTimeout : mcp::kDefaultConnectTimeout;
  if (!a.timeout.empty()) {
    auto d = text::ParseDuration(a.timeout);
    if (!d || *d <= Duration::zero()) return Fail(Error("--timeout: invalid duration " + text::Quote(a.timeout)));
    s.connect.timeout = *d;
    s.call_timeout = *d;
  }
  std::string mode = a.elicit.empty() ? (::isatty(STDIN_FILENO) ? "ask" : "decline") : a.elicit;
  auto elicit = mcp::ParseElicitMode(mode);
  if (!elicit) return Fail(elicit.error().Wrap("--elicit"));
  s.connect.elicit = mcp::HandlerFor(*elicit, mcp::AskThrough(AskOnTerminal));
  auto oauth = OAuthOptions(a);
  if (!oauth) return Fail(oauth.error());
  s.oauth = std::move(*oauth);
  if (s.server.TransportType() != mcp::kTransportStdio) s.connect.auth = mcp::oauth::NewAuthorizer(s.server.URL, s.oauth);
  return s;
}

std::string Describe(const Error& err, const std::string& name, bool configured) {
  if (err.As<mcp::AuthRequiredError>() != nullptr) {
    return err.Message() + "; sign in with: navri mcp login " + (configured ? name : text::Quote(name));
  }
  return err.Message();
}

// Server text on the terminal: names with control characters quoted, other text with them dropped.
std::string SafeName(const std::string& name) { return mcp::HasControlCharacter(name) ? text::Quote(name) : name; }

std::string SafeText(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    if ((c < 0x20 && c != '\n' && c != '\t') || c == 0x7f) continue;
    if (c == 0xc2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) <= 0x9f &&
        static_cast<unsigned char>(s[i + 1]) >= 0x80) {
      ++i;
      continue;
    }
    out += static_cast<char>(c);
  }
  return out;
}

std::string ParamLines(const std::optional<Json>& schema) {
  if (!schema || !schema->is_object()) return "";
  auto props = schema->find("properties");
  if (props == schema->end() || !props->is_object()) return "";
  std::set<std::string> required;
  if (auto r = schema->find("required"); r != schema->end() && r->is_array()) {
    for (const auto& n : *r) {
      if (n.is_string()) required.insert(n.get<std::string>());
    }
  }
  std::string out;
  for (const auto& [name, p] : props->items()) {
    std::string type = p.is_object() ? GetString(p, "type", "any") : "any";
    out += "    " + SafeName(name) + ": " + SafeText(type);
    if (required.contains(name)) out += " (required)";
    if (std::string d = p.is_object() ? GetString(p, "description") : ""; !d.empty()) out += " - " + SafeText(d);
    out += "\n";
  }
  return out;
}

Result<void> Tools(const Context& ctx, const Setup& s, bool json, const log::Logger& logger) {
  std::vector<mcp::ToolInfo> tools;
  auto session = mcp::OpenSession(ctx, s.name, s.server, s.connect, logger, &tools);
  if (!session) return Fail(Exit(kFailure, Describe(session.error(), s.name, s.name.find("://") == std::string::npos)));
  (void)(*session)->Close();
  if (json) {
    Json out = Json::array();
    for (const auto& t : tools) {
      out.push_back({{"name", t.Name}, {"description", t.Description}, {"inputSchema", t.InputSchema.value_or(Json())}});
    }
    Print(DumpJSON(out, {.indent = 2}) + "\n");
    return {};
  }
  std::string text;
  for (const auto& t : tools) {
    text += SafeName(t.Name);
    if (!t.Description.empty()) text += " - " + SafeText(t.Description);
    text += "\n" + ParamLines(t.InputSchema);
  }
  Print(text);
  return {};
}

Result<std::string> ReadArguments(const std::string& given) {
  std::string text = given;
  if (given == "-") {
    std::string all((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
    text = all;
  }
  if (text::TrimSpace(text).empty()) return std::string("{}");
  auto parsed = ParseJSON(text);
  if (!parsed || !parsed->is_object()) return Fail(Error("arguments must be a JSON object"));
  return CompactJSON(text);
}

Result<void> Call(const Context& ctx, const Setup& s, const McpArgs& a, const log::Logger& logger) {
  auto args = ReadArguments(a.arguments);
  if (!args) return Fail(Exit(kUsage, args.error().Message()));
  auto session = mcp::OpenSession(ctx, s.name, s.server, s.connect, logger);
  if (!session) return Fail(Exit(kFailure, Describe(session.error(), s.name, s.name.find("://") == std::string::npos)));
  auto [call_ctx, cancel] = WithTimeout(ctx, s.call_timeout);
  auto raw = (*session)->Call(call_ctx, "tools/call", Json{{"name", a.tool}, {"arguments", Json::parse(*args)}});
  (void)(*session)->Close();
  if (!raw) return Fail(Exit(kFailure, raw.error().Wrap("call " + text::Quote(a.tool)).Message()));
  bool is_error = raw->is_object() && GetBool(*raw, "isError");
  if (a.json) {
    Print(DumpJSON(*raw, {.indent = 2}) + "\n");
  } else {
    std::string out;
    bool first = true;
    auto content = raw->is_object() ? raw->find("content") : raw->end();
    if (content != raw->end() && content->is_array()) {
      for (const auto& item : *content) {
        if (!item.is_object() || GetString(item, "type") != "text") continue;
        std::string t = GetString(item, "text");
        // Raw into a pipe, as the tool wrote it; cleaned for a terminal.
        out += (first ? "" : "\n") + (::isatty(STDOUT_FILENO) ? SafeText(t) : t);
        first = false;
      }
    }
    Print(out.empty() ? out : out + "\n");
  }
  if (is_error) return Fail(Exit(kToolError, "the tool answered an error"));
  return {};
}

struct Status {
  bool connected = false;
  size_t tools = 0;
  std::string error;
};

Result<void> List(const Context& ctx, const mcp::Config& cfg, const McpArgs& a, const config::Config& settings,
                  const log::Logger& logger) {
  std::map<std::string, Status> status;
  for (const auto& [name, sc] : cfg.MCPServers) status[name];
  {
    std::vector<std::jthread> tasks;
    for (auto& [name, st] : status) {
      tasks.emplace_back([&, name = name, st = &st] {
        McpArgs one = a;
        one.target = name;
        auto s = Resolve(one, settings, cfg);
        if (!s) {
          st->error = s.error().Message();
          return;
        }
        s->oauth.interactive = false;
        if (s->server.TransportType() != mcp::kTransportStdio) s->connect.auth = mcp::oauth::NewAuthorizer(s->server.URL, s->oauth);
        std::vector<mcp::ToolInfo> tools;
        auto session = mcp::OpenSession(ctx, name, s->server, s->connect, logger, &tools);
        if (!session) {
          st->error = Describe(session.error(), name, true);
          return;
        }
        (void)(*session)->Close();
        st->connected = true;
        st->tools = tools.size();
      });
    }
  }
  if (a.json) {
    Json out = Json::array();
    for (const auto& [name, st] : status) {
      Json row = {{"name", name}, {"transport", cfg.MCPServers.at(name).TransportType()}, {"connected", st.connected},
                  {"configured_in", cfg.Origins.contains(name) ? cfg.Origins.at(name) : ""}};
      if (st.connected) row["tools"] = st.tools;
      if (!st.connected) row["error"] = st.error;
      out.push_back(std::move(row));
    }
    Print(DumpJSON(out, {.indent = 2}) + "\n");
    return {};
  }
  if (status.empty()) Print("no MCP servers configured (~/.navri/mcp.json, .navri/mcp.json)\n");
  for (const auto& [name, st] : status) {
    std::string line = name + "  " +
                       (st.connected ? "✓ connected, " + std::to_string(st.tools) + (st.tools == 1 ? " tool" : " tools")
                                     : "✗ " + st.error);
    if (cfg.Origins.contains(name)) line += "  (" + cfg.Origins.at(name) + ")";
    Print(line + "\n");
  }
  return {};
}

Result<void> Login(const Context& ctx, const Setup& s, bool login) {
  if (s.server.TransportType() == mcp::kTransportStdio) {
    return Fail(Exit(kUsage, "server " + text::Quote(s.name) + " runs over stdio and needs no sign-in"));
  }
  if (!login) {
    auto forgot = mcp::oauth::TokenStore(s.oauth.token_file).Forget(s.server.URL);
    if (!forgot) return Fail(Exit(kFailure, forgot.error().Message()));
    Print(*forgot ? "signed out of " + s.name + "\n" : "no stored sign-in for " + s.name + "\n");
    return {};
  }
  if (auto ok = mcp::oauth::Login(ctx, s.server.URL, s.oauth); !ok) {
    return Fail(Exit(kFailure, ok.error().Wrap("sign in").Message()));
  }
  Print("signed in to " + s.name + "\n");
  return {};
}

void AddCommon(CLI::App& cmd, McpArgs& a) {
  cmd.add_flag("--json", a.json, "print JSON");
  cmd.add_option("--header", a.headers, "HTTP header \"Name: value\" (repeatable)");
  cmd.add_option("--timeout", a.timeout, "time limit on connecting, and on the call");
  cmd.add_option("--elicit", a.elicit, "answer the server's questions: ask, defaults or decline");
  cmd.add_option("--client-id", a.client_id, "OAuth client id (pre-registered)");
  cmd.add_option("--client-secret", a.client_secret, "OAuth client secret");
  cmd.add_option("--client-metadata-url", a.client_metadata_url, "OAuth client id metadata document URL");
  cmd.add_option("--grant", a.grant, "authorization_code (default) or client_credentials");
  cmd.add_option("--private-key-file", a.private_key_file, "PEM key for a signed client assertion");
  cmd.add_option("--signing-alg", a.signing_alg, "algorithm of the client assertion (ES256, RS256)");
  cmd.add_option("--idp-token-endpoint", a.idp_token_endpoint, "jwt-bearer: the identity provider's token endpoint");
  cmd.add_option("--id-token", a.id_token, "jwt-bearer: the identity provider's ID token for the user");
  cmd.add_option("--idp-client-id", a.idp_client_id, "jwt-bearer: our client id at the identity provider");
}

}  // namespace

Result<void> Mcp(const Context& parent, const std::vector<std::string>& args, const config::Config& settings) {
  // Interrupt ends the command through its context, so servers are stopped and sessions deleted.
  auto signals = SignalBinding::Bind(parent, {SIGINT, SIGTERM});
  const Context& ctx = signals->context();
  CLI::App app("MCP servers: list them, show and call their tools, sign in and out", "navri mcp");
  app.require_subcommand(1);
  McpArgs a;
  auto* list = app.add_subcommand("list", "configured servers, each connected once");
  auto* tools = app.add_subcommand("tools", "the tools of a server (a configured name or a URL)");
  auto* call = app.add_subcommand("call", "call one tool; arguments as JSON, or - to read them");
  auto* login = app.add_subcommand("login", "sign in to a server");
  auto* logout = app.add_subcommand("logout", "forget a server's stored sign-in");
  for (auto* c : {list, tools, call, login, logout}) AddCommon(*c, a);
  for (auto* c : {tools, call, login, logout}) c->add_option("target", a.target, "server name or URL")->required();
  call->add_option("tool", a.tool, "tool name")->required();
  call->add_option("arguments", a.arguments, "JSON object, or - for standard input");
  try {
    std::vector<std::string> reversed(args.rbegin(), args.rend());
    app.parse(reversed);
  } catch (const CLI::Success&) {
    Print(CommandHelp("mcp", {}, UseColour(STDOUT_FILENO)).value_or(""));
    return {};
  } catch (const CLI::ParseError& e) {
    if (e.get_exit_code() == 0) {
      Print(CommandHelp("mcp", {}, UseColour(STDOUT_FILENO)).value_or(""));
      return {};
    }
    return Fail(Exit(kUsage, text::LowerFirst(std::string(e.what()))));
  }

  log::Logger logger = log::New(STDERR_FILENO, log::Options{.level = log::kWarn});
  auto cfg = mcp::LoadConfig(settings.HomeDir, settings.ProjectFilesIgnored ? std::string() : settings.ProjectDir);
  if (!cfg) return Fail(Exit(kUsage, cfg.error().Message()));
  for (const std::string& w : cfg->Warnings) logger.Warn("mcp config", {{"warning", w}});
  if (list->parsed()) return List(ctx, *cfg, a, settings, logger);
  auto s = Resolve(a, settings, *cfg);
  if (!s) return Fail(Exit(kUsage, s.error().Message()));
  if (tools->parsed()) return Tools(ctx, *s, a.json, logger);
  if (call->parsed()) return Call(ctx, *s, a, logger);
  return Login(ctx, *s, login->parsed());
}

}  // namespace navri::cmd
