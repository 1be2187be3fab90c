/*
 * Implements the built-in slash commands and the helpers they share. Each command reads only the
 * command Context (the shared model holder, the MCP manager, the message and usage accessors, the
 * persistent store, the tokenizer) and returns a term::Cmd that prints a line, emits a message for
 * the application to act on (ClearMsg, CompressStartMsg), refreshes the status bar, or quits. All
 * user-facing text is taken from the current locale table at the moment of the call. Model listing
 * runs on the interface task under a timeout for /models and for direct completion. The
 * application's background fetch runs the function that Candidates returns, which holds its own
 * client and never reads the Context.
 */
#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "base/text.h"
#include "locale/locale.h"
#include "model/model.h"
#include "tui/command/command.h"

namespace navri::tui::command {

namespace {

using namespace std::chrono_literals;
using locale::Format;

// /models lists on the interface task; a server that does not answer holds
// the screen this long at most.
constexpr Duration kModelsListTimeout = 15s;
// Completion asked directly, not through the application's background fetch.
constexpr Duration kCompleteListTimeout = 3s;

// The table is looked up on every call, so a change of interface language shows in the next
// description or message without rebuilding the commands.
const locale::Messages& L() { return locale::Current(); }

std::string Indent(std::string_view s) { return "  " + std::string(s); }

std::string Trimmed(std::string_view s) { return std::string(text::TrimSpace(s)); }

// The current client's listing; the owner itself never lists.
provider::ModelLister* Lister(const std::shared_ptr<provider::Provider>& client) {
  // dynamic_cast yields null both when the client is null and when it does not implement
  // ModelLister; every caller treats null as no listing.
  return dynamic_cast<provider::ModelLister*>(client.get());
}

// A missing model holder gives a null client, which Lister then turns into no listing.
std::shared_ptr<provider::Provider> ClientOf(const Context& ctx) { return ctx.Model ? ctx.Model->Client() : nullptr; }

std::string ModelNameOf(const Context& ctx) { return ctx.Model ? ctx.Model->Name() : ""; }

// The timeout context is derived from ctx.Ctx, so cancelling the command context also ends a
// listing in progress; the timer is released right after the call whether it succeeded or failed.
Result<std::vector<provider::ModelInfo>> ListModels(Context& ctx, Duration limit) {
  auto client = ClientOf(ctx);
  auto* lister = Lister(client);
  if (lister == nullptr) return Fail(Error("no model listing"));
  auto [c, cancel] = WithTimeout(ctx.Ctx, limit);
  auto r = lister->ListModels(c);
  cancel();
  return r;
}

// Without an MCP manager both lists are empty, so the commands report that no servers are
// configured.
std::vector<std::string> ServerNames(const Context& ctx) {
  return ctx.MCPMgr != nullptr ? ctx.MCPMgr->ServerNames() : std::vector<std::string>{};
}
std::vector<std::string> ConnectedNames(const Context& ctx) {
  return ctx.MCPMgr != nullptr ? ctx.MCPMgr->ConnectedNames() : std::vector<std::string>{};
}

// One line per configured server, connected ones marked.
std::string ServerLines(const Context& ctx) {
  std::vector<std::string> connected = ConnectedNames(ctx);
  std::vector<std::string> lines;
  for (const std::string& name : ServerNames(ctx)) {
    if (std::find(connected.begin(), connected.end(), name) != connected.end()) {
      lines.push_back(fmt::format("  * {} {}", name, L().Connected));
    } else {
      lines.push_back("    " + name);
    }
  }
  return text::Join(lines, "\n");
}

// Matches case-insensitively after trimming args. An empty prefix keeps every name; " Gi" becomes
// "gi" and matches "GitHub".
std::vector<std::string> WithPrefix(const std::vector<std::string>& names, std::string_view args) {
  std::string p = text::ToLower(text::TrimSpace(args));
  std::vector<std::string> out;
  for (const std::string& n : names) {
    if (text::ToLower(n).starts_with(p)) out.push_back(n);
  }
  return out;
}

// Gives the commands without aliases an empty list, so only the overrides need to name any.
class Base : public Command {
 public:
  std::vector<std::string> Aliases() const override { return {}; }
};

// Offers hints two ways: Complete blocks for up to kCompleteListTimeout, while CandidateSource
// lets the application fetch once per palette session in the background and call Pick on every
// key.
class ModelCommand : public Base, public Completer, public CandidateSource {
 public:
  std::string Name() const override { return "model"; }
  std::string Description() const override { return std::string(L().DescModel); }

