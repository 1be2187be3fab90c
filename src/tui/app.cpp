/*
 * Drives the terminal chat: Update routes each message by its type through a table, View draws the
 * live area, and Init prints the banner and starts a check of the configured model. A request or a
 * compression becomes a run on a worker thread started by spawn; the worker holds run_mu_ while it
 * uses the memory and reports over the shared channel sub_ with messages tagged by a run number.
 * Only messages whose number equals current_run_ change the interface; others are dropped, and a
 * stale question gets an immediate refusal so its worker stops waiting. listening_ counts pending
 * Receive commands so rearm never adds a second one, and state_ selects which prompt or input View
 * shows.
 */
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
#include "bootstrap/bootstrap.h"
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

// Buffer size of sub_, the one channel every worker sends its messages on.
constexpr size_t kSubCapacity = 64;
// Bounds ListModels in ValidateModelCmd; running out of time counts as an unreachable server.
constexpr Duration kModelCheckTimeout = 5s;

const locale::Messages& L() { return locale::Current(); }

// Removes only '\n', so rendered markdown does not print with blank lines after it.
std::string TrimTrailingNewlines(std::string s) {
  while (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

// A run that ends without its answer leaves the user's message (or a tool
// result) last; the next request would put a second user message right
// after it, which some chat templates refuse. An assistant turn with what
// was written so far and a mark keeps the conversation well-formed and tells
// the model what happened.
void RecordUnfinished(memory::Memory& mem, const std::string& partial, const Error& err, bool interrupted) {
  std::vector<provider::Message> msgs = mem.Messages();
  // Nothing is added when the memory is empty or already ends with an assistant turn.
  if (msgs.empty() || msgs.back().Role == provider::kRoleAssistant) return;
  std::string text = partial;
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  // Trailing spaces and newlines go first, so a partial "Hello \n" becomes "Hello\n\n(interrupted
  // by the user)"; the error is cut to 300 runes to keep the history short.
  if (!text.empty()) text += "\n\n";
  text += interrupted ? "(interrupted by the user)" : "(failed: " + text::CutRunes(err.Message(), 300) + ")";
  mem.Append({provider::kRoleAssistant, std::move(text)});
}

// Only these two client types expose a base URL; any other gives "", and NoServerLines then names
// LLM_BASE_URL instead.
std::string BaseURLOf(const provider::Provider* p) {
  if (const auto* c = dynamic_cast<const provider::openai::Client*>(p)) return c->Settings().BaseURL;
  if (const auto* c = dynamic_cast<const provider::raw::Client*>(p)) return c->Settings().BaseURL;
  return "";
}

// Null when there is no registry or the tool registered under kAsk is not an AskTool.
std::shared_ptr<tool::ask::AskTool> AskToolOf(const std::shared_ptr<tool::Registry>& registry) {
  if (!registry) return nullptr;
  return std::dynamic_pointer_cast<tool::ask::AskTool>(registry->Get(std::string(tool::kAsk)));
}

}  // namespace

// ctx_ starts as Background and is replaced in the body by a cancellable child of d.ctx, so
// cancel_ in the destructor reaches every run and compression; the status bar is handed a pointer
// to total_usage_ and reads the totals as they change.
Model::Model(Deps d)
    : ctx_(Context::Background()),
      status_bar_(d.model, d.mcpMgr, d.contextSize, d.mem.get(), &total_usage_),
      palette_(&cmd_registry_),
      renderer_(d.filters, 80),
      tok_(d.tok),
      ag_(std::move(d.agent)),
      mem_(std::move(d.mem)),
      mcp_mgr_(d.mcpMgr),
      registry_(std::move(d.registry)),
      model_(std::move(d.model)),
      sub_(std::make_shared<Channel<term::Msg>>(kSubCapacity)),
      debug_(d.debug),
      run_idle_wait_(d.runIdleWait) {
  std::tie(ctx_, cancel_) = WithCancel(d.ctx);
  // Read once here for the no-server hint.
  base_url_ = BaseURLOf(model_->Client().get());
  command::RegisterDefaults(cmd_registry_, debug_);

  cmd_ctx_.Ctx = ctx_;
  cmd_ctx_.Agent = ag_;
  cmd_ctx_.MCPMgr = mcp_mgr_;
  cmd_ctx_.Registry = registry_;
  cmd_ctx_.Tok = tok_;
  cmd_ctx_.Model = model_;
  // The memory accessors capture the shared pointer rather than this and tolerate a null memory.
  cmd_ctx_.GetMessages = [mem = mem_]() { return mem ? mem->Messages() : std::vector<provider::Message>{}; };
  cmd_ctx_.SetMessages = [mem = mem_](std::vector<provider::Message> msgs) {
    if (mem) mem->SetMessages(std::move(msgs));
  };
  cmd_ctx_.PersistStore = std::move(d.persistStore);
  cmd_ctx_.InstructionFiles = std::move(d.instructionFiles);
  // DB and Project are copied into the command context before d.sessions is moved into sessions_;
  // after the move they could no longer be read from d.
  cmd_ctx_.Sessions = d.sessions.DB;
  cmd_ctx_.Project = d.sessions.Project;
  sessions_ = std::move(d.sessions);
  cmd_ctx_.Debug = debug_;
  cmd_ctx_.ContextSize = d.contextSize;
  // The commands run on the interface task, as the totals are updated.
  cmd_ctx_.GetUsage = [this] { return total_usage_; };
  cmd_ctx_.InputTokens = [mem = mem_] { return mem ? mem->InputTokens() : int64_t{0}; };
}

Model::~Model() {
  // Cancelling before the joins lets workers that poll the context, as the run-lock waits do,
  // return instead of keeping the destructor waiting.
  cancel_();
  sub_->Close();
  for (Task& t : tasks_) {
    if (t.thread.joinable()) t.thread.join();
  }
}

// Finished tasks are joined and removed before each new one, so tasks_ does not grow with every
// run; a task still working stays until the destructor joins it. The done flag is set only after
// fn returns, so its join does not wait.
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
  std::vector<std::string> servers = mcp_mgr_ != nullptr ? mcp_mgr_->ServerNames() : std::vector<std::string>{};
  std::string banner = RenderBanner(model::DisplayName(model_->Name()), servers, cmd_ctx_.InstructionFiles);
  // The turns of a resumed conversation wait for the terminal's width, so
  // they wrap as wide as the terminal is.
  resumed_pending_ = mem_ && !mem_->OriginalMessages().empty();
  term::Cmd resumed = width_ > 0 ? ShowResumed() : nullptr;
  return term::Batch({term::ClearScreen(), term::Println(std::move(banner)), std::move(resumed), input_.Focus(),
                      ValidateModelCmd(), sessions_.Pick ? StartSessionPick() : nullptr});
}

