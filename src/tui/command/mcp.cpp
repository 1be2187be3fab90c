#include "base/text.h"
#include "locale/locale.h"
#include "tui/command/command.h"

namespace navri::tui::command {

namespace {

// "connect " inside "disconnect " does not count.
bool AsksToConnect(const std::string& lower) {
  if (text::Contains(lower, "подключи") || text::Contains(lower, "включи")) return true;
  for (size_t at = lower.find("connect "); at != std::string::npos; at = lower.find("connect ", at + 1)) {
    if (at < 3 || lower.compare(at - 3, 3, "dis") != 0) return true;
  }
  return false;
}

bool AsksToDisconnect(const std::string& lower) {
  return text::Contains(lower, "отключи") || text::Contains(lower, "disconnect ") || text::Contains(lower, "выключи");
}

}  // namespace

term::Cmd ConnectServer(const std::string& name, Context& ctx) {
  if (ctx.MCPMgr == nullptr || !ctx.Registry) return ErrorCmd("  " + std::string(locale::Current().NoMCPServers));
  auto n = ctx.MCPMgr->ConnectServer(ctx.Ctx, name, *ctx.Registry);
  if (!n) return ErrorCmd("  error: " + n.error().Message());
  return OutputCmd("  " + locale::Format(locale::Current().MCPConnected, {name, *n}));
}

term::Cmd DisconnectServer(const std::string& name, Context& ctx) {
  if (ctx.MCPMgr == nullptr || !ctx.Registry) return ErrorCmd("  " + std::string(locale::Current().NoMCPServers));
  auto r = ctx.MCPMgr->DisconnectServer(name, *ctx.Registry);
  if (!r) return ErrorCmd("  error: " + r.error().Message());
  return OutputCmd("  " + locale::Format(locale::Current().MCPDisconnected, {name}));
}

std::optional<MCPRequest> ParseMCPRequest(std::string_view text, const std::vector<std::string>& known) {
  if (known.empty()) return std::nullopt;
  std::string lower = text::ToLower(text);
  MCPRequest r;
  r.connect = AsksToConnect(lower);
  if (!r.connect && !AsksToDisconnect(lower)) return std::nullopt;
  for (const std::string& n : known) {
    if (text::Contains(lower, text::ToLower(n))) r.servers.push_back(n);
  }
  if (r.servers.empty()) return std::nullopt;
  return r;
}

term::Cmd RunMCPRequest(const MCPRequest& request, Context& ctx) {
  std::vector<term::Cmd> out;
  for (const std::string& name : request.servers) {
    out.push_back(request.connect ? ConnectServer(name, ctx) : DisconnectServer(name, ctx));
  }
  out.push_back(StatusCmd());
  return term::Batch(std::move(out));
}

}  // namespace navri::tui::command