  term::Cmd Execute(std::string_view args, Context& ctx) override {
    // With no argument it shows the current model's display name and family; with one it switches.
    std::string name = Trimmed(args);
    if (name.empty()) {
      std::string current = ModelNameOf(ctx);
      return OutputCmd(Indent(Format(L().ModelShow, {model::DisplayName(current), model::Match(current)->Family()})));
    }
    // Refused before anything changes when there is no holder or it cannot switch.
    if (!ctx.Model || !ctx.Model->CanSwitch()) return ErrorCmd(Indent(L().ModelSwitchUnsupported));
    // The old name is read before Switch, which replaces it. The new name goes to Switch as typed
    // after trimming, with no check against the server's list here.
    std::string old = ctx.Model->Name();
    ctx.Model->Switch(name);
    std::string line = Indent(Format(L().ModelSwitchedProfile,
                                     {model::DisplayName(old), model::DisplayName(name), model::Match(name)->Family()}));
    // StatusCmd follows so the status bar shows the new model name.
    return term::Batch({OutputCmd(std::move(line)), StatusCmd()});
  }

  std::vector<std::string> Complete(std::string_view args, Context& ctx) override {
    // Runs the same fetch synchronously; any failure (no listing, a server error, the timeout)
    // yields no hints rather than an error line.
    auto [c, cancel] = WithTimeout(ctx.Ctx, kCompleteListTimeout);
    auto all = Candidates(ctx)(c);
    cancel();
    return all ? Pick(args, *all) : std::vector<std::string>{};
  }

  // The chat models the server offers, embedding models left out.
  Fetch Candidates(Context& ctx) override {
    // The client is captured by value when Candidates is called, so the background function never
    // touches ctx; a later /model switch does not change which client an earlier fetch uses.
    return [client = ClientOf(ctx)](const navri::Context& c) -> Result<std::vector<std::string>> {
      auto* lister = Lister(client);
      if (lister == nullptr) return Fail(Error("no model listing"));
      auto models = lister->ListModels(c);
      if (!models) return Fail(models.error());
      std::vector<std::string> out;
      for (const provider::ModelInfo& m : *models) {
        if (!model::IsEmbedding(m.ID)) out.push_back(m.ID);
      }
      return out;
    };
  }

  // Uses the same trimmed, case-insensitive prefix rule as WithPrefix and keeps the server's
  // order.
  std::vector<std::string> Pick(std::string_view args, const std::vector<std::string>& candidates) const override {
    std::string p = text::ToLower(text::TrimSpace(args));
    std::vector<std::string> out;
    for (const std::string& id : candidates) {
      if (text::ToLower(id).starts_with(p)) out.push_back(id);
    }
    return out;
  }
};

class ModelsCommand : public Base {
 public:
  std::string Name() const override { return "models"; }
  std::string Description() const override { return std::string(L().DescModels); }

  term::Cmd Execute(std::string_view, Context& ctx) override {
    // Checked first so a client without listing gets its own message rather than the generic error
    // from ListModels.
    if (Lister(ClientOf(ctx)) == nullptr) {
      return ErrorCmd(Indent(L().NoModelListing));
    }
    auto models = ListModels(ctx, kModelsListTimeout);
    if (!models) return ErrorCmd(Indent(models.error().Message()));
    if (models->empty()) return OutputCmd(Indent(L().NoModels));
    std::string current = ModelNameOf(ctx);
    std::vector<std::string> lines;
    for (const provider::ModelInfo& m : *models) {
      if (model::IsEmbedding(m.ID)) continue;
      // Only the entry whose id exactly equals the current model name gets the trailing " *".
      lines.push_back(fmt::format("  {}  ({}){}", model::DisplayName(m.ID), model::Match(m.ID)->Family(),
                                  m.ID == current ? " *" : ""));
    }
    return OutputCmd(text::Join(lines, "\n"));
  }
};

class ConnectCommand : public Base, public Completer {
 public:
  std::string Name() const override { return "connect"; }
  std::string Description() const override { return std::string(L().DescConnect); }

