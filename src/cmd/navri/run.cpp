// `navri run`: one task from a script, a Makefile or CI. The steps are kept
// apart (wiring, conversation, task, report) so that a saved conversation
// can be attached before the task.

#include "cmd/navri/run.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <mutex>
#include <optional>
#include <thread>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "base/curl_api.h"
#include "base/http_client.h"
#include "base/json.h"
#include "base/random.h"
#include "base/signals.h"
#include "base/escape.h"
#include "base/text.h"
#include "base/url.h"
#include "bootstrap/bootstrap.h"
#include "bootstrap/model_memory.h"
#include "cmd/navri/actions.h"
#include "cmd/navri/run_report.h"
#include "memory/history/store.h"
#include "tool/approval.h"

namespace navri::cmd {

namespace {

// Piped input beyond this is refused rather than sent to the model.
constexpr size_t kMaxPipedInput = 4 << 20;

// The run command's options, checked.
struct RunPlan {
  RunReport::Format format = RunReport::Format::kText;
  tool::Approve approve = tool::Approve::kNone;
  Duration timeout{0};
  bool quiet = false;
};

Result<RunPlan> CheckOptions(const RunOptions& o) {
  RunPlan p;
  p.quiet = o.quiet;
  if (o.output == "json") {
    p.format = RunReport::Format::kJSON;
  } else if (o.output == "jsonl") {
    p.format = RunReport::Format::kJSONL;
  } else if (o.output != "text") {
    return Fail(Errorf("--output: expected text, json or jsonl, got {}", text::Quote(o.output)));
  }
  auto approve = tool::ParseApprove(o.approve);
  if (!approve) return Fail(approve.error().Wrap("--approve"));
  p.approve = *approve;
  if (!o.timeout.empty()) {
    auto d = text::ParseDuration(o.timeout);
    if (!d) return Fail(Errorf("--timeout: {} (such as 30s, 5m or 1h30m)", d.error().Message()));
    p.timeout = *d;
  }
  return p;
}

Result<std::string> ReadAllStdin() {
  std::string data;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EBADF) return data;  // no standard input at all
    if (n < 0) return Fail(Errorf("read standard input: {}", std::strerror(errno)));
    if (n == 0) return data;
    data.append(buf, static_cast<size_t>(n));
    if (data.size() > kMaxPipedInput) return Fail(Errorf("standard input is larger than {} MiB", kMaxPipedInput >> 20));
  }
}

// The task: the words given, then whatever was piped in after them; "-" or
// no words take the task from the pipe alone.
Result<std::string> ReadTask(const std::vector<std::string>& words) {
  const bool pipe_only = words.empty() || (words.size() == 1 && words[0] == "-");
  const bool piped = !::isatty(STDIN_FILENO);
  if (pipe_only && !piped) return Fail(Error("no task: give it as an argument or on standard input"));
  std::string task = pipe_only ? "" : text::Join(words, " ");
  if (piped) {
    auto input = ReadAllStdin();
    if (!input) return Fail(input.error());
    if (task.empty()) task = std::move(*input);
    else if (!text::TrimSpace(*input).empty()) task += "\n\n" + *input;
  }
  if (text::TrimSpace(task).empty()) return Fail(Error("the task is empty"));
  return task;
}

// The run's log reaches standard error only with --debug: without it,
// standard error holds the progress lines and at most one error.
log::Logger RunLogger(bool debug) {
  if (debug) return log::New(STDERR_FILENO, log::Options{.level = log::kDebug});
  return log::Discard();
}

// Step 1: the chat's components, and its MCP servers connected before the
// task starts (each on its own task; one that fails is a warning).
Result<bootstrap::Wiring> BuildWiring(const Context& ctx, const config::Config& settings, const log::Logger& logger) {
  auto wiring = bootstrap::Start(ctx, settings, logger);
  if (!wiring) return Fail(wiring.error());
  mcp::Manager& manager = *wiring->MCP;
  tool::Registry& registry = *wiring->Comps.Registry;
  std::vector<std::jthread> connectors;
  for (const std::string& name : manager.ServerNames()) {
    connectors.emplace_back([&ctx, &manager, &registry, &logger, name] {
      if (auto r = manager.ConnectServer(ctx, name, registry); !r) {
        logger.Debug("mcp connect failed", {{"server", name}, {"error", r.error()}});
        PrintError(fmt::format("mcp server {} did not connect: {}", text::Quote(name), r.error().Message()));
      }
    });
  }
  return wiring;
}

