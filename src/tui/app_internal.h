#pragma once

// The application model, its messages and its parts: for the files of the
// chat and its tests. Others start the chat through tui/app.h.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "agent/agent.h"
#include "base/channel.h"
#include "base/context.h"
#include "base/error.h"
#include "bootstrap/active_model.h"
#include "mcp/manager.h"
#include "memory/memory.h"
#include "memory/persistent/store.h"
#include "provider/provider.h"
#include "render/renderer.h"
#include "term/cmd.h"
#include "term/program.h"
#include "tokenizer/tokenizer.h"
#include "tool/ask/ask.h"
#include "tool/tool.h"
#include "tui/command/command.h"
#include "tui/input.h"
#include "tui/app.h"
#include "tui/prompts.h"
#include "tui/widgets.h"

namespace navri::tui {

enum appState {
  stateInput = 0,        // waiting for input
  stateRunning = 1,      // an agent run or a compression is in progress
  stateConfirm = 2,      // a tool waits for permission
  stateQuestion = 3,     // the ask tool waits for answers
  stateModelSelect = 4,  // the configured model was not found; pick another
  stateIterLimit = 5,    // the agent reached its iteration limit
  stateSessionSelect = 6,  // picking a saved conversation to resume
};

// Messages of the background tasks. Each carries the run it belongs to
// (runs and compressions are numbered from 1), so what an interrupted run
// still reports is told apart from the run that followed it.
struct tokenMsg {
  uint64_t run = 0;
  std::string content;
  bool isReasoning = false;
};
struct toolCallMsg {
  uint64_t run = 0;
  std::string name;
  std::string args;
  std::string label;  // the tool's label of the call; empty: the name
};
// How a tool call ended, for the end of its line in the scrollback.
struct toolResultMsg {
  uint64_t run = 0;
  agent::ToolStatus status = agent::ToolStatus::kOk;
  Duration elapsed{0};
  std::string content;  // the result, or why it was blocked
};
struct confirmMsg {
  uint64_t run = 0;
  ConfirmRequest request;
  BoolQueue resp;
};
struct confirmResultMsg {
  uint64_t run = 0;
};
struct askMsg {
  uint64_t run = 0;
  std::vector<tool::ask::Question> questions;
  ResponseQueue resp;
};
struct askResultMsg {
  uint64_t run = 0;
};
struct iterationLimitMsg {
  uint64_t run = 0;
  int iterations = 0;
  BoolQueue resp;
};
struct iterationLimitResultMsg {
  uint64_t run = 0;
};
struct usageMsg {
  uint64_t run = 0;
  provider::Usage usage;
};
struct agentDebugMsg {
  uint64_t run = 0;
  std::string text;
};
struct agentDoneMsg {
  uint64_t run = 0;
  std::string response;
  Error err;
};
struct compressDoneMsg {
  uint64_t run = 0;
  int before = 0;
  int after = 0;
  Error err;
};
// The candidates of a command's hints, fetched for one palette session.
struct candidatesMsg {
  uint64_t session = 0;
  std::string command;
  std::vector<std::string> candidates;
};
struct modelValidationMsg {
  std::vector<std::string> available;
  bool found = false;
  bool unreachable = false;  // nothing answered at the server's address
};

// What the application is built from.
struct Deps {
  Context ctx = Context::Background();
  const tokenizer::Tokenizer* tok = nullptr;
  bool debug = false;
  std::shared_ptr<agent::Agent> agent;
  std::shared_ptr<memory::Memory> mem;
  mcp::Manager* mcpMgr = nullptr;
  std::vector<render::Filter> filters;
  std::shared_ptr<tool::Registry> registry;
  // The model in use: its name, its client, and switching (when it can).
  std::shared_ptr<bootstrap::ActiveModel> model;
  int64_t contextSize = 0;
  std::shared_ptr<memory::persistent::Store> persistStore;
  // The project's AGENTS.md files, for the banner and /memory.
  std::vector<std::string> instructionFiles;
  Sessions sessions;
  // How long a command waits for an interrupted run to wind down.
  Duration runIdleWait = std::chrono::seconds(10);
};

// The application object. Init, Update and View run on the interface task;
// agent runs and compressions run on tasks of their own and talk to it only
// through the queue sub.
class Model : public term::Model {
 public:
  explicit Model(Deps d);
  // Cancels the current context and waits for the background tasks.
  ~Model() override;
  Model(const Model&) = delete;
  Model& operator=(const Model&) = delete;