  term::Cmd Execute(std::string_view args, Context& ctx) override {
    std::string name = Trimmed(args);
    // Without a name it lists the configured servers; otherwise it connects one and refreshes the
    // status line.
    if (name.empty()) {
      if (ServerNames(ctx).empty()) return OutputCmd(Indent(L().NoMCPServers));
      return OutputCmd(ServerLines(ctx));
    }
    return term::Batch({ConnectServer(name, ctx), StatusCmd()});
  }

  // Offers only servers that are not connected yet; /disconnect offers only connected ones.
  std::vector<std::string> Complete(std::string_view args, Context& ctx) override {
    std::vector<std::string> connected = ConnectedNames(ctx);
    std::vector<std::string> open;
    for (const std::string& n : ServerNames(ctx)) {
      if (std::find(connected.begin(), connected.end(), n) == connected.end()) open.push_back(n);
    }
    return WithPrefix(open, args);
  }
};

class DisconnectCommand : public Base, public Completer {
 public:
  std::string Name() const override { return "disconnect"; }
  std::string Description() const override { return std::string(L().DescDisconnect); }

  term::Cmd Execute(std::string_view args, Context& ctx) override {
    std::string name = Trimmed(args);
    // A name is required here: unlike /connect there is no listing fallback.
    if (name.empty()) return ErrorCmd(Indent(L().DisconnectUsage));
    return term::Batch({DisconnectServer(name, ctx), StatusCmd()});
  }

  std::vector<std::string> Complete(std::string_view args, Context& ctx) override {
    return WithPrefix(ConnectedNames(ctx), args);
  }
};

class ConnectionsCommand : public Base {
 public:
  std::string Name() const override { return "connections"; }
  std::string Description() const override { return std::string(L().DescConnections); }

  term::Cmd Execute(std::string_view, Context& ctx) override {
    if (ServerNames(ctx).empty()) return OutputCmd(Indent(L().NoMCPServers));
    return OutputCmd(Indent(L().MCPServers) + "\n" + ServerLines(ctx));
  }
};

class ClearCommand : public Base {
 public:
  std::string Name() const override { return "clear"; }
  std::string Description() const override { return std::string(L().DescClear); }

  term::Cmd Execute(std::string_view, Context& ctx) override {
    // The agent's history is emptied first, when a setter exists; the ClearMsg then lets the
    // application handle its own side of the clear.
    if (ctx.SetMessages) ctx.SetMessages({});
    return term::Emit(ClearMsg{});
  }
};

class CompressCommand : public Base {
 public:
  std::string Name() const override { return "compress"; }
  std::string Description() const override { return std::string(L().DescCompress); }

  term::Cmd Execute(std::string_view, Context& ctx) override {
    // An empty or unreadable history is reported and nothing is emitted; the compression starts
    // only when the application handles CompressStartMsg.
    if (!ctx.GetMessages || ctx.GetMessages().empty()) return OutputCmd(Indent(L().HistoryEmpty));
    return term::Emit(CompressStartMsg{});
  }
};

class UsageCommand : public Base {
 public:
  std::string Name() const override { return "usage"; }
  std::string Description() const override { return std::string(L().DescUsage); }

  term::Cmd Execute(std::string_view, Context& ctx) override {
    provider::Usage u = ctx.GetUsage ? ctx.GetUsage() : provider::Usage{};
    // All three counts at zero means the server has reported nothing yet.
    if (u.TotalTokens == 0 && u.PromptTokens == 0 && u.CompletionTokens == 0) return OutputCmd(Indent(L().UsageNone));
    // The cached part is empty unless the server said how much came from its cache.
    std::string cached = u.CacheKnown ? Format(L().UsageCached, {u.CachedTokens}) : "";
    return OutputCmd(Indent(Format(L().UsageTotal, {u.PromptTokens, cached, u.CompletionTokens, u.TotalTokens})));
  }
};

class DumpCommand : public Base {
 public:
  std::string Name() const override { return "dump"; }
  std::string Description() const override { return std::string(L().DescDump); }