// The conversation the chat started in: a line naming it, then its turns.
term::Cmd Model::ShowResumed() {
  // Cleared on first use, so repeated window size messages print the resumed conversation only
  // once.
  if (!resumed_pending_) return nullptr;
  resumed_pending_ = false;
  term::Cmd line;
  if (!sessions_.Resumed.empty()) {
    // Counts every stored message, tool results included.
    size_t n = mem_->OriginalMessages().size();
    line = term::Println("  " + styles::dim.Render(locale::Format(
                                    L().Continuing, {term::StripControls(text::CutRunes(sessions_.Resumed, 60)), n})));
  }
  return term::Batch({std::move(line), ResumedTurns()});
}

// A resumed conversation's requests and answers, printed as they were shown
// when it was held.
term::Cmd Model::ResumedTurns() {
  // Only user and assistant messages are printed; an assistant text is followed by a blank line
  // only when it made no tool calls, since its call lines follow instead.
  if (!mem_) return nullptr;
  std::vector<term::Cmd> out;
  for (const provider::Message& m : mem_->OriginalMessages()) {
    if (m.Role == provider::kRoleUser) {
      out.push_back(term::Println(BuildPrompt() + term::StripControls(m.Content)));
    } else if (m.Role == provider::kRoleAssistant) {
      if (!m.Content.empty()) {
        out.push_back(PrintRendered(m.Content));
        if (m.ToolCalls.empty()) out.push_back(term::Println(""));
      }
      // The calls, as the chat showed them when they ran.
      for (const provider::ToolCall& call : m.ToolCalls) {
        // A call to a tool no longer registered is shown by its bare name.
        tool::ToolPtr t = registry_ ? registry_->Get(call.Name) : nullptr;
        std::string shown = term::StripControls(t ? t->FormatCall(call.Arguments) : call.Name);
        out.push_back(term::Println("  " + styles::green.Render("●") + " " + styles::bright.Render(shown)));
      }
    }
  }
  if (out.empty()) return nullptr;
  return term::Batch(std::move(out));
}

// ---- listening ----------------------------------------------------------

term::Cmd Model::ListenSub() {
  // Counted before the Receive command exists; FromSub takes the count back down when its message
  // arrives.
  ++listening_;
  return term::Receive(sub_);
}

// Handlers may call this freely: a listener starts only when none is pending, so Receive commands
// never pile up.
term::Cmd Model::rearm() { return listening_ == 0 ? ListenSub() : nullptr; }

// Notes that a listener delivered a message; true when the message belongs
// to the current run.
bool Model::FromSub(uint64_t run) {
  // Run 0 means no run is in progress, so a message tagged 0 never counts as current.
  if (listening_ > 0) --listening_;
  return run != 0 && run == current_run_;
}

// A report of a run that is no longer current is dropped; listening goes on
// only while a run is in progress and waits for its messages.
term::Cmd Model::DropStale() { return state_ == stateRunning && current_run_ != 0 ? rearm() : nullptr; }

// ---- runs -----------------------------------------------------------------

term::Cmd Model::StartAgent(const std::string& text, term::Cmd echo) {
  // Each run takes a fresh non-zero number, so any message still arriving from an older run fails
  // FromSub; per-turn usage starts over while total_usage_ keeps counting.
  state_ = stateRunning;
  input_.Blur();
  streamed_ = false;
  uint64_t run = ++run_seq_;
  current_run_ = run;
  turn_usage_ = provider::Usage{};
  StartRunTask(run, text);
  term::Cmd tick = spinner_.Start(std::string(L().Thinking));
  return term::Batch({std::move(echo), std::move(tick), rearm()});
}