  term::Cmd Init() override;
  term::Cmd Update(const term::Msg& msg) override;
  std::string View() const override;

  // What tests look at.
  appState state() const { return state_; }
  bool AllowAll() const { return allow_all_->load(); }
  std::string ModelName() const { return model_->Name(); }
  const std::string& StreamBuf() const { return stream_.held(); }
  const std::string& CurrentTool() const { return current_tool_; }
  const std::vector<std::string>& ThinkingLines() const { return thinking_lines_; }
  const std::vector<std::string>& PendingModels() const { return pending_models_; }
  const provider::Usage& TotalUsage() const { return total_usage_; }
  const inputModel& input() const { return input_; }
  const palette& CommandPalette() const { return palette_; }
  const questionView& question() const { return question_; }
  const spinnerModel& spinner() const { return spinner_; }
  const statusBar& status() const { return status_bar_; }
  const command::Context& CommandContext() const { return cmd_ctx_; }
  std::shared_ptr<provider::Provider> LlmProvider() const { return model_->Client(); }
  const render::Renderer& renderer() const { return renderer_; }
  const Context& context() const { return ctx_; }
  std::string ThinkingView() const;
  std::string BuildPrompt() const;

 private:
  term::Cmd ListenSub();
  term::Cmd ResumedTurns();
  term::Cmd ShowResumed();
  term::Cmd StartSessionPick();
  term::Cmd HandleSessionPickKey(const term::Key& k);
  term::Cmd ResumeSession(const std::string& id);
  term::Cmd OnResume(const command::ResumeMsg& m);
  term::Cmd rearm();
  bool FromSub(uint64_t run);
  term::Cmd DropStale();

  term::Cmd StartAgent(const std::string& text, term::Cmd echo);
  void StartRunTask(uint64_t run, std::string text);
  void StartCompressTask(uint64_t run);
  void spawn(std::function<void()> fn);

  term::Cmd HandleToken(const std::string& content, bool is_reasoning);
  void ClearStream();
  term::Cmd WritingIndicator();
  std::string LiveText() const;
  term::Cmd HandleToolCall(const std::string& name, const std::string& label);
  term::Cmd HandleAgentDone(const std::string& response, const Error& err);
  term::Cmd ToolLine(const std::string& outcome = "");
  static std::string Outcome(const toolResultMsg& m);
  void ClearThinking();
  void UpdateThinkingLines();
  void SwitchModelInternal(const std::string& name);
  term::Cmd ValidateModelCmd() const;
  term::Cmd HandleModelValidation(const modelValidationMsg& m);
  // Where the model server should be and how to point navri at one.
  std::vector<std::string> NoServerLines() const;
  // After a run: the model check that arrived during it.
  term::Cmd ApplyDeferredCheck();
  // Waits (a bounded while) until no run task is left, so that what comes
  // next may change the agent and the memory; false when one still runs.
  bool WaitRunsIdle();
  // The error line when it does: nothing was done.
  term::Cmd StillStopping();
  term::Cmd PrintRendered(std::string_view markdown);

  term::Cmd HandleKey(const term::Key& k);
  // A key for the open command list; nullopt when it goes on to the editor.
  std::optional<term::Cmd> HandlePaletteKey(const term::Key& k);
  term::Cmd HandleEditorKey(const term::Key& k);
  term::Cmd HandlePickKey(const term::Key& k);
  term::Cmd HandleConfirmKey(const term::Key& k);
  term::Cmd HandleIterLimitKey(const term::Key& k);
  term::Cmd HandleQuestionKey(const term::Key& k);
  term::Cmd HandleSubmit();
  term::Cmd ExecuteCommand(const std::string& text);
  term::Cmd TryArgComplete(const std::string& text);
  term::Cmd FetchCandidates(const std::string& name, command::CandidateSource& source);
  term::Cmd HandleCandidates(const candidatesMsg& m);
  // The editor no longer holds a slash command: hints fetched for it are
  // fetched again next time.
  void EndPaletteSession();
  term::Cmd HandleNaturalLanguageMCP(const std::string& text);
  // Ctrl+C during a run (clearBuffers) or from a prompt (buffers kept).
  term::Cmd interrupt(bool clear_buffers);
  term::Cmd HandleOutput(const command::OutputMsg& m);