  term::Cmd Execute(std::string_view, Context& ctx) override {
    // With debug off it returns a null command and prints nothing.
    if (!ctx.Debug) return nullptr;
    std::vector<provider::Message> msgs = ctx.GetMessages ? ctx.GetMessages() : std::vector<provider::Message>{};
    if (msgs.empty()) return OutputCmd(Indent(L().HistoryEmpty));
    int system = 0, user = 0, assistant = 0, tool = 0;
    for (const auto& m : msgs) {
      if (m.Role == provider::kRoleSystem) ++system;
      if (m.Role == provider::kRoleUser) ++user;
      if (m.Role == provider::kRoleAssistant) ++assistant;
      if (m.Role == provider::kRoleTool) ++tool;
    }
    // The status bar's figure, so the two agree.
    int64_t tokens = ctx.InputTokens ? ctx.InputTokens() : ctx.Tok != nullptr ? ctx.Tok->CountMessagesTokens(msgs) : 0;
    // Integer percent; a context size below 1 gives 0 and avoids dividing by zero. Example: 12000
    // tokens of 32000 gives 37, shown as "12.0k", "32.0k", 37.
    int64_t pct = ctx.ContextSize < 1 ? 0 : tokens * 100 / ctx.ContextSize;
    std::string out;
    auto line = [&out](std::string s) { out += "  " + s + "\n"; };
    line(std::string(L().DumpHeader));
    line(Format(L().DumpMessages, {msgs.size(), system, user, assistant, tool}));
    line(Format(L().DumpTokens, {FormatTokenCount(tokens), FormatTokenCount(ctx.ContextSize), pct}));
    // Shows at most the last five messages; with three messages n is 3 and the loop starts at
    // index 0.
    size_t n = std::min<size_t>(5, msgs.size());
    line(Format(L().DumpLast, {n}));
    for (size_t i = msgs.size() - n; i < msgs.size(); ++i) {
      const provider::Message& m = msgs[i];
      std::string summary = TruncateStr(m.Content, 80);
      // A message with tool calls is summarised by their count and names; a tool result with a
      // call id is summarised by its token count instead of its text.
      if (!m.ToolCalls.empty()) {
        std::vector<std::string> names;
        for (const auto& c : m.ToolCalls) names.push_back(c.Name);
        summary = fmt::format("({} tool calls: {})", m.ToolCalls.size(), text::Join(names, ", "));
      } else if (m.Role == provider::kRoleTool && !m.ToolCallID.empty()) {
        int64_t t = ctx.Tok != nullptr ? ctx.Tok->CountTokens(m.Content) : 0;
        summary = FormatTokenCount(t) + " tokens";
      }
      out += fmt::format("    [{}] {}\n", m.Role, summary);
    }
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return OutputCmd(std::move(out));
  }
};

class MemoryCommand : public Base {
 public:
  std::vector<std::string> Aliases() const override { return {"mem"}; }
  std::string Name() const override { return "memory"; }
  std::string Description() const override { return std::string(L().DescMemory); }

  term::Cmd Execute(std::string_view args, Context& ctx) override {
    // The project's instructions are part of what the agent remembers of the project.
    std::string files;
    // The instruction files come first and each ends in a newline, so they sit on their own lines
    // above the store's text.
    for (const std::string& f : ctx.InstructionFiles) files += "  AGENTS.md: " + f + "\n";
    // With no store but with instruction files and no argument, only the files are shown, without
    // the last newline.
    if (!ctx.PersistStore && !files.empty() && Trimmed(args).empty()) {
      return OutputCmd(files.substr(0, files.size() - 1));
    }
    if (!ctx.PersistStore) return ErrorCmd("  persistent store not available");
    // Only the exact trimmed argument "clear" wipes the store; any other argument lists the facts.
    if (Trimmed(args) == "clear") {
      if (auto r = ctx.PersistStore->Clear(); !r) return ErrorCmd("  " + r.error().Message());
      return OutputCmd(std::string(L().MemoryCleared));
    }
    std::vector<memory::persistent::Memory> facts = ctx.PersistStore->List();
    if (facts.empty()) return OutputCmd(files + std::string(L().MemoryEmpty));
    std::string out = files + Format(L().MemoryFacts, {facts.size()});
    for (const auto& f : facts) out += fmt::format("\n  [{}] {}", f.Category, f.Content);
    return OutputCmd(std::move(out));
  }
};

class HelpCommand : public Command {
 public:
  explicit HelpCommand(const Registry& r) : registry_(r) {}
  std::vector<std::string> Aliases() const override { return {"h"}; }
  std::string Name() const override { return "help"; }
  std::string Description() const override { return std::string(L().DescHelp); }