namespace {

// One agent run on its own task: waits for the previous run to let go,
// observes the run as messages for the interface (questions wait for their
// answer), and reports how it ended.
class RunTask final : public agent::RunObserver {
 public:
  // Everything the worker uses, copied in when the run starts so it reads no Model member from its
  // own thread; allow_all is shared with Model, which resets it when the run ends.
  struct Parts {
    uint64_t run;
    std::string text;
    std::shared_ptr<agent::Agent> ag;
    std::shared_ptr<memory::Memory> mem;
    Context ctx;
    std::shared_ptr<Channel<term::Msg>> sub;
    std::shared_ptr<tool::Registry> registry;
    bool debug;
    std::shared_ptr<std::timed_mutex> run_mu;
    mcp::Manager* mcp_mgr;
    std::string model;
    std::shared_ptr<std::atomic<bool>> allow_all;
    std::string project;
  };
  explicit RunTask(Parts p) : p_(std::move(p)) {}

  void operator()() {
    // The lock is tried in 50ms slices with a context check between them, so a cancelled program
    // does not wait forever behind a run that has not yet let go; the run then reports done with
    // the context's error.
    std::unique_lock lock(*p_.run_mu, std::defer_lock);
    while (!lock.try_lock_for(50ms)) {
      if (p_.ctx.Done()) {
        send(agentDoneMsg{p_.run, "", p_.ctx.Err()});
        return;
      }
    }
    if (!p_.ag || !p_.mem) {
      send(agentDoneMsg{p_.run, "", Error("no agent")});
      return;
    }
    // Counted under the run lock: an interrupted run may still be adding to
    // the memory until it lets go.
    if (p_.debug) {
      // The count adds one for the user's text, which Run has not stored yet.
      send(agentDebugMsg{p_.run, fmt::format("  [debug] agent start: model={}, context={}, messages={}", p_.model,
                                             p_.ag->Config().ContextSize, p_.mem->Messages().size() + 1)});
    }
    // Handlers are installed after the run lock is taken and removed before it is released, so
    // only one run's handlers are ever installed.
    HookQuestions();
    auto result = p_.ag->Run(p_.ctx, *p_.mem, p_.text, *this);
    UnhookQuestions();
    if (result) {
      send(agentDoneMsg{p_.run, std::move(*result), Error()});
    } else {
      // Whether the context is done decides between the interrupted mark and the error text.
      RecordUnfinished(*p_.mem, partial_, result.error(), p_.ctx.Done());
      send(agentDoneMsg{p_.run, "", result.error()});
    }
  }

  void Delta(const provider::ChatDelta& d) override {
    // Reasoning is shown but not kept in partial_, so an unfinished turn records only answer text.
    if (!d.IsReasoning) partial_ += d.Content;
    send(tokenMsg{p_.run, d.Content, d.IsReasoning});
  }
  void ToolProposed(const agent::ToolCallView& call) override {
    // A tool call or a usage report ends a model call, whose text the memory already holds, so the
    // partial text starts over.
    partial_.clear();
    send(toolCallMsg{p_.run, call.Name, call.Arguments, call.Label});
  }
  tool::ApprovalPolicy Approval() const override {
    // Every tool is approved only while the user has chosen to allow all in this run.
    return {.approve = p_.allow_all->load() ? tool::Approve::kAll : tool::Approve::kNone,
            .asking = tool::Asking::kCanAsk,
            .project_dir = p_.project};
  }
  bool ApprovalAsked(const agent::ToolCallView& call, std::string_view reason) override {
    return AskUser(confirmMsg{p_.run, ConfirmRequest{call.Name, call.Label, call.Preview, std::string(reason)}, nullptr});
  }
  void ToolFinished(const agent::ToolCallView&, const agent::ToolOutcome& outcome) override {
    send(toolResultMsg{p_.run, outcome.Status, outcome.Elapsed, outcome.Content});
  }
  void Usage(const provider::Usage& u) override {
    partial_.clear();
    send(usageMsg{p_.run, u});
  }
  bool IterationLimit(int iterations) override { return AskUser(iterationLimitMsg{p_.run, iterations, nullptr}); }
  bool WantsDebug() const override { return p_.debug; }
  void Debug(std::string_view line) override { send(agentDebugMsg{p_.run, "  [debug] " + std::string(line)}); }

 private:
  bool send(term::Msg m) { return p_.sub->Send(p_.ctx, std::move(m)); }

  // The ask tool and a server's questions during the run go through the
  // question view.
  void HookQuestions() {
    // The handler captures the channel and run number, not this, as the ask tool and the MCP
    // manager hold it; nullopt means the question could not be delivered.
    tool::ask::Handler ask = [sub = p_.sub, run = p_.run](const Context& c, const std::vector<tool::ask::Question>& qs)
        -> std::optional<tool::ask::Response> {
      // Room for one reply, so the interface's answer is taken without waiting for this side.
      auto resp = std::make_shared<Channel<tool::ask::Response>>(1);
      if (!sub->Send(c, askMsg{run, qs, resp})) return std::nullopt;
      return resp->Receive(c);
    };
    ask_tool_ = AskToolOf(p_.registry);
    if (ask_tool_) ask_tool_->SetHandler(ask);
    if (p_.mcp_mgr) p_.mcp_mgr->SetElicitHandler(mcp::AskThrough(ask));
  }
  void UnhookQuestions() {
    if (ask_tool_) ask_tool_->SetHandler(nullptr);
    if (p_.mcp_mgr) p_.mcp_mgr->SetElicitHandler(nullptr);
  }

