#include "base/text.h"
#include "tui/command/command.h"

namespace navri::tui::command {

term::Cmd OutputCmd(std::string text) { return term::Emit(OutputMsg{std::move(text), LevelInfo}); }
term::Cmd ErrorCmd(std::string text) { return term::Emit(OutputMsg{std::move(text), LevelError}); }
term::Cmd StatusCmd() { return term::Emit(UpdateStatusMsg{}); }

void Registry::Register(CommandPtr c) {
  if (!c) return;
  commands_.push_back(c);
  by_name_[c->Name()] = c;
  for (const std::string& a : c->Aliases()) by_name_[a] = c;
}

CommandPtr Registry::Get(std::string_view name) const {
  auto it = by_name_.find(name);
  return it == by_name_.end() ? nullptr : it->second;
}

std::vector<CommandPtr> Registry::Match(std::string_view prefix) const {
  if (prefix.empty()) return commands_;
  std::string p = text::ToLower(prefix);
  std::vector<CommandPtr> out;
  for (const CommandPtr& c : commands_) {
    bool hit = c->Name().starts_with(p);
    for (const std::string& a : c->Aliases()) {
      if (hit) break;
      hit = a.starts_with(p);
    }
    if (hit) out.push_back(c);
  }
  return out;
}

void RegisterDefaults(Registry& r, bool debug) {
  r.Register(NewModelCommand());
  r.Register(NewModelsCommand());
  r.Register(NewConnectCommand());
  r.Register(NewDisconnectCommand());
  r.Register(NewConnectionsCommand());
  r.Register(NewClearCommand());
  r.Register(NewSessionsCommand());
  r.Register(NewResumeCommand());
  r.Register(NewCompressCommand());
  r.Register(NewUsageCommand());
  if (debug) r.Register(NewDumpCommand());
  r.Register(NewMemoryCommand());
  r.Register(NewHelpCommand(r));
  r.Register(NewExitCommand());
}

}  // namespace navri::tui::command
