#include "tui/app_internal.h"

#include <algorithm>
#include <chrono>
#include <type_traits>
#include <typeindex>
#include <unordered_map>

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
#include "tool/names.h"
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
  if (name != tool::kExec) return false;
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
  return std::dynamic_pointer_cast<tool::ask::AskTool>(registry->Get(std::string(tool::kAsk)));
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
  cmdCtx_.InstructionFiles = std::move(d.instructionFiles);
  cmdCtx_.Sessions = d.sessions.DB;
  cmdCtx_.Project = d.sessions.Project;
  sessions_ = std::move(d.sessions);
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
  std::string banner = renderBanner(model::DisplayName(model_->Name()), servers, cmdCtx_.InstructionFiles);
  return term::Batch({term::ClearScreen(), term::Println(std::move(banner)), resumedTurns(), input_.Focus(),
                      validateModelCmd(), sessions_.Pick ? startSessionPick() : nullptr});
}

// A resumed conversation's requests and answers, printed as they were shown
// when it was held.
term::Cmd Model::resumedTurns() {
  if (!mem_) return nullptr;
  std::vector<term::Cmd> out;
  for (const provider::Message& m : mem_->OriginalMessages()) {
    if (m.Role == provider::kRoleUser) {
      out.push_back(term::Println(buildPrompt() + term::StripControls(m.Content)));
    } else if (m.Role == provider::kRoleAssistant && !m.Content.empty()) {
      out.push_back(printRendered(m.Content));
      out.push_back(term::Println(""));
    }
  }
  if (out.empty()) return nullptr;
  return term::Batch(std::move(out));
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

namespace {

// One agent run on its own task: waits for the previous run to let go,
// hooks the agent's callbacks to messages for the interface, runs, and
// reports how it ended.
struct RunTask {
  uint64_t run;
  std::string text;
  std::shared_ptr<agent::Agent> ag;
  std::shared_ptr<memory::Memory> mem;
  Context ctx;
  std::shared_ptr<Channel<term::Msg>> sub;
  std::shared_ptr<tool::Registry> registry;
  bool debug;
  std::shared_ptr<std::timed_mutex> runMu;
  mcp::Manager* mcpMgr;
  std::string model;
  // The answer text of the model call under way; a finished call's text is
  // in the memory already.
  std::string partial;
  std::shared_ptr<tool::ask::AskTool> askTool;

  bool send(term::Msg m) { return sub->Send(ctx, std::move(m)); }

  void operator()() {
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
    hookQuestions();
    hookAgent();
    auto result = ag->Run(ctx, *mem, text);
    unhook();
    if (result) {
      send(agentDoneMsg{run, std::move(*result), Error()});
    } else {
      RecordUnfinished(*mem, partial, result.error(), ctx.Done());
      send(agentDoneMsg{run, "", result.error()});
    }
  }

  // The ask tool and a server's questions during the run go through the
  // question view.
  void hookQuestions() {
    tool::ask::Handler ask = [sub = sub, run = run](const Context& c, const std::vector<tool::ask::Question>& qs)
        -> std::optional<tool::ask::Response> {
      auto resp = std::make_shared<Channel<tool::ask::Response>>(1);
      if (!sub->Send(c, askMsg{run, qs, resp})) return std::nullopt;
      return resp->Receive(c);
    };
    askTool = AskToolOf(registry);
    if (askTool) askTool->SetHandler(ask);
    if (mcpMgr) mcpMgr->SetElicitHandler(mcp::AskThrough(ask));
  }

  // A yes-or-no question to the user through one of the prompts.
  template <class M>
  bool askUser(M m) {
    auto resp = std::make_shared<Channel<bool>>(1);
    m.resp = resp;
    if (!send(std::move(m))) return false;
    return resp->Receive(ctx).value_or(false);
  }

  void hookAgent() {
    ag->SetOnToken([this](const provider::ChatDelta& d) {
      if (!d.IsReasoning) partial += d.Content;
      send(tokenMsg{run, d.Content, d.IsReasoning});
    });
    ag->SetOnToolCall([this](const std::string& name, const std::string& args) {
      partial.clear();
      send(toolCallMsg{run, name, args});
    });
    ag->SetOnUsage([this](const provider::Usage& u) {
      partial.clear();
      send(usageMsg{run, u});
    });
    if (debug) ag->SetOnDebug([this](std::string_view line) { send(agentDebugMsg{run, "  [debug] " + std::string(line)}); });
    ag->SetOnConfirm([this](const std::string& name, const std::string& args) -> bool {
      if (SafeExec(name, args)) return true;
      return askUser(confirmMsg{run, name, args, nullptr});
    });
    int maxIter = ag->Config().MaxIterations;
    ag->SetOnIterationLimit([this, maxIter]() -> bool { return askUser(iterationLimitMsg{run, maxIter, nullptr}); });
  }

  void unhook() {
    ag->SetOnToken(nullptr);
    ag->SetOnToolCall(nullptr);
    ag->SetOnUsage(nullptr);
    ag->SetOnDebug(nullptr);
    ag->SetOnConfirm(nullptr);
    ag->SetOnIterationLimit(nullptr);
    if (askTool) askTool->SetHandler(nullptr);
    if (mcpMgr) mcpMgr->SetElicitHandler(nullptr);
  }
};

}  // namespace

void Model::startRunTask(uint64_t run, std::string text) {
  auto task = std::make_shared<RunTask>(RunTask{.run = run,
                                                .text = std::move(text),
                                                .ag = ag_,
                                                .mem = mem_,
                                                .ctx = ctx_,
                                                .sub = sub_,
                                                .registry = registry_,
                                                .debug = debug_,
                                                .runMu = runMu_,
                                                .mcpMgr = mcpMgr_,
                                                .model = model_->Name(),
                                                .partial = {},
                                                .askTool = nullptr});
  spawn([task] { (*task)(); });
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

void Model::clearStream() {
  stream_.Clear();
  writing_ = false;
}

// While a block is buffered that is not complete yet, the spinner says how
// much of it has come, so a long code block does not look like a hang.
term::Cmd Model::writingIndicator() {
  if (stream_.held().empty()) {
    writing_ = false;
    spinner_.Stop();
    return nullptr;
  }
  size_t lines = stream_.Lines();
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
    if (std::string blocks = stream_.Append(content); !blocks.empty()) out.push_back(printRendered(blocks));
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
  if (!stream_.held().empty()) out.push_back(printRendered(stream_.held()));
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

namespace {

using Handler = term::Cmd (*)(Model&, const term::Msg&);

// A table entry: messages of type T go to the member function F.
template <class T, auto F>
std::pair<std::type_index, Handler> On() {
  return {std::type_index(typeid(T)), [](Model& m, const term::Msg& msg) { return (m.*F)(*msg.As<T>()); }};
}

}  // namespace

// One handler per message type; what none claims goes to the spinner, whose
// ticks carry a type of its own.
term::Cmd Model::Update(const term::Msg& msg) {
  static const std::unordered_map<std::type_index, Handler> kHandlers = {
      On<term::KeyMsg, &Model::handleKey>(),
      On<tokenMsg, &Model::onToken>(),
      On<toolCallMsg, &Model::onToolCall>(),
      On<usageMsg, &Model::onUsage>(),
      On<agentDebugMsg, &Model::onAgentDebug>(),
      On<confirmMsg, &Model::onConfirm>(),
      On<askMsg, &Model::onAsk>(),
      On<iterationLimitMsg, &Model::onIterationLimit>(),
      On<confirmResultMsg, &Model::onPromptAnswered<confirmResultMsg>>(),
      On<askResultMsg, &Model::onPromptAnswered<askResultMsg>>(),
      On<iterationLimitResultMsg, &Model::onPromptAnswered<iterationLimitResultMsg>>(),
      On<agentDoneMsg, &Model::onAgentDone>(),
      On<compressDoneMsg, &Model::onCompressDone>(),
      On<modelValidationMsg, &Model::handleModelValidation>(),
      On<candidatesMsg, &Model::handleCandidates>(),
      On<term::WindowSizeMsg, &Model::onWindowSize>(),
      On<command::OutputMsg, &Model::handleOutput>(),
      On<command::UpdateStatusMsg, &Model::onUpdateStatus>(),
      On<command::ClearMsg, &Model::onClear>(),
      On<command::ResumeMsg, &Model::onResume>(),
      On<command::CompressStartMsg, &Model::onCompressStart>(),
      On<term::CursorBlinkMsg, &Model::onCursorBlink>(),
  };
  if (msg.Empty()) return nullptr;
  if (auto it = kHandlers.find(std::type_index(msg.Type())); it != kHandlers.end()) return it->second(*this, msg);
  if (spinner_.IsActive()) return spinner_.Update(msg);
  return nullptr;
}

term::Cmd Model::onToken(const tokenMsg& m) {
  if (!fromSub(m.run)) return dropStale();
  return handleToken(m.content, m.isReasoning);
}

term::Cmd Model::onToolCall(const toolCallMsg& m) {
  if (!fromSub(m.run)) return dropStale();
  return handleToolCall(m.name, m.args);
}

term::Cmd Model::onUsage(const usageMsg& m) {
  // Tokens spent count whichever run spent them.
  bool current = fromSub(m.run);
  totalUsage_.PromptTokens += m.usage.PromptTokens;
  totalUsage_.CompletionTokens += m.usage.CompletionTokens;
  totalUsage_.TotalTokens += m.usage.TotalTokens;
  return current ? rearm() : dropStale();
}

term::Cmd Model::onAgentDebug(const agentDebugMsg& m) {
  if (!fromSub(m.run)) return dropStale();
  return term::Batch({term::Println(styles::debugText.Render(term::StripControls(m.text))), rearm()});
}

term::Cmd Model::onConfirm(const confirmMsg& m) {
  if (!fromSub(m.run)) {
    if (m.resp) m.resp->TrySend(false);
    return dropStale();
  }
  if (allowAll_) {
    if (m.resp) m.resp->TrySend(true);
    return rearm();
  }
  state_ = stateConfirm;
  spinner_.Stop();
  confirm_.set(m.name, m.args, m.resp);
  return nullptr;
}

term::Cmd Model::onAsk(const askMsg& m) {
  if (!fromSub(m.run)) {
    if (m.resp) m.resp->TrySend(tool::ask::Response{{}, true});
    return dropStale();
  }
  state_ = stateQuestion;
  spinner_.Stop();
  question_.set(m.questions, m.resp);
  return nullptr;
}

term::Cmd Model::onIterationLimit(const iterationLimitMsg& m) {
  if (!fromSub(m.run)) {
    if (m.resp) m.resp->TrySend(false);
    return dropStale();
  }
  state_ = stateIterLimit;
  spinner_.Stop();
  iterLimit_.set(m.iterations, m.resp);
  return nullptr;
}

template <class T>
term::Cmd Model::onPromptAnswered(const T& m) {
  if (m.run == 0 || m.run != currentRun_) return nullptr;  // the run was interrupted meanwhile
  state_ = stateRunning;
  // The run goes on: the confirmed tool or the answered question runs now,
  // and after "go on" the model is asked again. Show that it works.
  std::string doing = std::is_same_v<T, iterationLimitResultMsg> ? std::string() : currentTool_;
  term::Cmd tick = spinner_.Start(std::move(doing));
  return term::Batch({std::move(tick), rearm()});
}

term::Cmd Model::onAgentDone(const agentDoneMsg& m) {
  if (!fromSub(m.run)) return dropStale();
  return handleAgentDone(m.response, m.err);
}

term::Cmd Model::onCompressDone(const compressDoneMsg& m) {
  if (!fromSub(m.run)) return dropStale();
  spinner_.Stop();
  state_ = stateInput;
  currentRun_ = 0;
  term::Cmd focus = input_.Focus();
  term::Cmd line = m.err ? term::Println(styles::errorText.Render("  error: " + term::StripControls(m.err.Message())))
                         : term::Println("  " + locale::Format(L().HistoryCompressed, {m.before, m.after}));
  return term::Batch({std::move(focus), std::move(line), applyDeferredCheck()});
}

term::Cmd Model::onWindowSize(const term::WindowSizeMsg& w) {
  width_ = w.Width;
  renderer_.SetWidth(w.Width);
  input_.SetWidth(w.Width);
  return nullptr;
}

// The status bar reads the model and servers as it draws.
term::Cmd Model::onUpdateStatus(const command::UpdateStatusMsg&) { return nullptr; }

term::Cmd Model::onClear(const command::ClearMsg&) {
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

term::Cmd Model::onCompressStart(const command::CompressStartMsg&) {
  if (state_ != stateInput) return nullptr;
  state_ = stateRunning;
  uint64_t run = ++runSeq_;
  currentRun_ = run;
  term::Cmd tick = spinner_.Start(std::string(L().Compressing));
  startCompressTask(run);
  return term::Batch({std::move(tick), rearm()});
}

term::Cmd Model::onCursorBlink(const term::CursorBlinkMsg& m) { return input_.Update(term::Msg(m)).cmd; }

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
    case stateSessionSelect:
      if (palette_.IsVisible()) out += palette_.View();
      out += "  " + styles::dim.Render(L().SessionSelectHint) + "\n\n";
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
                 int64_t contextSize, std::shared_ptr<memory::persistent::Store> persistStore,
                 std::vector<std::string> instructionFiles, Sessions sessions) {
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
  d.instructionFiles = std::move(instructionFiles);
  d.sessions = std::move(sessions);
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