  // A yes-or-no question to the user through one of the prompts.
  template <class M>
  bool AskUser(M m) {
    auto resp = std::make_shared<Channel<bool>>(1);
    m.resp = resp;
    if (!send(std::move(m))) return false;
    // A context that ends while waiting counts as no.
    return resp->Receive(p_.ctx).value_or(false);
  }

  Parts p_;
  // The answer text of the model call under way; a finished call's text is
  // in the memory already.
  std::string partial_;
  std::shared_ptr<tool::ask::AskTool> ask_tool_;
};

}  // namespace

void Model::StartRunTask(uint64_t run, std::string text) {
  // The task is shared with the spawned lambda because Run receives it by reference as the
  // observer for the whole run.
  auto task = std::make_shared<RunTask>(RunTask::Parts{.run = run,
                                                       .text = std::move(text),
                                                       .ag = ag_,
                                                       .mem = mem_,
                                                       .ctx = ctx_,
                                                       .sub = sub_,
                                                       .registry = registry_,
                                                       .debug = debug_,
                                                       .run_mu = run_mu_,
                                                       .mcp_mgr = mcp_mgr_,
                                                       .model = model_->Name(),
                                                       .allow_all = allow_all_,
                                                       .project = sessions_.Project});
  spawn([task] { (*task)(); });
}

void Model::StartCompressTask(uint64_t run) {
  // Waits for the run lock like a run does, so the summary never rewrites the memory while an
  // interrupted run is still adding to it; a cancellation reports 0 and 0.
  spawn([run, mem = mem_, ctx = ctx_, sub = sub_, run_mu = run_mu_] {
    std::unique_lock lock(*run_mu, std::defer_lock);
    while (!lock.try_lock_for(50ms)) {
      if (ctx.Done()) {
        sub->Send(ctx, compressDoneMsg{run, 0, 0, ctx.Err()});
        return;
      }
    }
    // Both counts are taken under the lock, so they bracket the summary alone.
    int before = static_cast<int>(mem->Messages().size());
    auto r = mem->Summarize(ctx);
    int after = static_cast<int>(mem->Messages().size());
    sub->Send(ctx, compressDoneMsg{run, before, after, r ? Error() : r.error()});
  });
}

// ---- streamed text ----------------------------------------------------------

term::Cmd Model::ToolLine(const std::string& outcome) {
  // Prints the pending tool's line once and forgets it, so later calls return nothing until the
  // next tool starts; the outcome is appended when known.
  if (current_tool_.empty()) return nullptr;
  std::string shown = term::StripControls(current_tool_);
  std::string line = "  " + styles::green.Render("●") + " " + styles::bright.Render(shown);
  if (!outcome.empty()) line += "  " + outcome;
  current_tool_.clear();
  return term::Println(std::move(line));
}

// The end of a tool's line: ✓ and its time, ✗ and the error's first line,
// declined, or blocked and why.
std::string Model::Outcome(const toolResultMsg& m) {
  std::string_view content = text::TrimSpace(m.content);
  // Only the first line of the trimmed content, cut to 100 runes, is shown, so "no such file\nat
  // ..." ends the line as "✗ no such file".
  std::string first = term::StripControls(text::CutRunes(content.substr(0, content.find('\n')), 100));
  switch (m.status) {
    case agent::ToolStatus::kOk:
      return styles::green.Render("✓") + " " +
             styles::dim.Render(text::FormatDuration(std::chrono::round<std::chrono::milliseconds>(m.elapsed)));
    case agent::ToolStatus::kError: return styles::errorText.Render("✗ " + first);
    case agent::ToolStatus::kDeclined: return styles::dim.Render(std::string(texts::Current().Declined));
    case agent::ToolStatus::kBlocked:
      return styles::warnText.Render(std::string(texts::Current().Blocked) + (first.empty() ? "" : ": " + first));
  }
  return "";
}

void Model::ClearThinking() {
  thinking_active_ = false;
  thinking_lines_.clear();
  reasoning_buf_.clear();
}

term::Cmd Model::PrintRendered(std::string_view markdown) {
  std::string out = TrimTrailingNewlines(renderer_.Apply(markdown));
  return term::Println(std::move(out));
}

void Model::ClearStream() {
  // Text still held is dropped, not printed.
  stream_.Clear();
  writing_ = false;
}

// While a block is buffered that is not complete yet, the live area shows
// it as it comes (LiveText), so the spinner goes: text that arrives is never
// hidden behind it.
term::Cmd Model::WritingIndicator() {
  // Returns no command at all: it only sets writing_ and stops the spinner so the live text takes
  // its place.
  if (stream_.held().empty()) {
    writing_ = false;
    return nullptr;
  }
  writing_ = true;
  spinner_.Stop();
  return nullptr;
}

