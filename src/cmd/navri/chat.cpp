// The interactive front end: language, debug log, the components from the
// one start-up path, output filters, then the terminal application until the
// user quits.

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <memory>

#include "base/curl_api.h"
#include "base/signals.h"
#include "bootstrap/bootstrap.h"
#include "bootstrap/model_memory.h"
#include "cmd/navri/actions.h"
#include "locale/locale.h"
#include "model/model.h"
#include "render/filters.h"
#include "tui/app.h"
#include "tui/debug_log.h"

namespace navri::cmd {

namespace {

// What the chat prints is cleaned of list-marker oddities, coloured emoji and
// tool-call artifacts, each unless switched off.
std::vector<render::Filter> OutputFilters(const config::Chat& s, const std::shared_ptr<agent::Agent>& ag) {
  std::vector<render::Filter> filters;
  filters.push_back([](std::string_view t) { return render::NormalizeListMarkers(t); });
  if (!s.NoEmojiFilter) {
    filters.push_back([](std::string_view t) { return render::NeutralizeColoredEmoji(t); });
  }
  if (!s.NoArtifactFilter) {
    // The profile is looked up at each call, so a model switch changes what is stripped.
    filters.push_back([ag](std::string_view t) {
      model::ModelPtr m = ag->Model();
      return m ? m->StripArtifacts(t) : std::string(t);
    });
  }
  return filters;
}

// The conversation the command line asks for: --resume, --continue, or a new one.
bootstrap::SessionStart ChosenStart(const config::Config& s, const std::string& model) {
  using Kind = bootstrap::SessionStart::Kind;
  bootstrap::SessionStart start{
      .Which = Kind::kNew, .ID = "", .Model = model, .Project = s.ProjectDir, .Folder = s.WorkDir};
  // --resume without an id starts anew; the chat opens its pick list.
  if (s.ResumeID && !s.ResumeID->empty()) {
    start.Which = Kind::kID;
    start.ID = *s.ResumeID;
  } else if (s.ContinueLatest) {
    start.Which = Kind::kLatest;
  }
  return start;
}

}  // namespace

Result<void> Chat(const Context& ctx, const config::Config& settings, const log::Logger&) {
  // Without a terminal there is nobody to type, answer prompts or read the
  // live area; say so instead of starting blind.
  if (!::isatty(STDIN_FILENO) || !::isatty(STDOUT_FILENO)) {
    return Fail(Error("interactive chat needs a terminal (use the serve command for the http api)"));
  }
  curlapi::Preload preload(settings.LLM.BaseURL);  // https or a proxy: loads while the rest starts

  locale::Set(settings.Chat.Lang);

  tui::DebugLog debug_log = tui::OpenDebugLog(tui::DebugLogPath());
  if (settings.Chat.Debug && debug_log.err) {
    // The user asked for a log that cannot be had: say why, once, before the chat starts.
    std::string line = "  debug log off: " + debug_log.err.Message() + "\n";
    std::fputs(line.c_str(), stderr);
    std::fflush(stderr);
  }
  struct CloseFd {
    int fd;
    ~CloseFd() {
      if (fd >= 0) ::close(fd);
    }
  } close_log{debug_log.fd};
  log::Options log_opts;
  log_opts.level = settings.Chat.Debug ? log::kDebug : log::kInfo;
  // A refused log file leaves the null device: nothing of the log reaches the terminal.
  log::Logger logger(std::make_shared<log::TextHandler>(log::FdWriter(debug_log.fd), log_opts));

  std::unique_ptr<SignalBinding> signals = SignalBinding::Bind(ctx, {SIGINT, SIGTERM});
  auto wiring = bootstrap::Start(signals->context(), settings, logger);
  if (!wiring) return Fail(wiring.error());
  const bootstrap::Components& comps = wiring->Comps;
  // A model chosen in the pick list or with /model is the project's next time.
  comps.Model->AddOnSwitch([home = settings.HomeDir, project = settings.ProjectDir](const std::string& name,
                                                                                    const model::ModelPtr&) {
    // Not remembering costs only the choice at the next start; the chat goes on.
    (void)bootstrap::RememberModel(home, project, name);
  });
  auto attached = bootstrap::AttachSession(signals->context(), wiring->Sessions, *comps.Memory,
                                           ChosenStart(settings, comps.Model->Name()));
  if (!attached) return Fail(attached.error());

  auto result = tui::Run(signals->context(), *wiring,
                         tui::Options{.Debug = settings.Chat.Debug,
                                      .Filters = OutputFilters(settings.Chat, comps.Agent),
                                      .Project = settings.ProjectDir,
                                      .Pick = settings.ResumeID && settings.ResumeID->empty(),
                                      .Resumed = attached->Messages.empty() ? ""
                                                 : !attached->Info.Title.empty() ? attached->Info.Title
                                                                                  : attached->Info.ID});

  wiring->MCP->Close();
  signals.reset();
  return result;
}

}  // namespace navri::cmd
