// Keys: the editor and palette while waiting for input, interrupting a run,
// the model pick list, and the three prompts.

#include <fmt/format.h>

#include "base/text.h"
#include "locale/locale.h"
#include "term/controls.h"
#include "tui/app_internal.h"
#include "tui/styles.h"

namespace navri::tui {

namespace {

using term::KeyType;

const locale::Messages& L() { return locale::Current(); }

std::pair<std::string, std::string> SplitCommand(std::string_view text) {
  std::string_view rest = text.empty() ? text : text.substr(1);
  size_t sp = rest.find(' ');
  if (sp == std::string_view::npos) return {std::string(rest), ""};
  return {std::string(rest.substr(0, sp)), std::string(rest.substr(sp + 1))};
}

bool IsEnter(const term::Key& k) { return k.Type == KeyType::Enter && !k.Alt; }

// How long the hints of one palette session may take to arrive.
constexpr Duration kCandidatesTimeout = std::chrono::seconds(15);

}  // namespace

term::Cmd Model::HandleKey(const term::Key& k) {
  switch (state_) {
    case stateConfirm: return HandleConfirmKey(k);
    case stateIterLimit: return HandleIterLimitKey(k);
    case stateQuestion: return HandleQuestionKey(k);
    case stateModelSelect: return HandlePickKey(k);
    case stateSessionSelect: return HandleSessionPickKey(k);
    case stateInput:
    case stateRunning: break;
  }

  if (k.Type == KeyType::CtrlC) {
    if (state_ == stateRunning) return interrupt(true);
    if (!input_.Value().empty()) {
      input_.Reset();
      palette_.Hide();
      EndPaletteSession();
      return nullptr;
    }
    // Ctrl+C quits elsewhere: an empty prompt says how to quit here.
    return term::Println("  " + styles::dim.Render(L().QuitHint));
  }
  if (k.Type == KeyType::CtrlD) return term::Quit();
  if (k.Type == KeyType::Esc && palette_.IsVisible()) {
    palette_.Hide();
    return nullptr;
  }
  if (input_.IsNavigatingHistory()) palette_.Hide();
  if (palette_.IsVisible()) {
    if (std::optional<term::Cmd> taken = HandlePaletteKey(k)) return std::move(*taken);
  }
  if (state_ == stateRunning) return nullptr;
  return HandleEditorKey(k);
}

std::optional<term::Cmd> Model::HandlePaletteKey(const term::Key& k) {
  bool take = k.Type == KeyType::Tab || IsEnter(k);
  if (take && palette_.IsArgMode()) {
    std::string hint = palette_.SelectedHint();
    if (hint.empty()) return std::nullopt;
    auto [name, arg] = SplitCommand(input_.Value());
    input_.SetValue("/" + name + " " + hint);
    palette_.Hide();
    return HandleSubmit();
  }
  if (take) {
    command::CommandPtr c = palette_.Selected();
    if (!c) return std::nullopt;
    // A command typed out in full runs on Enter; only a part of a name is completed.
    if (IsEnter(k) && input_.Value() == "/" + c->Name()) {
      palette_.Hide();
      return HandleSubmit();
    }
    std::string t = "/" + c->Name() + " ";
    input_.SetValue(t);
    palette_.Hide();
    return TryArgComplete(t);
  }
  if (k.Type == KeyType::Down) {
    palette_.MoveDown();
    return term::Cmd(nullptr);
  }
  if (k.Type == KeyType::Up) {
    palette_.MoveUp();
    return term::Cmd(nullptr);
  }
  return std::nullopt;
}

// The editor takes the key; a slash command in it opens the command list
// or fetches the hints for its argument.
term::Cmd Model::HandleEditorKey(const term::Key& k) {
  auto r = input_.Update(k);
  if (r.submitted) return HandleSubmit();
  if (!input_.IsNavigatingHistory()) {
    std::string v = input_.Value();
    if (v.starts_with("/") && v.find(' ') == std::string::npos) {
      palette_.Show(std::string_view(v).substr(1));
      return r.cmd;
    }
    if (v.starts_with("/")) return term::Batch({r.cmd, TryArgComplete(v)});
  }
  if (!input_.Value().starts_with("/")) EndPaletteSession();
  palette_.Hide();
  return r.cmd;
}

term::Cmd Model::interrupt(bool clear_buffers) {
  cancel_();
  spinner_.Stop();
  state_ = stateInput;
  allow_all_->store(false);
  current_run_ = 0;
  // What arrived of the answer stays on screen, as the conversation keeps it.
  term::Cmd kept;
  if (clear_buffers) {
    if (!text::TrimSpace(stream_.held()).empty()) kept = PrintRendered(stream_.held());
    ClearStream();
    ClearThinking();
    streamed_ = false;
  }
  // The interrupted tool's line would otherwise show up under the next
  // request, as if the call (perhaps one that never ran) had finished.
  current_tool_.clear();
  std::tie(ctx_, cancel_) = WithCancel(Context::Background());
  cmd_ctx_.Ctx = ctx_;
  term::Cmd line = term::Println("  " + styles::dim.Render(L().Interrupted));
  return term::Batch({std::move(kept), std::move(line), input_.Focus()});
}

term::Cmd Model::HandlePickKey(const term::Key& k) {
  switch (k.Type) {
    case KeyType::CtrlC:
    case KeyType::Esc:
      state_ = stateInput;
      pending_models_.clear();
      palette_.Hide();
      return nullptr;
    case KeyType::CtrlD:
      return term::Quit();
    case KeyType::Tab:
    case KeyType::Enter: {
      std::string hint = palette_.SelectedHint();
      if (hint.empty()) return nullptr;
      std::string old = model_->Name();
      SwitchModelInternal(hint);
      state_ = stateInput;
      pending_models_.clear();
      palette_.Hide();
      std::string line = locale::Format(L().ModelSwitched, {term::StripControls(old), term::StripControls(hint)});
      return term::Println("  " + styles::dim.Render(line));
    }
    case KeyType::Down:
      palette_.MoveDown();
      return nullptr;
    case KeyType::Up:
      palette_.MoveUp();
      return nullptr;
    default:
      return nullptr;
  }
}

term::Cmd Model::HandleConfirmKey(const term::Key& k) {
  std::string key = k.String();
  auto reply = [this](bool answer, bool all) -> term::Cmd {
    if (!confirm_.active()) return nullptr;
    if (all) allow_all_->store(true);
    confirm_.respond(answer);
    return term::Emit(confirmResultMsg{current_run_});
  };
  if (key == "y") return reply(true, false);
  if (key == "n") return reply(false, false);
  if (key == "a") return reply(true, true);
  if (key == "h" || key == "left") {
    confirm_.MoveLeft();
    return nullptr;
  }
  if (key == "l" || key == "right") {
    confirm_.MoveRight();
    return nullptr;
  }
  if (key == "enter") {
    switch (confirm_.selected()) {
      case 0: return reply(true, false);
      case 1: return reply(false, false);
      default: return reply(true, true);
    }
  }
  if (key == "ctrl+c") {
    if (confirm_.active()) confirm_.respond(false);
    return interrupt(false);
  }
  return nullptr;
}

term::Cmd Model::HandleIterLimitKey(const term::Key& k) {
  std::string key = k.String();
  auto reply = [this](bool answer) -> term::Cmd {
    if (!iter_limit_.active()) return nullptr;
    iter_limit_.respond(answer);
    return term::Emit(iterationLimitResultMsg{current_run_});
  };
  if (key == "y") return reply(true);
  if (key == "n") return reply(false);
  if (key == "h" || key == "l" || key == "left" || key == "right") {
    iter_limit_.MoveRight();
    return nullptr;
  }
  if (key == "enter") return reply(iter_limit_.selected() == 0);
  if (key == "ctrl+c") {
    if (iter_limit_.active()) iter_limit_.respond(false);
    return interrupt(false);
  }
  return nullptr;
}

term::Cmd Model::HandleQuestionKey(const term::Key& k) {
  const tool::ask::Question* q = question_.CurrentQuestion();
  if (q == nullptr || !question_.active()) return nullptr;
  auto done = [this]() { return term::Emit(askResultMsg{current_run_}); };
  if (k.Type == KeyType::CtrlC) {
    question_.SkipAll();
    return interrupt(true);
  }
  if (k.Type == KeyType::Esc) {
    question_.SkipAll();
    return done();
  }
  if (question_.CustomActive()) {
    switch (k.Type) {
      case KeyType::Space:
        question_.TypeRune(" ");
        return nullptr;
      case KeyType::Runes:
        if (!k.Alt) question_.TypeRune(k.Text);
        return nullptr;
      case KeyType::Enter:
        if (k.Alt || !question_.CanSubmit()) return nullptr;
        return question_.submit() ? done() : nullptr;
      case KeyType::Backspace:
        question_.Backspace();
        return nullptr;
      default:
        return nullptr;
    }
  }
  switch (k.Type) {
    case KeyType::Enter:
      if (k.Alt) return nullptr;
      if (q->Multiple) {
        if (!question_.CanSubmit()) return nullptr;
        return question_.submit() ? done() : nullptr;
      }
      if (question_.cursor() == static_cast<int>(q->Options.size())) {
        question_.ActivateCustom();
        return nullptr;
      }
      return question_.submit() ? done() : nullptr;
    case KeyType::Space:
      if (q->Multiple) question_.Toggle();
      return nullptr;
    case KeyType::Down:
      question_.MoveDown();
      return nullptr;
    case KeyType::Up:
      question_.MoveUp();
      return nullptr;
    default:
      return nullptr;
  }
}

term::Cmd Model::HandleSubmit() {
  palette_.Hide();
  std::string text = input_.Value();
  if (text.empty()) return nullptr;
  term::Cmd echo = term::Println(BuildPrompt() + text);
  input_.AddHistory(text);
  input_.Reset();
  EndPaletteSession();
  show_no_server_ = false;
  // Commands change the agent, the memory and the tools: an interrupted run
  // still winding down finishes first.
  if (text.starts_with("/")) {
    if (!WaitRunsIdle()) return term::Batch({std::move(echo), StillStopping()});
    return term::Batch({std::move(echo), ExecuteCommand(text)});
  }
  if (term::Cmd c = HandleNaturalLanguageMCP(text)) return term::Batch({std::move(echo), std::move(c)});
  return StartAgent(text, std::move(echo));
}

term::Cmd Model::ExecuteCommand(const std::string& text) {
  auto [name, arg] = SplitCommand(text);
  if (command::CommandPtr c = cmd_registry_.Get(name)) return c->Execute(arg, cmd_ctx_);
  return term::Println(styles::errorText.Render("  " + locale::Format(L().UnknownCommand, {name})));
}

term::Cmd Model::TryArgComplete(const std::string& text) {
  auto [name, arg] = SplitCommand(text);
  command::CommandPtr c = cmd_registry_.Get(name);
  std::vector<std::string> hints;
  term::Cmd fetch;
  if (auto* source = dynamic_cast<command::CandidateSource*>(c.get())) {
    if (candidates_for_ != c->Name()) fetch = FetchCandidates(c->Name(), *source);
    if (candidates_ready_) hints = source->Pick(arg, candidates_);
  } else if (auto* completer = dynamic_cast<command::Completer*>(c.get())) {
    hints = completer->Complete(arg, cmd_ctx_);
  }
  if (hints.empty()) {
    palette_.Hide();
  } else {
    palette_.ShowHints(std::move(hints));
  }
  return fetch;
}

term::Cmd Model::FetchCandidates(const std::string& name, command::CandidateSource& source) {
  candidates_for_ = name;
  candidates_ready_ = false;
  candidates_.clear();
  return term::Cmd([fetch = source.Candidates(cmd_ctx_), session = palette_session_, name](const Context& ctx) {
    auto [c, cancel] = WithTimeout(ctx, kCandidatesTimeout);
    auto got = fetch(c);
    cancel();
    return term::Msg(candidatesMsg{session, name, got ? std::move(*got) : std::vector<std::string>{}});
  });
}

term::Cmd Model::HandleCandidates(const candidatesMsg& m) {
  if (m.session != palette_session_ || m.command != candidates_for_) return nullptr;
  candidates_ = m.candidates;
  candidates_ready_ = true;
  if (state_ != stateInput || input_.IsNavigatingHistory()) return nullptr;
  // Hints for what the editor holds now: an argument typed meanwhile, or the
  // bare command taken from the palette (which then closed, waiting for them).
  std::string v = input_.Value();
  if (v.starts_with("/") && v.find(' ') != std::string::npos) return TryArgComplete(v);
  std::string raw = input_.Raw();
  if (!palette_.IsVisible() && raw == v + " " && SplitCommand(v).first == m.command) return TryArgComplete(raw);
  return nullptr;
}

void Model::EndPaletteSession() {
  if (candidates_for_.empty()) return;
  ++palette_session_;
  candidates_for_.clear();
  candidates_ready_ = false;
  candidates_.clear();
}

term::Cmd Model::HandleNaturalLanguageMCP(const std::string& text) {
  if (mcp_mgr_ == nullptr) return nullptr;
  auto request = command::ParseMCPRequest(text, mcp_mgr_->ServerNames());
  if (!request) return nullptr;
  if (!WaitRunsIdle()) return StillStopping();  // the tool set would change under it
  return command::RunMCPRequest(*request, cmd_ctx_);
}

}  // namespace navri::tui