// The block being written, plain and wrapped to the terminal; of a long one
// its last rows under a line that says how many are above.
std::string Model::LiveText() const {
  if (stream_.held().empty()) return "";
  // Before the first size message 80 columns and 24 rows are assumed; 4 columns go to the indent
  // and at least 20 stay.
  const int width = std::max(20, (width_ > 0 ? width_ : 80) - 4);
  std::vector<std::string> rows = term::WrapLines(term::StripControls(stream_.held()), width);
  while (!rows.empty() && text::TrimSpace(rows.back()).empty()) rows.pop_back();
  if (rows.empty()) return "";
  // On a 24-row terminal room is 16, so a 30-row block shows one header line counting all 30 and
  // then its last 15 rows: 16 lines in all.
  const size_t room = static_cast<size_t>(std::max(3, (height_ > 0 ? height_ : 24) - 8));
  std::string out;
  if (rows.size() > room) {
    out += "  " + styles::dim.Render(locale::Format(texts::Current().Writing, {rows.size()})) + "\n";
    rows.erase(rows.begin(), rows.end() - static_cast<std::ptrdiff_t>(room - 1));
  }
  for (const std::string& r : rows) out += "  " + r + "\n";
  return out;
}

term::Cmd Model::HandleToken(const std::string& content, bool is_reasoning) {
  // Marks that the answer reached the screen, so HandleAgentDone does not print the final response
  // a second time.
  streamed_ = true;
  std::vector<term::Cmd> out;
  if (is_reasoning) {
    spinner_.Stop();
    writing_ = false;
    thinking_active_ = true;
    reasoning_buf_ += content;
    UpdateThinkingLines();
  } else {
    if (thinking_active_) ClearThinking();
    out.push_back(ToolLine());
    // Append returns only the blocks it has completed, which are printed rendered; the rest stays
    // held for LiveText.
    if (std::string blocks = stream_.Append(content); !blocks.empty()) out.push_back(PrintRendered(blocks));
    out.push_back(WritingIndicator());
  }
  out.push_back(rearm());
  return term::Batch(std::move(out));
}

term::Cmd Model::HandleToolCall(const std::string& name, const std::string& label) {
  std::string display = label.empty() ? name : label;
  // A previous tool that got no result is printed without an outcome before the new one takes its
  // place.
  term::Cmd earlier = ToolLine();
  ClearThinking();
  ClearStream();
  current_tool_ = display;
  term::Cmd tick = spinner_.Start(display);
  return term::Batch({std::move(earlier), std::move(tick), rearm()});
}

term::Cmd Model::HandleAgentDone(const std::string& response, const Error& err) {
  spinner_.Stop();
  state_ = stateInput;
  // Allowing all lasts one run; with current_run_ at 0 every late message from this run is
  // dropped.
  allow_all_->store(false);
  current_run_ = 0;
  term::Cmd focus = input_.Focus();
  ClearThinking();
  term::Cmd line = ToolLine();
  if (err) {
    term::Cmd err_line;
    // While the program is being cancelled the error is not shown.
    if (!ctx_.Done()) {
      std::string line = styles::errorText.Render("  error: " + term::StripControls(err.Message()));
      if (err.Is(http::ErrUnreachable())) line += "\n" + text::Join(NoServerLines(), "\n");
      err_line = term::Println(std::move(line));
    }
    ClearStream();
    streamed_ = false;
    return term::Batch({std::move(focus), std::move(line), std::move(err_line), ApplyDeferredCheck()});
  }
  std::vector<term::Cmd> out{std::move(focus), std::move(line)};
  // The remainder that never completed a block is printed now, rendered.
  if (!stream_.held().empty()) out.push_back(PrintRendered(stream_.held()));
  ClearStream();
  // The response is printed only when nothing was streamed, as with a provider that answers in one
  // piece.
  if (!streamed_ && !response.empty()) {
    std::string rendered = TrimTrailingNewlines(renderer_.Apply(response));
    if (!rendered.empty()) out.push_back(term::Println(std::move(rendered)));
  }
  streamed_ = false;
  if (turn_usage_.TotalTokens > 0 || turn_usage_.PromptTokens > 0) {
    out.push_back(term::Println("  " + styles::dim.Render(command::TurnUsageText(turn_usage_))));
  }
  out.push_back(term::Println(""));
  // Applied last, when the state is back at input, so a pending switch or pick list is not
  // deferred again.
  out.push_back(ApplyDeferredCheck());
  return term::Batch(std::move(out));
}

void Model::UpdateThinkingLines() {
  std::vector<std::string> lines;
  std::vector<std::string_view> all = text::Split(reasoning_buf_, "\n");
  // Keeps the last four non-blank lines, trimmed, in their order: "a\n\nb\nc\nd\ne" gives b, c, d,
  // e.
  for (auto it = all.rbegin(); it != all.rend() && lines.size() < 4; ++it) {
    std::string_view t = text::TrimSpace(*it);
    if (!t.empty()) lines.emplace_back(t);
  }
  std::reverse(lines.begin(), lines.end());
  thinking_lines_ = std::move(lines);
}

