#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/agent.h"
#include "base/context.h"
#include "bootstrap/active_model.h"
#include "mcp/manager.h"
#include "memory/persistent/store.h"
#include "store/store.h"
#include "provider/provider.h"
#include "term/cmd.h"
#include "tokenizer/tokenizer.h"
#include "tool/tool.h"

// Slash commands: lines starting with "/" act on the interface itself and
// never reach the agent.
namespace navri::tui::command {

// What the commands may use. The application owns it; its Ctx is replaced
// after each interruption.
struct Context {
  navri::Context Ctx = navri::Context::Background();
  std::shared_ptr<agent::Agent> Agent;
  mcp::Manager* MCPMgr = nullptr;
  std::shared_ptr<tool::Registry> Registry;
  const tokenizer::Tokenizer* Tok = nullptr;
  // The model in use, shared with the application and the agent: /model
  // switches it for all of them. May be null.
  std::shared_ptr<bootstrap::ActiveModel> Model;
  std::function<std::vector<provider::Message>()> GetMessages;
  std::function<void(std::vector<provider::Message>)> SetMessages;
  std::shared_ptr<memory::persistent::Store> PersistStore;  // may be null
  std::vector<std::string> InstructionFiles;  // the project's AGENTS.md files in the system text
  std::shared_ptr<store::Store> Sessions;  // saved conversations; null when off
  std::string Project;
  bool Debug = false;
  int64_t ContextSize = 0;
  // The tokens this conversation has spent, as the server reported them.
  std::function<provider::Usage()> GetUsage;
  // The tokens the next request would send, as the status bar counts them.
  std::function<int64_t()> InputTokens;
};

// "tokens: prompt 1200 (1000 from the server's cache) · completion 80": one
// turn's figures; the cache part only where the server reported it.
std::string TurnUsageText(const provider::Usage& u);

enum MsgLevel { LevelInfo = 0, LevelWarn = 1, LevelError = 2, LevelDebug = 3 };

// Text for the scrollback, coloured by level.
struct OutputMsg {
  std::string Text;
  MsgLevel Level = LevelInfo;
};
// The conversation was cleared.
struct ClearMsg {};
// Switch to the saved conversation ID (an id or a unique prefix).
struct ResumeMsg {
  std::string ID;
};
// Start summarising the conversation in the background.
struct CompressStartMsg {};
// The model name or the MCP connections changed.
struct UpdateStatusMsg {};

term::Cmd OutputCmd(std::string text);
term::Cmd ErrorCmd(std::string text);
term::Cmd StatusCmd();

class Command {
 public:
  virtual ~Command() = default;
  virtual std::vector<std::string> Aliases() const = 0;
  // From the interface-language table at the time of the call.
  virtual std::string Description() const = 0;
  // Runs on the interface task; the returned command reports the outcome.
  virtual term::Cmd Execute(std::string_view args, Context& ctx) = 0;
  virtual std::string Name() const = 0;
};

// Offered by commands that can suggest their argument.
class Completer {
 public:
  virtual ~Completer() = default;
  virtual std::vector<std::string> Complete(std::string_view args, Context& ctx) = 0;
};

// Offered by commands whose hints come from somewhere slow (the model
// server): the application reads the candidates once per palette session on
// a background task, so typing never waits for them, and picks the hints
// among them on every key.
class CandidateSource {
 public:
  using Fetch = std::function<Result<std::vector<std::string>>(const navri::Context&)>;
  virtual ~CandidateSource() = default;
  // Called on the interface task; the function returned runs on a background
  // task and must not touch the context.
  virtual Fetch Candidates(Context& ctx) = 0;
  // The hints for args among the candidates, in their order.
  virtual std::vector<std::string> Pick(std::string_view args, const std::vector<std::string>& candidates) const = 0;
};

using CommandPtr = std::shared_ptr<Command>;

class Registry {
 public:
  // Appends the command; its name and aliases map to it (a later
  // registration takes over a name already mapped).
  void Register(CommandPtr c);
  // Exact look-up of a name or alias, letter case included; null when absent.
  CommandPtr Get(std::string_view name) const;
  const std::vector<CommandPtr>& All() const { return commands_; }
  // Commands whose name, or else one of whose aliases, begins with the
  // lower-cased prefix, in registration order; all for an empty prefix.
  std::vector<CommandPtr> Match(std::string_view prefix) const;

 private:
  std::vector<CommandPtr> commands_;
  std::map<std::string, CommandPtr, std::less<>> by_name_;
};

// The eleven commands in their order; "dump" only with debug on.
void RegisterDefaults(Registry& r, bool debug);

CommandPtr NewModelCommand();
CommandPtr NewSessionsCommand();
CommandPtr NewResumeCommand();
CommandPtr NewModelsCommand();
CommandPtr NewConnectCommand();
CommandPtr NewDisconnectCommand();
CommandPtr NewConnectionsCommand();
CommandPtr NewClearCommand();
CommandPtr NewCompressCommand();
CommandPtr NewDumpCommand();
CommandPtr NewUsageCommand();
CommandPtr NewMemoryCommand();
CommandPtr NewHelpCommand(const Registry& r);
CommandPtr NewExitCommand();

// Connects or disconnects one configured MCP server; the command reports
// the outcome in one line. Shared by the slash commands and plain words.
term::Cmd ConnectServer(const std::string& name, Context& ctx);
term::Cmd DisconnectServer(const std::string& name, Context& ctx);

// A request in plain words to connect or disconnect configured MCP servers:
// "connect github", "подключи fs и github", "please disconnect github".
struct MCPRequest {
  bool connect = false;
  std::vector<std::string> servers;  // in the order of known
};
// The request text makes of the servers known; absent when it is none (it
// goes to the agent then).
std::optional<MCPRequest> ParseMCPRequest(std::string_view text, const std::vector<std::string>& known);
// Connects or disconnects each server as /connect and /disconnect do: one
// line each, then the status line is refreshed.
term::Cmd RunMCPRequest(const MCPRequest& request, Context& ctx);

// "950", "1.2k".
std::string FormatTokenCount(int64_t n);
// Line breaks as spaces, cut to max characters with "...".
std::string TruncateStr(std::string_view s, size_t max);

}  // namespace navri::tui::command