  // Without an argument it lists every registered command in registration order; with one it
  // describes that command.
  term::Cmd Execute(std::string_view args, Context&) override {
    std::string arg = Trimmed(args);
    if (arg.empty()) {
      std::string out = Indent(L().HelpCommands);
      for (const CommandPtr& c : registry_.All()) {
        std::string name = c->Name();
        size_t width = text::RuneCount(name);
        // Pads names to an 18-rune column: "help" gets 14 spaces; names of 16 runes or more get
        // just two.
        size_t pad = width + 2 > 18 ? 2 : 18 - width;
        out += "\n  /" + name + std::string(pad, ' ') + c->Description();
      }
      return OutputCmd(std::move(out));
    }
    // An exact, case-sensitive look-up that accepts aliases too; the canonical name is what gets
    // printed.
    CommandPtr c = registry_.Get(arg);
    if (!c) return ErrorCmd(Indent(Format(L().HelpUnknown, {arg})));
    std::string out = fmt::format("  /{} -- {}", c->Name(), c->Description());
    if (std::vector<std::string> aliases = c->Aliases(); !aliases.empty()) {
      // Joined with ", /" so that, with the slash the format puts before the first alias, every
      // alias carries one.
      out += Format(L().HelpAliases, {text::Join(aliases, ", /")});
    }
    return OutputCmd(std::move(out));
  }

 private:
  // Held by reference: the registry must outlive this command.
  const Registry& registry_;
};

class ExitCommand : public Base {
 public:
  std::vector<std::string> Aliases() const override { return {"quit", "q"}; }
  std::string Name() const override { return "exit"; }
  std::string Description() const override { return std::string(L().DescExit); }
  term::Cmd Execute(std::string_view, Context&) override { return term::Quit(); }
};

}  // namespace

CommandPtr NewModelCommand() { return std::make_shared<ModelCommand>(); }
CommandPtr NewUsageCommand() { return std::make_shared<UsageCommand>(); }

std::string TurnUsageText(const provider::Usage& u) {
  // The cached segment is empty unless CacheKnown, so the line reads the same as before when the
  // server reports no cache figures.
  std::string cached = u.CacheKnown ? Format(L().UsageCached, {u.CachedTokens}) : "";
  return Format(L().UsageTurn, {u.PromptTokens, cached, u.CompletionTokens});
}
CommandPtr NewModelsCommand() { return std::make_shared<ModelsCommand>(); }
CommandPtr NewConnectCommand() { return std::make_shared<ConnectCommand>(); }
CommandPtr NewDisconnectCommand() { return std::make_shared<DisconnectCommand>(); }
CommandPtr NewConnectionsCommand() { return std::make_shared<ConnectionsCommand>(); }
CommandPtr NewClearCommand() { return std::make_shared<ClearCommand>(); }
CommandPtr NewCompressCommand() { return std::make_shared<CompressCommand>(); }
CommandPtr NewDumpCommand() { return std::make_shared<DumpCommand>(); }
CommandPtr NewMemoryCommand() { return std::make_shared<MemoryCommand>(); }
CommandPtr NewHelpCommand(const Registry& r) { return std::make_shared<HelpCommand>(r); }
CommandPtr NewExitCommand() { return std::make_shared<ExitCommand>(); }

// Below 1000 the number is shown whole; otherwise as thousands with one decimal: 999 gives "999",
// 1000 gives "1.0k", 1500 gives "1.5k".
std::string FormatTokenCount(int64_t n) {
  if (n < 1000) return std::to_string(n);
  return fmt::format("{:.1f}k", static_cast<double>(n) / 1000.0);
}

std::string TruncateStr(std::string_view s, size_t max) {
  // Line breaks become spaces first so a summary stays on one line. Length is counted in runes, so
  // multibyte text is never cut mid-character; a 90-rune text with max 80 becomes 80 runes plus
  // "...".
  std::string flat = text::ReplaceAll(s, "\n", " ");
  if (text::RuneCount(flat) <= max) return flat;
  return std::string(text::PrefixRunes(flat, max)) + "...";
}

}  // namespace navri::tui::command
