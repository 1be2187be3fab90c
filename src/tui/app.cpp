#include "tui/app.h"

#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "base/http_client.h"
#include "base/json.h"
#include "base/text.h"
#include "locale/locale.h"
#include "model/model.h"
#include "navri/banner.h"
#include "provider/openai/client.h"
#include "provider/raw/client.h"
#include "term/controls.h"
#include "term/width.h"
#include "tool/exec/exec.h"
#include "tui/styles.h"
#include "tui/texts.h"

namespace navri::tui {

namespace {

using namespace std::chrono_literals;

constexpr size_t kSubCapacity = 64;
constexpr Duration kModelCheckTimeout = 5s;

const locale::Messages& L() { return locale::Current(); }

std::string TrimTrailingNewlines(std::string s) {
  while (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

// An exec call whose command the shell tool counts as harmless runs without asking.
bool SafeExec(const std::string& name, const std::string& args) {
  if (name != "exec") return false;
  auto j = ParseJSON(args);
  if (!j || !j->is_object()) return false;
  auto it = j->find("command");
  if (it == j->end() || !it->is_string()) return false;
  return tool::exec::IsSafeCommand(it->get<std::string>());
}

// A run that ends without its answer leaves the user's message (or a tool
// result) last; the next request would put a second user message right
// after it, which some chat templates refuse. An assistant turn with what
// was written so far and a mark keeps the conversation well-formed and tells
// the model what happened.
void RecordUnfinished(memory::Memory& mem, const std::string& partial, const Error& err, bool interrupted) {
  std::vector<provider::Message> msgs = mem.Messages();
  if (msgs.empty() || msgs.back().Role == provider::kRoleAssistant) return;
  std::string text = partial;
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  if (!text.empty()) text += "\n\n";
  text += interrupted ? "(interrupted by the user)" : "(failed: " + text::CutRunes(err.Message(), 300) + ")";
  mem.Append({provider::kRoleAssistant, std::move(text)});
}

std::string BaseURLOf(const provider::Provider* p) {
  if (const auto* c = dynamic_cast<const provider::openai::Client*>(p)) return c->Settings().BaseURL;
  if (const auto* c = dynamic_cast<const provider::raw::Client*>(p)) return c->Settings().BaseURL;
  return "";
}

std::shared_ptr<tool::ask::AskTool> AskToolOf(const std::shared_ptr<tool::Registry>& registry) {
  if (!registry) return nullptr;
  return std::dynamic_pointer_cast<tool::ask::AskTool>(registry->Get("ask"));
}

}  // namespace

Model::Model(Deps d)
    : ctx_(Context::Background()),
      statusBar_(d.model, d.mcpMgr, d.contextSize, d.mem.get(), &totalUsage_),
      palette_(&cmdRegistry_),
      renderer_(d.filters, 80),
      tok_(d.tok),
      ag_(std::move(d.agent)),
      mem_(std::move(d.mem)),
      mcpMgr_(d.mcpMgr),
      registry_(std::move(d.registry)),
      model_(std::move(d.model)),
      sub_(std::make_shared<Channel<term::Msg>>(kSubCapacity)),
      debug_(d.debug),
      runIdleWait_(d.runIdleWait) {
  std::tie(ctx_, cancel_) = WithCancel(d.ctx);
  baseURL_ = BaseURLOf(model_->Client().get());
  command::RegisterDefaults(cmdRegistry_, debug_);

  cmdCtx_.Ctx = ctx_;
  cmdCtx_.Agent = ag_;
  cmdCtx_.MCPMgr = mcpMgr_;
  cmdCtx_.Registry = registry_;
  cmdCtx_.Tok = tok_;
  cmdCtx_.Model = model_;
  cmdCtx_.GetMessages = [mem = mem_]() { return mem ? mem->Messages() : std::vector<provider::Message>{}; };
  cmdCtx_.SetMessages = [mem = mem_](std::vector<provider::Message> msgs) {
    if (mem) mem->SetMessages(std::move(msgs));
  };
  cmdCtx_.PersistStore = std::move(d.persistStore);
  cmdCtx_.Debug = debug_;
  cmdCtx_.ContextSize = d.contextSize;
}

Model::~Model() {
  cancel_();
  sub_->Close();
  for (Task& t : tasks_) {
    if (t.thread.joinable()) t.thread.join();
  }
}

void Model::spawn(std::function<void()> fn) {
  std::erase_if(tasks_, [](Task& t) {
    if (!t.done->load()) return false;
    t.thread.join();
    return true;
  });
  auto done = std::make_shared<std::atomic<bool>>(false);
  tasks_.push_back(Task{std::thread([fn = std::move(fn), done] {
                          fn();
                          done->store(true);
                        }),
                        done});
}

term::Cmd Model::Init() {
  std::vector<std::string> servers = mcpMgr_ != nullptr ? mcpMgr_->ServerNames() : std::vector<std::string>{};
  return term::Batch({term::ClearScreen(), term::Println(renderBanner(model::DisplayName(model_->Name()), servers)),
                      input_.Focus(), validateModelCmd()});
}

// ---- listening ----------------------------------------------------------

term::Cmd Model::listenSub() {
  ++listening_;
  return term::Receive(sub_);
}

term::Cmd Model::rearm() { return listening_ == 0 ? listenSub() : nullptr; }

// Notes that a listener delivered a message; true when the message belongs
// to the current run.
bool Model::fromSub(uint64_t run) {
  if (listening_ > 0) --listening_;
  return run != 0 && run == currentRun_;
}

// A report of a run that is no longer current is dropped; listening goes on
// only while a run is in progress and waits for its messages.
term::Cmd Model::dropStale() { return state_ == stateRunning && currentRun_ != 0 ? rearm() : nullptr; }

// ---- runs -----------------------------------------------------------------

term::Cmd Model::startAgent(const std::string& text, term::Cmd echo) {
  state_ = stateRunning;
  input_.Blur();
  streamed_ = false;
  uint64_t run = ++runSeq_;
  currentRun_ = run;
  startRunTask(run, text);
  term::Cmd tick = spinner_.Start(std::string(L().Thinking));
  return term::Batch({std::move(echo), std::move(tick), rearm()});
}

void Model::startRunTask(uint64_t run, std::string text) {
  spawn([run, text = std::move(text), ag = ag_, mem = mem_, ctx = ctx_, sub = sub_, registry = registry_,
         debug = debug_, runMu = runMu_, mcpMgr = mcpMgr_, model = model_->Name()] {
    auto send = [&sub, &ctx](term::Msg m) { return sub->Send(ctx, std::move(m)); };
    std::unique_lock lock(*runMu, std::defer_lock);
    while (!lock.try_lock_for(50ms)) {
      if (ctx.Done()) {
        send(agentDoneMsg{run, "", ctx.Err()});
        return;
      }
    }
    if (!ag || !mem) {
      send(agentDoneMsg{run, "", Error("no agent")});
      return;
    }
    // Counted under the run lock: an interrupted run may still be adding to
    // the memory until it lets go.
    if (debug) {
      send(agentDebugMsg{run, fmt::format("  [debug] agent start: model={}, context={}, messages={}", model,
                                          ag->Config().ContextSize, mem->Messages().size() + 1)});
    }
    auto askTool = AskToolOf(registry);
    tool::ask::Handler ask = [sub, run](const Context& c, const std::vector<tool::ask::Question>& qs)
        -> std::optional<tool::ask::Response> {
      auto resp = std::make_shared<Channel<tool::ask::Response>>(1);
      if (!sub->Send(c, askMsg{run, qs, resp})) return std::nullopt;
      return resp->Receive(c);
    };
    if (askTool) askTool->SetHandler(ask);
    // A server's questions during the run go through the same question view.
    if (mcpMgr) mcpMgr->SetElicitHandler(mcp::AskThrough(ask));
    // The answer text of the model call under way; a finished call's text is
    // in the memory already.
    std::string partial;
    ag->SetOnToken([&](const provider::ChatDelta& d) {
      if (!d.IsReasoning) partial += d.Content;
      send(tokenMsg{run, d.Content, d.IsReasoning});
    });
    ag->SetOnToolCall([&](const std::string& name, const std::string& args) {
      partial.clear();
      send(toolCallMsg{run, name, args});
    });
    ag->SetOnUsage([&](const provider::Usage& u) {
      partial.clear();
      send(usageMsg{run, u});
    });
    if (debug) ag->SetOnDebug([&](std::string_view line) { send(agentDebugMsg{run, "  [debug] " + std::string(line)}); });
    ag->SetOnConfirm([&, sub, ctx, run](const std::string& name, const std::string& args) -> bool {
      if (SafeExec(name, args)) return true;
      auto resp = std::make_shared<Channel<bool>>(1);
      if (!sub->Send(ctx, confirmMsg{run, name, args, resp})) return false;
      return resp->Receive(ctx).value_or(false);
    });
    int maxIter = ag->Config().MaxIterations;
    ag->SetOnIterationLimit([&, sub, ctx, run, maxIter]() -> bool {
      auto resp = std::make_shared<Channel<bool>>(1);
      if (!sub->Send(ctx, iterationLimitMsg{run, maxIter, resp})) return false;
      return resp->Receive(ctx).value_or(false);
    });

    auto result = ag->Run(ctx, *mem, text);

    ag->SetOnToken(nullptr);
    ag->SetOnToolCall(nullptr);
    ag->SetOnUsage(nullptr);
    ag->SetOnDebug(nullptr);
    ag->SetOnConfirm(nullptr);
    ag->SetOnIterationLimit(nullptr);
    if (askTool) askTool->SetHandler(nullptr);
    if (mcpMgr) mcpMgr->SetElicitHandler(nullptr);
    if (result) {
      send(agentDoneMsg{run, std::move(*result), Error()});
    } else {
      RecordUnfinished(*mem, partial, result.error(), ctx.Done());
      send(agentDoneMsg{run, "", result.error()});
    }
  });
}

void Model::startCompressTask(uint64_t run) {
  spawn([run, mem = mem_, ctx = ctx_, sub = sub_, runMu = runMu_] {
    std::unique_lock lock(*runMu, std::defer_lock);
    while (!lock.try_lock_for(50ms)) {
      if (ctx.Done()) {
        sub->Send(ctx, compressDoneMsg{run, 0, 0, ctx.Err()});
        return;
      }
    }
    int before = static_cast<int>(mem->Messages().size());
    auto r = mem->Summarize(ctx);
    int after = static_cast<int>(mem->Messages().size());
    sub->Send(ctx, compressDoneMsg{run, before, after, r ? Error() : r.error()});
  });
}

// ---- streamed text ----------------------------------------------------------

term::Cmd Model::toolLine() {
  if (currentTool_.empty()) return nullptr;
  std::string shown = term::StripControls(currentTool_);
  std::string line = "  " + styles::green.Render("●") + " " + styles::bright.Render(shown);
  currentTool_.clear();
  return term::Println(std::move(line));
}

void Model::clearThinking() {
  thinkingActive_ = false;
  thinkingLines_.clear();
  reasoningBuf_.clear();
}

term::Cmd Model::printRendered(std::string_view markdown) {
  std::string out = TrimTrailingNewlines(renderer_.Apply(markdown));
  return term::Println(std::move(out));
}

bool Model::tryFlushBlock(std::string& block) {
  scan_.Scan(streamBuf_);
  if (scan_.boundary == 0) return false;
  block = streamBuf_.substr(0, scan_.boundary);
  streamBuf_.erase(0, scan_.boundary);
  scan_.Cut();
  streamBreaks_ -= static_cast<size_t>(std::count(block.begin(), block.end(), '\n'));
  return true;
}

void Model::clearStream() {
  streamBuf_.clear();
  scan_ = render::BlockScanner{};
  streamBreaks_ = 0;
  writing_ = false;
}

// While a block is buffered that is not complete yet, the spinner says how
// much of it has come, so a long code block does not look like a hang.
term::Cmd Model::writingIndicator() {
  if (streamBuf_.empty()) {
    writing_ = false;
    spinner_.Stop();
    return nullptr;
  }
  size_t lines = streamBreaks_ + (streamBuf_.back() == '\n' ? 0 : 1);
  std::string message = locale::Format(texts::Current().Writing, {lines});
  if (writing_ && spinner_.IsActive()) {
    spinner_.SetMessage(std::move(message));
    return nullptr;
  }
  writing_ = true;
  return spinner_.Start(std::move(message));
}

term::Cmd Model::handleToken(const std::string& content, bool isReasoning) {
  streamed_ = true;
  std::vector<term::Cmd> out;
  if (isReasoning) {
    spinner_.Stop();
    writing_ = false;
    thinkingActive_ = true;
    reasoningBuf_ += content;
    updateThinkingLines();
  } else {
    if (thinkingActive_) clearThinking();
    out.push_back(toolLine());
    streamBuf_ += content;
    streamBreaks_ += static_cast<size_t>(std::count(content.begin(), content.end(), '\n'));
    std::string block;
    if (tryFlushBlock(block)) out.push_back(printRendered(block));
    out.push_back(writingIndicator());
  }
  out.push_back(rearm());
  return term::Batch(std::move(out));
}

term::Cmd Model::handleToolCall(const std::string& name, const std::string& args) {
  std::string display = name;
  if (registry_) {
    if (tool::ToolPtr t = registry_->Get(name)) display = t->FormatCall(args);
  }
  term::Cmd earlier = toolLine();
  clearThinking();
  clearStream();
  currentTool_ = display;
  term::Cmd tick = spinner_.Start(display);
  return term::Batch({std::move(earlier), std::move(tick), rearm()});
}

term::Cmd Model::handleAgentDone(const std::string& response, const Error& err) {
  spinner_.Stop();
  state_ = stateInput;
  allowAll_ = false;
  currentRun_ = 0;
  term::Cmd focus = input_.Focus();
  clearThinking();
  term::Cmd line = toolLine();
  if (err) {
    term::Cmd errLine;
    if (!ctx_.Done()) {
      std::string line = styles::errorText.Render("  error: " + term::StripControls(err.Message()));
      if (err.Is(http::ErrUnreachable())) line += "\n" + text::Join(noServerLines(), "\n");
      errLine = term::Println(std::move(line));
    }
    clearStream();
    streamed_ = false;
    return term::Batch({std::move(focus), std::move(line), std::move(errLine), applyDeferredCheck()});
  }
  std::vector<term::Cmd> out{std::move(focus), std::move(line)};
  if (!streamBuf_.empty()) out.push_back(printRendered(streamBuf_));
  clearStream();
  if (!streamed_ && !response.empty()) {
    std::string rendered = TrimTrailingNewlines(renderer_.Apply(response));
    if (!rendered.empty()) out.push_back(term::Println(std::move(rendered)));
  }
  streamed_ = false;
  out.push_back(term::Println(""));
  out.push_back(applyDeferredCheck());
  return term::Batch(std::move(out));
}

void Model::updateThinkingLines() {
  std::vector<std::string> lines;
  std::vector<std::string_view> all = text::Split(reasoningBuf_, "\n");
  for (auto it = all.rbegin(); it != all.rend() && lines.size() < 4; ++it) {
    std::string_view t = text::TrimSpace(*it);
    if (!t.empty()) lines.emplace_back(t);
  }
  std::reverse(lines.begin(), lines.end());
  thinkingLines_ = std::move(lines);
}

std::string Model::thinkingView() const {
  if (!thinkingActive_ || thinkingLines_.empty()) return "";
  int w = std::max(40, width_ - 6);
  std::vector<std::string> rows;
  for (const std::string& l : thinkingLines_) {
    for (std::string& r : term::WrapLines(term::StripControls(l), w)) rows.push_back(std::move(r));
  }
  size_t from = rows.size() > 4 ? rows.size() - 4 : 0;
  std::string out = styles::dim.Render("  thinking...") + "\n";
  for (size_t i = from; i < rows.size(); ++i) out += "    " + styles::dim.Render(rows[i]) + "\n";
  return out;
}

// ---- models -----------------------------------------------------------------

// The agent, the status bar and the commands all read the one owner.
void Model::switchModelInternal(const std::string& name) { model_->Switch(name); }

term::Cmd Model::applyDeferredCheck() {
  if (!deferredCheck_) return nullptr;
  modelValidationMsg m = std::move(*deferredCheck_);
  deferredCheck_.reset();
  return handleModelValidation(m);
}

std::vector<std::string> Model::noServerLines() const {
  const texts::Texts& t = texts::Current();
  std::string url = baseURL_.empty() ? std::string("LLM_BASE_URL") : term::StripControls(baseURL_);
  return {styles::warnText.Render("  " + locale::Format(t.NoServer, {url})),
          "    " + styles::dim.Render(t.NoServerHow), "    " + styles::dim.Render(t.NoServerPorts)};
}

bool Model::waitRunsIdle() {
  std::unique_lock lock(*runMu_, std::defer_lock);
  return lock.try_lock_for(runIdleWait_);
}

term::Cmd Model::stillStopping() {
  return term::Println(styles::errorText.Render("  error: " + std::string(texts::Current().StillStopping)));
}

term::Cmd Model::validateModelCmd() const {
  return term::Cmd([p = model_->Client(), name = model_->Name()](const Context& ctx) -> term::Msg {
    auto* lister = dynamic_cast<provider::ModelLister*>(p.get());
    if (lister == nullptr) return modelValidationMsg{};
    auto [c, cancel] = WithTimeout(ctx, kModelCheckTimeout);
    auto models = lister->ListModels(c);
    cancel();
    if (!models) {
      // Silent only when something answered: a server that is not there at
      // all gets the new user a hint.
      const Error& e = models.error();
      return modelValidationMsg{.unreachable = e.Is(http::ErrUnreachable()) || e.Is(ErrDeadlineExceeded())};
    }
    if (models->empty()) return modelValidationMsg{};
    modelValidationMsg m;
    for (const provider::ModelInfo& info : *models) {
      m.available.push_back(info.ID);
      if (text::EqualFold(info.ID, name)) m.found = true;
    }
    return m;
  });
}

term::Cmd Model::handleModelValidation(const modelValidationMsg& m) {
  // During a run its own failure brings the hint.
  if (m.unreachable && state_ == stateInput) showNoServer_ = true;
  if (m.found || m.available.empty()) return nullptr;
  // A run that started before the answer came keeps its model; the switch
  // or the pick list follows when it ends.
  if (state_ != stateInput) {
    deferredCheck_ = m;
    return nullptr;
  }
  if (m.available.size() == 1) {
    std::string old = model_->Name();
    switchModelInternal(m.available.front());
    return term::Println(styles::warnText.Render(
        "  " + locale::Format(L().ModelNotFoundSwitched, {old, m.available.front()})));
  }
  state_ = stateModelSelect;
  pendingModels_ = m.available;
  palette_.ShowHints(pendingModels_);
  return term::Println(styles::warnText.Render("  " + locale::Format(L().ModelNotFoundSelect, {model_->Name()})));
}

// ---- update -----------------------------------------------------------------

term::Cmd Model::handleOutput(const command::OutputMsg& m) {
  // Outputs carry model names, errors and saved facts from outside.
  std::string text = term::StripControls(m.Text);
  switch (m.Level) {
    case command::LevelWarn: return term::Println(styles::warnText.Render(text));
    case command::LevelError: return term::Println(styles::errorText.Render(text));
    case command::LevelDebug: return debug_ ? term::Println(styles::debugText.Render(text)) : nullptr;
    default: return term::Println(text);
  }
}

term::Cmd Model::Update(const term::Msg& msg) {
  if (const auto* k = msg.As<term::KeyMsg>()) return handleKey(*k);
  if (const auto* m = msg.As<tokenMsg>()) {
    if (!fromSub(m->run)) return dropStale();
    return handleToken(m->content, m->isReasoning);
  }
  if (const auto* m = msg.As<toolCallMsg>()) {
    if (!fromSub(m->run)) return dropStale();
    return handleToolCall(m->name, m->args);
  }
  if (const auto* m = msg.As<usageMsg>()) {
    // Tokens spent count whichever run spent them.
    bool current = fromSub(m->run);
    totalUsage_.PromptTokens += m->usage.PromptTokens;
    totalUsage_.CompletionTokens += m->usage.CompletionTokens;
    totalUsage_.TotalTokens += m->usage.TotalTokens;
    return current ? rearm() : dropStale();
  }
  if (const auto* m = msg.As<agentDebugMsg>()) {
    if (!fromSub(m->run)) return dropStale();
    return term::Batch({term::Println(styles::debugText.Render(term::StripControls(m->text))), rearm()});
  }
  if (const auto* m = msg.As<confirmMsg>()) {
    if (!fromSub(m->run)) {
      if (m->resp) m->resp->TrySend(false);
      return dropStale();
    }
    if (allowAll_) {
      if (m->resp) m->resp->TrySend(true);
      return rearm();
    }
    state_ = stateConfirm;
    spinner_.Stop();
    confirm_.set(m->name, m->args, m->resp);
    return nullptr;
  }
  if (const auto* m = msg.As<askMsg>()) {
    if (!fromSub(m->run)) {
      if (m->resp) m->resp->TrySend(tool::ask::Response{{}, true});
      return dropStale();
    }
    state_ = stateQuestion;
    spinner_.Stop();
    question_.set(m->questions, m->resp);
    return nullptr;
  }
  if (const auto* m = msg.As<iterationLimitMsg>()) {
    if (!fromSub(m->run)) {
      if (m->resp) m->resp->TrySend(false);
      return dropStale();
    }
    state_ = stateIterLimit;
    spinner_.Stop();
    iterLimit_.set(m->iterations, m->resp);
    return nullptr;
  }
  if (msg.Is<confirmResultMsg>() || msg.Is<askResultMsg>() || msg.Is<iterationLimitResultMsg>()) {
    uint64_t run = 0;
    if (const auto* m = msg.As<confirmResultMsg>()) run = m->run;
    if (const auto* m = msg.As<askResultMsg>()) run = m->run;
    if (const auto* m = msg.As<iterationLimitResultMsg>()) run = m->run;
    if (run == 0 || run != currentRun_) return nullptr;  // the run was interrupted meanwhile
    state_ = stateRunning;
    // The run goes on: the confirmed tool or the answered question runs now,
    // and after "go on" the model is asked again. Show that it works.
    std::string doing = msg.Is<iterationLimitResultMsg>() ? std::string() : currentTool_;
    term::Cmd tick = spinner_.Start(std::move(doing));
    return term::Batch({std::move(tick), rearm()});
  }
  if (const auto* m = msg.As<agentDoneMsg>()) {
    if (!fromSub(m->run)) return dropStale();
    return handleAgentDone(m->response, m->err);
  }
  if (const auto* m = msg.As<compressDoneMsg>()) {
    if (!fromSub(m->run)) return dropStale();
    spinner_.Stop();
    state_ = stateInput;
    currentRun_ = 0;
    term::Cmd focus = input_.Focus();
    term::Cmd line = m->err
                         ? term::Println(styles::errorText.Render("  error: " + term::StripControls(m->err.Message())))
                         : term::Println("  " + locale::Format(L().HistoryCompressed, {m->before, m->after}));
    return term::Batch({std::move(focus), std::move(line), applyDeferredCheck()});
  }
  if (const auto* m = msg.As<modelValidationMsg>()) return handleModelValidation(*m);
  if (const auto* m = msg.As<candidatesMsg>()) return handleCandidates(*m);
  if (const auto* w = msg.As<term::WindowSizeMsg>()) {
    width_ = w->Width;
    renderer_.SetWidth(w->Width);
    input_.SetWidth(w->Width);
    return nullptr;
  }
  if (const auto* m = msg.As<command::OutputMsg>()) return handleOutput(*m);
  if (msg.Is<command::UpdateStatusMsg>()) return nullptr;  // the status bar reads the model and servers as it draws
  if (msg.Is<command::ClearMsg>()) {
    std::string text(L().HistoryCleared);
    int len = static_cast<int>(text::RuneCount(text));
    int e = std::max(0, (40 - len) / 2);
    int rest = std::max(0, 40 - len - e);
    std::string rule;
    for (int i = 0; i < e; ++i) rule += "─";
    rule += text;
    for (int i = 0; i < rest; ++i) rule += "─";
    return term::Println("  " + styles::dim.Render(rule));
  }
  if (msg.Is<command::CompressStartMsg>()) {
    if (state_ != stateInput) return nullptr;
    state_ = stateRunning;
    uint64_t run = ++runSeq_;
    currentRun_ = run;
    term::Cmd tick = spinner_.Start(std::string(L().Compressing));
    startCompressTask(run);
    return term::Batch({std::move(tick), rearm()});
  }
  if (msg.Is<term::CursorBlinkMsg>()) return input_.Update(msg).cmd;
  if (spinner_.IsActive()) return spinner_.Update(msg);
  return nullptr;
}

// ---- view -------------------------------------------------------------------

std::string Model::buildPrompt() const {
  std::string p = "  ";
  if (mcpMgr_ != nullptr) {
    if (std::vector<std::string> names = mcpMgr_->ConnectedNames(); !names.empty()) {
      p += styles::accentBold.Render("[" + text::Join(names, ", ") + "]") + " ";
    }
  }
  return p + styles::greenBold.Render("> ") + " ";
}

std::string Model::View() const {
  std::string out;
  if (spinner_.IsActive()) out += spinner_.View() + "\n";
  out += thinkingView();
  switch (state_) {
    case stateConfirm:
      out += confirm_.View() + "\n\n";
      break;
    case stateIterLimit:
      out += iterLimit_.View() + "\n\n";
      break;
    case stateQuestion:
      out += question_.View() + "\n\n";
      break;
    case stateModelSelect:
      if (palette_.IsVisible()) out += palette_.View();
      out += "  " + styles::dim.Render(L().ModelSelectHint) + "\n\n";
      break;
    case stateInput: {
      if (showNoServer_) out += text::Join(noServerLines(), "\n") + "\n";
      if (width_ > 0) {
        std::string rule;
        for (int i = 0, n = std::max(20, width_ - 4); i < n; ++i) rule += "─";
        out += "  \x1b[2m" + rule + "\x1b[0m\n";
      }
      if (palette_.IsVisible()) out += palette_.View();
      out += input_.View() + "\n";
      out += statusBar_.View() + "\n\n";
      break;
    }
    case stateRunning:
      break;
  }
  return out;
}

// ---- running ------------------------------------------------------------------

Result<void> Run(const Context& ctx, const tokenizer::Tokenizer& tok, bool debug, std::shared_ptr<agent::Agent> agent,
                 std::shared_ptr<memory::Memory> mem, mcp::Manager* mcpManager, std::vector<render::Filter> filters,
                 std::shared_ptr<tool::Registry> toolRegistry, std::shared_ptr<bootstrap::ActiveModel> model,
                 int64_t contextSize, std::shared_ptr<memory::persistent::Store> persistStore) {
  Deps d;
  d.ctx = ctx;
  d.tok = &tok;
  d.debug = debug;
  d.agent = std::move(agent);
  d.mem = std::move(mem);
  d.mcpMgr = mcpManager;
  d.filters = std::move(filters);
  d.registry = std::move(toolRegistry);
  d.model = std::move(model);
  d.contextSize = contextSize;
  d.persistStore = std::move(persistStore);
  Model m(std::move(d));
  term::ProgramOptions opts;
  // SIGINT and SIGTERM reach the caller's context, which ends the program
  // below like a quit.
  opts.catch_signals = false;
  term::Program program(m, opts);
  auto stop = ctx.OnDone([&program] { program.Quit(); });
  auto r = program.Run(Context::Background());
  stop.Reset();
  return r;
}

}  // namespace navri::tui
