// Saved conversations in the chat: the pick list at start and switching to
// another conversation.

#include "bootstrap/bootstrap.h"
#include "locale/locale.h"
#include "term/controls.h"
#include "tui/app_internal.h"
#include "tui/styles.h"

namespace navri::tui {

namespace {

const locale::Messages& L() { return locale::Current(); }

constexpr int64_t kPickListLength = 20;

}  // namespace

term::Cmd Model::StartSessionPick() {
  if (!sessions_.DB) return nullptr;
  auto page = sessions_.DB->List(ctx_, store::ListOptions{.Project = sessions_.Project, .Limit = kPickListLength});
  if (!page) return term::Println(styles::errorText.Render("  error: " + term::StripControls(page.error().Message())));
  if (page->Sessions.empty()) return term::Println("  " + styles::dim.Render(L().NoSavedSessions));
  std::vector<std::string> lines;
  pending_sessions_.clear();
  const auto now = std::chrono::system_clock::now();
  for (const auto& s : page->Sessions) {
    pending_sessions_.push_back(s.ID);
    lines.push_back(term::StripControls(store::PickLine(s, now)));
  }
  state_ = stateSessionSelect;
  palette_.ShowHints(std::move(lines));
  return nullptr;
}

term::Cmd Model::HandleSessionPickKey(const term::Key& k) {
  auto done = [this] {
    state_ = stateInput;
    pending_sessions_.clear();
    palette_.Hide();
  };
  switch (k.Type) {
    case term::KeyType::CtrlC:
    case term::KeyType::Esc:
      done();
      return nullptr;
    case term::KeyType::CtrlD:
      return term::Quit();
    case term::KeyType::Tab:
    case term::KeyType::Enter: {
      std::string hint = palette_.SelectedHint();
      std::string id;
      for (const auto& s : pending_sessions_) {
        if (!hint.empty() && hint.starts_with(s.substr(0, 8))) id = s;
      }
      done();
      return id.empty() ? nullptr : ResumeSession(id);
    }
    case term::KeyType::Down:
      palette_.MoveDown();
      return nullptr;
    case term::KeyType::Up:
      palette_.MoveUp();
      return nullptr;
    default:
      return nullptr;
  }
}

// The conversation continues where the saved one stood; the one left stays saved.
term::Cmd Model::ResumeSession(const std::string& id) {
  bootstrap::SessionStart start{.Which = bootstrap::SessionStart::Kind::kID,
                                .ID = id,
                                .Model = model_->Name(),
                                .Project = sessions_.Project};
  auto c = bootstrap::AttachSession(ctx_, sessions_.DB, *mem_, start);
  if (!c) return term::Println(styles::errorText.Render("  error: " + term::StripControls(c.error().Message())));
  std::string title = c->Info.Title.empty() ? c->Info.ID : c->Info.Title;
  std::string line = "  " + styles::dim.Render(locale::Format(L().SessionResumed, {term::StripControls(title)}));
  return term::Batch({term::Println(std::move(line)), ResumedTurns()});
}

term::Cmd Model::OnResume(const command::ResumeMsg& m) {
  if (!WaitRunsIdle()) return StillStopping();
  return ResumeSession(m.ID);
}

}  // namespace navri::tui