  // Update's handlers, one per message type.
  term::Cmd OnToken(const tokenMsg& m);
  term::Cmd OnToolCall(const toolCallMsg& m);
  term::Cmd OnToolResult(const toolResultMsg& m);
  term::Cmd OnUsage(const usageMsg& m);
  term::Cmd OnAgentDebug(const agentDebugMsg& m);
  term::Cmd OnConfirm(const confirmMsg& m);
  term::Cmd OnAsk(const askMsg& m);
  term::Cmd OnIterationLimit(const iterationLimitMsg& m);
  // The user answered a prompt: the run goes on.
  template <class T>
  term::Cmd OnPromptAnswered(const T& m);
  term::Cmd OnAgentDone(const agentDoneMsg& m);
  term::Cmd OnCompressDone(const compressDoneMsg& m);
  term::Cmd OnWindowSize(const term::WindowSizeMsg& w);
  term::Cmd OnUpdateStatus(const command::UpdateStatusMsg& m);
  term::Cmd OnClear(const command::ClearMsg& m);
  term::Cmd OnCompressStart(const command::CompressStartMsg& m);
  term::Cmd OnCursorBlink(const term::CursorBlinkMsg& m);

  // Context of the current and the next run.
  Context ctx_;
  CancelFunc cancel_;
  appState state_ = stateInput;
  inputModel input_;
  provider::Usage total_usage_;
  provider::Usage turn_usage_;  // the current run's requests
  statusBar status_bar_;
  spinnerModel spinner_;
  command::Registry cmd_registry_;
  palette palette_;
  render::Renderer renderer_;
  std::string reasoning_buf_;
  bool streamed_ = false;
  std::vector<std::string> thinking_lines_;
  bool thinking_active_ = false;
  std::string current_tool_;
  confirmView confirm_;
  // "allow all" for the rest of the run; the run's task reads it for the approval policy.
  std::shared_ptr<std::atomic<bool>> allow_all_ = std::make_shared<std::atomic<bool>>(false);
  iterLimitView iter_limit_;
  questionView question_;
  int width_ = 0;
  int height_ = 0;

  const tokenizer::Tokenizer* tok_;
  std::shared_ptr<agent::Agent> ag_;
  std::shared_ptr<memory::Memory> mem_;
  mcp::Manager* mcp_mgr_;
  std::shared_ptr<tool::Registry> registry_;
  std::shared_ptr<bootstrap::ActiveModel> model_;
  std::shared_ptr<Channel<term::Msg>> sub_;
  command::Context cmd_ctx_;
  std::vector<std::string> pending_models_;
  Sessions sessions_;
  std::vector<std::string> pending_sessions_;  // ids, in the order of the pick list
  std::optional<modelValidationMsg> deferred_check_;
  bool debug_ = false;
  Duration run_idle_wait_;
  // The model server's base URL, for the hint when nothing answers there;
  // the hint stays in the live area until the first submission.
  std::string base_url_;
  bool show_no_server_ = false;
  // The resumed conversation's turns wait for the terminal's width.
  bool resumed_pending_ = false;

  // Hints fetched in the background: for which command, in which palette
  // session, and whether they have arrived.
  uint64_t palette_session_ = 0;
  std::string candidates_for_;
  bool candidates_ready_ = false;
  std::vector<std::string> candidates_;

  // Runs: the one whose reports count (0: none), the last number given, and
  // how many listenSub commands wait on sub (at most one, so a run's
  // messages are handled in the order they were sent).
  uint64_t current_run_ = 0;
  uint64_t run_seq_ = 0;
  int listening_ = 0;
  // The streamed answer text not printed yet, and whether the spinner
  // shows the block being written.
  render::BlockBuffer stream_;
  bool writing_ = false;

  // A run task holds this for its whole life: an interrupted run finishes
  // (its hooks cleared, its memory writes done) before the next one starts.
  std::shared_ptr<std::timed_mutex> run_mu_ = std::make_shared<std::timed_mutex>();
  struct Task {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::vector<Task> tasks_;
};

}  // namespace navri::tui