std::string Model::ThinkingView() const {
  if (!thinking_active_ || thinking_lines_.empty()) return "";
  // At least 40 columns, which is also what a width still 0 gives; only the last four wrapped rows
  // are shown.
  int w = std::max(40, width_ - 6);
  std::vector<std::string> rows;
  for (const std::string& l : thinking_lines_) {
    for (std::string& r : term::WrapLines(term::StripControls(l), w)) rows.push_back(std::move(r));
  }
  size_t from = rows.size() > 4 ? rows.size() - 4 : 0;
  std::string out = styles::dim.Render("  thinking...") + "\n";
  for (size_t i = from; i < rows.size(); ++i) out += "    " + styles::dim.Render(rows[i]) + "\n";
  return out;
}

// ---- models -----------------------------------------------------------------

// The agent, the status bar and the commands all read the one owner.
void Model::SwitchModelInternal(const std::string& name) { model_->Switch(name); }

term::Cmd Model::ApplyDeferredCheck() {
  if (!deferred_check_) return nullptr;
  modelValidationMsg m = std::move(*deferred_check_);
  deferred_check_.reset();
  return HandleModelValidation(m);
}

std::vector<std::string> Model::NoServerLines() const {
  const locale::Messages& t = L();
  std::string url = base_url_.empty() ? std::string("LLM_BASE_URL") : term::StripControls(base_url_);
  return {styles::warnText.Render("  ⚠ " + locale::Format(t.NoServer, {url})),
          "    " + styles::dim.Render(t.NoServerHow), "    " + styles::dim.Render(t.NoServerPorts)};
}

// True when no worker held the run lock within run_idle_wait_; the lock is released again on
// return.
bool Model::WaitRunsIdle() {
  std::unique_lock lock(*run_mu_, std::defer_lock);
  return lock.try_lock_for(run_idle_wait_);
}

term::Cmd Model::StillStopping() {
  return term::Println(styles::errorText.Render("  error: " + std::string(texts::Current().StillStopping)));
}

term::Cmd Model::ValidateModelCmd() const {
  // The client and name are captured by value, so a later switch does not change what this check
  // compares with.
  return term::Cmd([p = model_->Client(), name = model_->Name()](const Context& ctx) -> term::Msg {
    auto* lister = dynamic_cast<provider::ModelLister*>(p.get());
    // A client that cannot list models yields an empty message, which HandleModelValidation
    // ignores.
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
    // An empty list cannot show the name is wrong, so nothing is done.
    if (models->empty()) return modelValidationMsg{};
    modelValidationMsg m;
    for (const provider::ModelInfo& info : *models) {
      m.available.push_back(info.ID);
      // Names match without regard to letter case.
      if (text::EqualFold(info.ID, name)) m.found = true;
    }
    return m;
  });
}

term::Cmd Model::HandleModelValidation(const modelValidationMsg& m) {
  // During a run its own failure brings the hint.
  if (m.unreachable && state_ == stateInput) show_no_server_ = true;
  // Nothing changes when the model exists or the server named no models.
  if (m.found || m.available.empty()) return nullptr;
  // A run that started before the answer came keeps its model; the switch
  // or the pick list follows when it ends.
  if (state_ != stateInput) {
    deferred_check_ = m;
    return nullptr;
  }
  // With a single model there is nothing to choose, so it is switched to and the user told; with
  // several the pick list opens.
  if (m.available.size() == 1) {
    std::string old = model_->Name();
    SwitchModelInternal(m.available.front());
    return term::Println(styles::warnText.Render(
        "  " + locale::Format(L().ModelNotFoundSwitched, {old, m.available.front()})));
  }
  state_ = stateModelSelect;
  pending_models_ = m.available;
  palette_.ShowHints(pending_models_);
  return term::Println(styles::warnText.Render("  " + locale::Format(L().ModelNotFoundSelect, {model_->Name()})));
}

// ---- update -----------------------------------------------------------------

term::Cmd Model::HandleOutput(const command::OutputMsg& m) {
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
  // The table finds a handler only for the message's exact type, so the cast cannot be to the
  // wrong one.
  return {std::type_index(typeid(T)), [](Model& m, const term::Msg& msg) { return (m.*F)(*msg.As<T>()); }};
}

}  // namespace