// Step 1b: a server that lists its models must have the one asked for; the
// text to fail with when it does not. A server that lists none, or does not
// answer, is left to the task (which fails with its own hint).
std::optional<std::string> CheckModel(const Context& ctx, const bootstrap::Wiring& wiring,
                                      const config::Config& settings) {
  auto client = wiring.Comps.Model->Client();
  if (!client) return std::nullopt;
  bootstrap::ModelCheck check = bootstrap::CheckModel(ctx, *client, settings.LLM.Model, std::chrono::seconds(5));
  if (!check.listed || check.found) return std::nullopt;
  return bootstrap::MissingModelText(settings.LLM.Model, check);
}

// Step 2: the conversation the task joins.
struct Conversation {
  std::string id;
  std::shared_ptr<memory::Memory> memory;
  std::unique_ptr<store::SessionLock> held;  // no other process adds to it while this run does
};

// A new conversation, or the saved one --continue or --resume names; saved as
// it goes when a session store is on.
Result<Conversation> PrepareConversation(const Context& ctx, const bootstrap::Wiring& wiring,
                                         const config::Config& settings, const RunOptions& opts) {
  using Kind = bootstrap::SessionStart::Kind;
  Conversation conv{.id = "", .memory = wiring.Comps.Memory, .held = nullptr};
  bootstrap::SessionStart start{.Which = Kind::kNew,
                                .ID = "",
                                .Model = wiring.Comps.Model->Name(),
                                .Project = settings.ProjectDir,
                                .Folder = settings.WorkDir,
                                .Origin = std::string(store::kOriginRun),
                                .Hold = &conv.held,
                                .OnWait = [](const std::string& id) {
                                  std::fprintf(stderr, "navri: conversation %s is in use by another navri; waiting\n",
                                               id.c_str());
                                }};
  if (!opts.resume.empty()) {
    start.Which = Kind::kID;
    start.ID = opts.resume;
  } else if (opts.continue_latest) {
    start.Which = Kind::kLatest;
  }
  auto attached = bootstrap::AttachSession(ctx, wiring.Sessions, *wiring.Comps.Memory, start);
  if (!attached) return Fail(attached.error());
  conv.id = !attached->Info.ID.empty() ? attached->Info.ID : random::Hex(8).value_or("run");
  return conv;
}

// A save of the conversation that failed: the run stops there (its work
// would be lost) and ends with status 1.
struct SaveWatch {
  struct State {
    std::mutex mu;
    std::optional<Error> err;
  };
  std::shared_ptr<State> state = std::make_shared<State>();

  SaveWatch(memory::Memory& mem, CancelFunc cancel) {
    auto* saving = dynamic_cast<memory::history::Store*>(&mem);
    if (saving == nullptr) return;
    saving->OnSaveError([st = state, cancel](const Error& e) {
      {
        std::lock_guard lock(st->mu);
        if (!st->err) st->err = e;
      }
      cancel();
    });
  }
  std::optional<Error> Failure() const {
    std::lock_guard lock(state->mu);
    return state->err;
  }
};

// Why a run that did not answer ended, and its exit status.
std::pair<std::string, int> Outcome(const Error& err, const Context& run_ctx, const SignalBinding& signals,
                                    const RunPlan& plan) {
  if (int sig = signals.received(); sig != 0) {
    return {sig == SIGINT ? "interrupted" : "terminated", sig == SIGINT ? kRunInterrupted : 128 + sig};
  }
  // The model's client may stop at the deadline a moment before the context says so.
  auto deadline = run_ctx.Deadline();
  if (plan.timeout > Duration::zero() && deadline && Clock::now() >= *deadline) {
    return {"run timed out after " + text::FormatDuration(plan.timeout), kRunFailed};
  }
  return {err.Message(), kRunFailed};
}

RunReport::Sinks ReportSinks(const RunPlan& plan) {
  return RunReport::Sinks{.out = STDOUT_FILENO, .err = STDERR_FILENO, .progress = !plan.quiet,
                          .styled = ::isatty(STDERR_FILENO) != 0, .out_terminal = ::isatty(STDOUT_FILENO) != 0};
}

}  // namespace

