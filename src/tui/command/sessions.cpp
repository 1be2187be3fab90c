// /sessions and /resume: the saved conversations of this folder.

#include <fmt/format.h>

#include "base/text.h"
#include "locale/locale.h"
#include "term/controls.h"
#include "tui/command/command.h"

namespace navri::tui::command {

namespace {

const locale::Messages& L() { return locale::Current(); }

constexpr int64_t kListed = 20;

class SessionsCommand : public Command {
 public:
  std::vector<std::string> Aliases() const override { return {}; }
  std::string Name() const override { return "sessions"; }
  std::string Description() const override { return std::string(L().DescSessions); }

  term::Cmd Execute(std::string_view, Context& ctx) override {
    if (!ctx.Sessions) return OutputCmd("  " + std::string(L().SessionsOff));
    auto page = ctx.Sessions->List(ctx.Ctx, store::ListOptions{.Project = ctx.Project, .Limit = kListed});
    if (!page) return ErrorCmd("  error: " + page.error().Message());
    if (page->Sessions.empty()) return OutputCmd("  " + std::string(L().NoSavedSessions));
    std::string out;
    const auto now = std::chrono::system_clock::now();
    for (const auto& s : page->Sessions) {
      if (!out.empty()) out += "\n";
      out += "  " + term::StripControls(store::PickLine(s, now));
    }
    if (page->Total > kListed) out += fmt::format("\n  ... {} more (navri sessions list)", page->Total - kListed);
    return OutputCmd(std::move(out));
  }
};

class ResumeCommand : public Command {
 public:
  std::vector<std::string> Aliases() const override { return {}; }
  std::string Name() const override { return "resume"; }
  std::string Description() const override { return std::string(L().DescResume); }

  term::Cmd Execute(std::string_view args, Context& ctx) override {
    if (!ctx.Sessions) return ErrorCmd("  " + std::string(L().SessionsOff));
    std::string id(text::TrimSpace(args));
    if (id.empty()) return ErrorCmd("  usage: /resume <id> (/sessions lists them)");
    return term::Emit(ResumeMsg{.ID = std::move(id)});
  }
};

}  // namespace

CommandPtr NewSessionsCommand() { return std::make_shared<SessionsCommand>(); }
CommandPtr NewResumeCommand() { return std::make_shared<ResumeCommand>(); }

}  // namespace navri::tui::command