// One handler per message type; what none claims goes to the spinner, whose
// ticks carry a type of its own.
term::Cmd Model::Update(const term::Msg& msg) {
  // Built once on the first call; each key is the exact dynamic type of a message.
  static const std::unordered_map<std::type_index, Handler> kHandlers = {
      On<term::KeyMsg, &Model::HandleKey>(),
      On<tokenMsg, &Model::OnToken>(),
      On<toolCallMsg, &Model::OnToolCall>(),
      On<toolResultMsg, &Model::OnToolResult>(),
      On<usageMsg, &Model::OnUsage>(),
      On<agentDebugMsg, &Model::OnAgentDebug>(),
      On<confirmMsg, &Model::OnConfirm>(),
      On<askMsg, &Model::OnAsk>(),
      On<iterationLimitMsg, &Model::OnIterationLimit>(),
      On<confirmResultMsg, &Model::OnPromptAnswered<confirmResultMsg>>(),
      On<askResultMsg, &Model::OnPromptAnswered<askResultMsg>>(),
      On<iterationLimitResultMsg, &Model::OnPromptAnswered<iterationLimitResultMsg>>(),
      On<agentDoneMsg, &Model::OnAgentDone>(),
      On<compressDoneMsg, &Model::OnCompressDone>(),
      On<modelValidationMsg, &Model::HandleModelValidation>(),
      On<candidatesMsg, &Model::HandleCandidates>(),
      On<term::WindowSizeMsg, &Model::OnWindowSize>(),
      On<command::OutputMsg, &Model::HandleOutput>(),
      On<command::UpdateStatusMsg, &Model::OnUpdateStatus>(),
      On<command::ClearMsg, &Model::OnClear>(),
      On<command::ResumeMsg, &Model::OnResume>(),
      On<command::CompressStartMsg, &Model::OnCompressStart>(),
      On<term::CursorBlinkMsg, &Model::OnCursorBlink>(),
  };
  if (msg.Empty()) return nullptr;
  if (auto it = kHandlers.find(std::type_index(msg.Type())); it != kHandlers.end()) return it->second(*this, msg);
  // Unclaimed messages reach the spinner only while it runs.
  if (spinner_.IsActive()) return spinner_.Update(msg);
  return nullptr;
}

term::Cmd Model::OnToken(const tokenMsg& m) {
  if (!FromSub(m.run)) return DropStale();
  return HandleToken(m.content, m.isReasoning);
}

term::Cmd Model::OnToolCall(const toolCallMsg& m) {
  if (!FromSub(m.run)) return DropStale();
  return HandleToolCall(m.name, m.label);
}

term::Cmd Model::OnToolResult(const toolResultMsg& m) {
  if (!FromSub(m.run)) return DropStale();
  term::Cmd line = ToolLine(Outcome(m));
  term::Cmd tick = spinner_.Start(std::string(L().Thinking));
  return term::Batch({std::move(line), std::move(tick), rearm()});
}

term::Cmd Model::OnUsage(const usageMsg& m) {
  // Tokens spent count whichever run spent them.
  bool current = FromSub(m.run);
  total_usage_.Add(m.usage);
  if (current) turn_usage_.Add(m.usage);
  return current ? rearm() : DropStale();
}

term::Cmd Model::OnAgentDebug(const agentDebugMsg& m) {
  if (!FromSub(m.run)) return DropStale();
  return term::Batch({term::Println(styles::debugText.Render(term::StripControls(m.text))), rearm()});
}

term::Cmd Model::OnConfirm(const confirmMsg& m) {
  if (!FromSub(m.run)) {
    // A stale question is answered no at once so its worker does not wait forever.
    if (m.resp) m.resp->TrySend(false);
    return DropStale();
  }
  state_ = stateConfirm;
  spinner_.Stop();
  confirm_.set(m.request, m.resp);
  return nullptr;
}

term::Cmd Model::OnAsk(const askMsg& m) {
  if (!FromSub(m.run)) {
    // The stale question is answered at once so the worker waiting on it goes on.
    if (m.resp) m.resp->TrySend(tool::ask::Response{{}, true});
    return DropStale();
  }
  state_ = stateQuestion;
  spinner_.Stop();
  question_.set(m.questions, m.resp);
  return nullptr;
}

term::Cmd Model::OnIterationLimit(const iterationLimitMsg& m) {
  if (!FromSub(m.run)) {
    if (m.resp) m.resp->TrySend(false);
    return DropStale();
  }
  state_ = stateIterLimit;
  spinner_.Stop();
  iter_limit_.set(m.iterations, m.resp);
  return nullptr;
}

template <class T>
term::Cmd Model::OnPromptAnswered(const T& m) {
  // The spinner then shows the confirmed tool, or nothing after the iteration limit, since the
  // model is asked again.
  if (m.run == 0 || m.run != current_run_) return nullptr;  // the run was interrupted meanwhile
  state_ = stateRunning;
  // The run goes on: the confirmed tool or the answered question runs now,
  // and after "go on" the model is asked again. Show that it works.
  std::string doing = std::is_same_v<T, iterationLimitResultMsg> ? std::string() : current_tool_;
  term::Cmd tick = spinner_.Start(std::move(doing));
  return term::Batch({std::move(tick), rearm()});
}

term::Cmd Model::OnAgentDone(const agentDoneMsg& m) {
  if (!FromSub(m.run)) return DropStale();
  return HandleAgentDone(m.response, m.err);
}

term::Cmd Model::OnCompressDone(const compressDoneMsg& m) {
  if (!FromSub(m.run)) return DropStale();
  spinner_.Stop();
  state_ = stateInput;
  current_run_ = 0;
  term::Cmd focus = input_.Focus();
  // Three outcomes: the error, an unchanged count, or the counts before and after.
  term::Cmd line = m.err ? term::Println(styles::errorText.Render("  error: " + term::StripControls(m.err.Message())))
                 : m.before == m.after ? term::Println("  " + locale::Format(L().HistoryUnchanged, {m.before}))
                                       : term::Println("  " + locale::Format(L().HistoryCompressed, {m.before, m.after}));
  return term::Batch({std::move(focus), std::move(line), ApplyDeferredCheck()});
}