void BindRunOptions(CLI::App& cmd, RunOptions& into) {
  cmd.add_option("task", into.task, "the task; - or none reads it from standard input");
  cmd.add_option("--output", into.output, "what standard output carries: text (the answer), json or jsonl");
  cmd.add_option("--approve", into.approve,
                 "calls that would ask for confirmation: none (refused), edits (file changes run) or all");
  cmd.add_option("--timeout", into.timeout, "time limit of the whole run")->type_name("DURATION");
  cmd.add_flag("--quiet", into.quiet, "no progress lines on standard error");
  cmd.add_flag("-c,--continue", into.continue_latest, "continue this folder's latest saved conversation");
  cmd.add_option("--resume", into.resume, "continue the saved conversation with this id (or a unique prefix)")
      ->type_name("ID");
}

Error RunUsageError(const Error& err) { return Usage(err, "run"); }

namespace {

Result<void> RunSteps(const Context& ctx, const config::Config& settings, const RunOptions& opts) {
  auto plan = CheckOptions(opts);
  if (!plan) return Fail(RunUsageError(plan.error()));
  auto task = ReadTask(opts.task);
  if (!task) return Fail(RunUsageError(task.error()));
  curlapi::Preload preload(settings.LLM.BaseURL);  // https or a proxy: loads while the run starts
  std::unique_ptr<SignalBinding> signals = SignalBinding::Bind(ctx, {SIGINT, SIGTERM});
  auto [run_ctx, cancel] = plan->timeout > Duration::zero() ? WithTimeout(signals->context(), plan->timeout)
                                                            : WithCancel(signals->context());
  const log::Logger logger = RunLogger(settings.Chat.Debug);
  // Nobody to ask: what would ask is refused, unless --approve lets it run.
  RunReport report(plan->format, ReportSinks(*plan),
                   tool::ApprovalPolicy{.approve = plan->approve, .asking = tool::Asking::kNobody,
                                        .project_dir = settings.ProjectDir});

  // A model server that is not there gets the hint the chat and serve give.
  auto hints = [&](const Error& err) {
    return err.Is(http::ErrUnreachable()) ? NoServerHint(settings.LLM.BaseURL) : std::vector<std::string>{};
  };
  auto wiring = BuildWiring(run_ctx, settings, logger);
  if (!wiring) {
    auto [message, status] = Outcome(wiring.error().Wrap("start"), run_ctx, *signals, *plan);
    report.Failed(message, status, hints(wiring.error()));
    return Fail(ExitWith(status, message));
  }
  // From here on the servers are up: a failure closes them too.
  auto failed = [&](const Error& err) -> Result<void> {
    auto [message, status] = Outcome(err, run_ctx, *signals, *plan);
    cancel();
    report.Failed(message, status, hints(err));
    wiring->MCP->Close();
    return Fail(ExitWith(status, message));
  };
  if (auto missing = CheckModel(run_ctx, *wiring, settings)) {
    report.Failed(*missing, kRunFailed, {"choose one with --llm-model NAME (or LLM_MODEL)"});
    cancel();
    wiring->MCP->Close();
    return Fail(ExitWith(kRunFailed, *missing));
  }
  auto prepared = PrepareConversation(run_ctx, *wiring, settings, opts);
  if (!prepared) return failed(prepared.error());
  Conversation conv = std::move(*prepared);
  const SaveWatch saving(*conv.memory, cancel);
  report.WatchSaves([&saving] { return saving.Failure().has_value(); });
  report.Start(conv.id, settings.LLM.Model, *task);
  // The report writes the answer as the run ends, before the servers are
  // closed, which may take a while.
  auto answer = wiring->Comps.Agent->Run(run_ctx, *conv.memory, *task, report);
  if (auto lost = saving.Failure()) {
    // The work is done and was shown in text mode, though not saved.
    return failed(lost->Wrap("conversation " + conv.id + " could not be saved"));
  }
  if (!answer) return failed(answer.error());
  cancel();
  wiring->MCP->Close();
  return {};
}

}  // namespace

Result<void> RunTask(const Context& ctx, const config::Config& settings, const RunOptions& opts) {
  try {
    return RunSteps(ctx, settings, opts);
  } catch (const std::exception& e) {
    return Fail(Error(e.what()));
  }
}

}  // namespace navri::cmd