term::Cmd Model::OnWindowSize(const term::WindowSizeMsg& w) {
  // The first size message also prints a resumed conversation waiting for it.
  width_ = w.Width;
  height_ = w.Height;
  renderer_.SetWidth(w.Width);
  input_.SetWidth(w.Width);
  return ShowResumed();
}

// The status bar reads the model and servers as it draws.
term::Cmd Model::OnUpdateStatus(const command::UpdateStatusMsg&) { return nullptr; }

term::Cmd Model::OnClear(const command::ClearMsg&) {
  // Only the usage totals are reset here.
  total_usage_ = provider::Usage{};
  // With conversations saved, clearing starts a new one and keeps the old.
  std::string text(sessions_.DB ? L().NewConversation : L().HistoryCleared);
  // The text is centred in a 40-rune rule: 15 runes give 12 dashes before and 13 after; text over
  // 40 runes gets none.
  int len = static_cast<int>(text::RuneCount(text));
  int e = std::max(0, (40 - len) / 2);
  int rest = std::max(0, 40 - len - e);
  std::string rule;
  for (int i = 0; i < e; ++i) rule += "─";
  rule += text;
  for (int i = 0; i < rest; ++i) rule += "─";
  return term::Println("  " + styles::dim.Render(rule));
}

term::Cmd Model::OnCompressStart(const command::CompressStartMsg&) {
  // Ignored outside input, so a compression never overlaps a run or a prompt.
  if (state_ != stateInput) return nullptr;
  state_ = stateRunning;
  uint64_t run = ++run_seq_;
  current_run_ = run;
  term::Cmd tick = spinner_.Start(std::string(L().Compressing));
  StartCompressTask(run);
  return term::Batch({std::move(tick), rearm()});
}

term::Cmd Model::OnCursorBlink(const term::CursorBlinkMsg& m) { return input_.Update(term::Msg(m)).cmd; }

// ---- view -------------------------------------------------------------------

std::string Model::BuildPrompt() const {
  std::string p = "  ";
  if (mcp_mgr_ != nullptr) {
    // Connected MCP servers are named in brackets ahead of the arrow.
    if (std::vector<std::string> names = mcp_mgr_->ConnectedNames(); !names.empty()) {
      p += styles::accentBold.Render("[" + text::Join(names, ", ") + "]") + " ";
    }
  }
  return p + styles::greenBold.Render("> ") + " ";
}

std::string Model::View() const {
  std::string out;
  // Spinner, thinking and live text sit above whatever the state shows; while running nothing else
  // is drawn.
  if (spinner_.IsActive()) out += spinner_.View() + "\n";
  out += ThinkingView();
  out += LiveText();
  switch (state_) {
    case stateConfirm:
      out += confirm_.View(width_) + "\n\n";
      break;
    case stateIterLimit:
      out += iter_limit_.View() + "\n\n";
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
      if (show_no_server_) out += text::Join(NoServerLines(), "\n") + "\n";
      if (width_ > 0) {
        std::string rule;
        for (int i = 0, n = std::max(20, width_ - 4); i < n; ++i) rule += "─";
        // Drawn dim with raw escape codes, 4 columns narrower than the terminal and at least 20
        // wide.
        out += "  \x1b[2m" + rule + "\x1b[0m\n";
      }
      if (palette_.IsVisible()) out += palette_.View();
      out += input_.View() + "\n";
      out += status_bar_.View() + "\n\n";
      break;
    }
    case stateRunning:
      break;
  }
  return out;
}

// ---- running ------------------------------------------------------------------

Result<void> Run(const Context& ctx, const bootstrap::Wiring& wiring, Options options) {
  const bootstrap::Components& comps = wiring.Comps;
  Deps d;
  d.ctx = ctx;
  d.tok = &comps.Tok;
  d.debug = options.Debug;
  d.agent = comps.Agent;
  d.mem = comps.Memory;
  d.mcpMgr = wiring.MCP.get();
  d.filters = std::move(options.Filters);
  d.registry = comps.Registry;
  d.model = comps.Model;
  d.contextSize = comps.Agent->Config().ContextSize;
  d.persistStore = comps.PersistentStore;
  d.instructionFiles = wiring.Instructions.files;
  d.sessions = Sessions{.DB = wiring.Sessions,
                        .Project = std::move(options.Project),
                        .Pick = options.Pick,
                        .Resumed = std::move(options.Resumed)};
  Model m(std::move(d));
  term::ProgramOptions opts;
  // SIGINT and SIGTERM reach the caller's context, which ends the program
  // below like a quit.
  opts.catch_signals = false;
  term::Program program(m, opts);
  // The program runs on a context of its own and is ended only through this hook; it is reset
  // before program leaves scope, since the callback holds a reference to it.
  auto stop = ctx.OnDone([&program] { program.Quit(); });
  auto r = program.Run(Context::Background());
  stop.Reset();
  return r;
}

}  // namespace navri::tui
