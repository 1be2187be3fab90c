#include "cmd/navri/cli.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <map>
#include <memory>
#include <optional>

#include <CLI/CLI.hpp>

#include "base/text.h"
#include "cmd/navri/actions.h"
#include "cmd/navri/config_cmd.h"
#include "cmd/navri/run.h"
#include "cmd/navri/settings_file.h"
#include "cmd/navri/sessions.h"
#include "cmd/navri/trust_cmd.h"
#include "base/dirs.h"
#include "bootstrap/model_memory.h"
#include "locale/locale.h"
#include "navri/banner.h"
#include "navri/help.h"
#include "service/own_address.h"

namespace navri::cmd {

namespace {

// One command's copy of the options, bound to the parser. Every value is
// kept as text and converted by Resolve, so a bad value in the environment
// does not stand in the way of --help or --version.
struct Bound {
  std::vector<Flag> flags = Flags();
  std::map<std::string, std::string> text;
  std::map<std::string, CLI::Option*> options;
};

// Whole decimal numbers that fit in 64 bits; the parser's own conversion
// lets an overflowing number through.
std::optional<int64_t> ParseInteger(std::string_view s) {
  if (s.starts_with('+')) s.remove_prefix(1);
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// The spellings of on and off a switch takes from the environment or after "=".
std::optional<bool> ParseSwitch(std::string_view s) {
  std::string v = text::ToLower(text::TrimSpace(s));
  for (const char* on : {"1", "true", "t", "yes", "y", "on"}) {
    if (v == on) return true;
  }
  for (const char* off : {"", "0", "false", "f", "no", "n", "off"}) {
    if (v == off) return false;
  }
  return std::nullopt;
}

// Declares flags on app. Only the program's own copy reads the environment
// and shows defaults: a sub-command's copy holds just what was written after
// the sub-command, and Resolve falls back to the program's copy for the rest.
// A repeated option is not an error: the last value wins, so wrapper scripts
// can put defaults before the user's own options.
void Bind(CLI::App& app, Bound& b, bool program_level) {
  for (const Flag& f : b.flags) {
    std::string name = "--" + f.name;
    std::string& target = b.text[f.name] = f.type == FlagType::kSwitch ? "" : f.default_text;
    CLI::Option* o = f.type == FlagType::kSwitch ? app.add_flag(name, target, f.usage)
                                                 : app.add_option(name, target, f.usage);
    o->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
    if (f.type == FlagType::kDuration) o->type_name("DURATION");
    if (f.type == FlagType::kInteger) o->type_name("INT");
    if (program_level) {
      o->envname(f.env);
      if (f.type != FlagType::kSwitch && !f.default_text.empty()) o->default_str(f.default_text);
    }
    b.options[f.name] = o;
  }
}

Result<OptionValues::Value> Convert(const Flag& f, const std::string& raw) {
  switch (f.type) {
    case FlagType::kText:
      return raw;
    case FlagType::kDuration: {
      auto d = text::ParseDuration(raw);
      if (!d) return Fail(Errorf("--{}: {} (such as 30s, 5m or 1h30m)", f.name, d.error().Message()));
      return *d;
    }
    case FlagType::kInteger: {
      auto n = ParseInteger(raw);
      if (!n) return Fail(Errorf("--{}: invalid integer {}", f.name, text::Quote(raw)));
      if (auto bad = f.range.Check(*n); !bad.empty()) return Fail(Errorf("--{}: {}", f.name, bad));
      return *n;
    }
    case FlagType::kSwitch: {
      auto b = ParseSwitch(raw);
      if (!b) return Fail(Errorf("--{}: invalid switch value {}", f.name, text::Quote(raw)));
      return *b;
    }
  }
  return raw;
}

// The language --lang names ("en", "EN", "en_US.UTF-8"), or without it the
// one the locale variables ask for.
Result<std::string_view> ChosenLanguage(std::string_view given) {
  if (text::TrimSpace(given).empty()) return locale::LanguageFromEnvironment();
  auto lang = locale::ParseLanguage(given);
  if (!lang) return Fail(Errorf("--lang: expected en or ru, got {}", text::Quote(given)));
  return *lang;
}

// The language before the command line is parsed, so that help and the
// parser's errors speak it already: --lang as written, else NAVRI_LANG, else
// the locale. A bad value is reported once the options are read.
void ChooseEarlyLanguage(const std::vector<std::string>& args) {
  std::string given;
  if (const char* env = std::getenv("NAVRI_LANG")) given = env;
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--") break;
    if (args[i] == "--lang" && i + 1 < args.size()) given = args[i + 1];
    if (args[i].starts_with("--lang=")) given = args[i].substr(7);
  }
  auto lang = ChosenLanguage(given);
  locale::Set(lang ? *lang : locale::LanguageFromEnvironment());
}

// The settings files lie under the options: their value counts where
// neither the command line nor the environment gave one.
const FileValue* FromFile(const SettingsFiles* files, const Bound& src, const Flag& f) {
  if (files == nullptr || src.options.at(f.name)->count() > 0) return nullptr;
  auto it = files->values.find(f.name);
  return it == files->values.end() ? nullptr : &it->second;
}

// The values an action sees: the command's own where given on its command
// line, otherwise the program's (command line, environment, settings files, default).
Result<OptionValues> Resolve(const Bound& own, const Bound* program, const SettingsFiles* files = nullptr) {
  OptionValues v;
  for (const Flag& f : own.flags) {
    const Bound& src = (program != nullptr && own.options.at(f.name)->count() == 0) ? *program : own;
    const FileValue* in_file = FromFile(files, src, f);
    auto value = Convert(f, in_file != nullptr ? in_file->text : src.text.at(f.name));
    if (!value && in_file != nullptr) return Fail(value.error().Wrap("settings file " + in_file->path));
    if (!value) return Fail(value.error());
    if (f.name == "lang") {
      auto lang = ChosenLanguage(std::get<std::string>(*value));
      if (!lang) return Fail(lang.error());
      *value = std::string(*lang);
    }
    v.Set(f.name, std::move(*value));
    if (in_file != nullptr && in_file->layer == kProjectLayer) v.Set(FromProjectFile(f.name), true);
  }
  if (files != nullptr) v.Set("project-untrusted", files->project_ignored);
  return v;
}

bool OnCommandLine(const std::vector<std::string>& args, const std::string& name) {
  return std::ranges::any_of(args, [&](const std::string& a) { return a == name || a.starts_with(name + "="); });
}

// Where each option's value came from, for `navri config`.
std::map<std::string, std::string> Sources(const Bound& own, const Bound& program, const SettingsFiles& files,
                                           const std::vector<std::string>& args) {
  std::map<std::string, std::string> sources;
  for (const Flag& f : own.flags) {
    std::string& s = sources[f.name];
    const bool in_program = program.options.at(f.name)->count() > 0;
    if (own.options.at(f.name)->count() > 0 || (in_program && OnCommandLine(args, "--" + f.name))) {
      s = "command line";
    } else if (in_program) {
      s = "environment " + f.env;
    } else if (const FileValue* in_file = FromFile(&files, program, f)) {
      s = in_file->layer + " " + in_file->path;
    } else {
      s = "default";
    }
  }
  return sources;
}

// The user's and (when trusted) the project's settings files, with a warning
// for each that holds a secret others can read and each setting left out: in
// the service's log, or as a line of its own.
Result<SettingsFiles> LoadSettingsFiles(const log::Logger* service_log, const TrustAsk& trust) {
  const std::string root = ProjectRoot(WorkingDir());
  auto trusted = ProjectTrusted(HomeDir(), root, trust);
  if (!trusted) return Fail(trusted.error());
  auto files = ReadSettingsFiles(Flags(), HomeDir(), *trusted ? root : std::string());
  if (!files) return Fail(files.error());
  files->project_ignored = !*trusted;
  for (const std::string& path : files->exposed_secrets) {
    if (service_log != nullptr) {
      service_log->Warn("settings file with a secret is readable by others",
                        {{"path", path}, {"hint", "chmod 600 " + path}});
    } else {
      PrintError("settings file with a secret is readable by others: " + path, {"chmod 600 " + path});
    }
  }
  for (const std::string& w : files->warnings) {
    if (service_log != nullptr) {
      service_log->Warn("settings file", {{"warning", w}});
    } else {
      PrintError(w);
    }
  }
  return files;
}

// The parser's messages follow the program's conventions: lower-case start,
// no final period.
Error ParserError(std::string_view what) {
  std::string msg(text::TrimSpace(what));
  while (!msg.empty() && msg.back() == '.') msg.pop_back();
  if (!msg.empty() && msg[0] >= 'A' && msg[0] <= 'Z' && !(msg.size() > 1 && msg[1] >= 'A' && msg[1] <= 'Z')) {
    msg[0] = static_cast<char>(msg[0] - 'A' + 'a');
  }
  if (msg.empty()) msg = "invalid command line";
  return Error(std::move(msg));
}

void WriteFd(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::write(fd, s.data(), s.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    s.remove_prefix(static_cast<size_t>(n));
  }
}

Result<void> Call(const Action& action, const Context& ctx, const OptionValues& opts, const log::Logger& console) {
  try {
    return action(ctx, ReadSettings(opts), console);
  } catch (const std::exception& e) {
    return Fail(Error(e.what()));
  }
}

// Which conversation the chat opens with: options of the chat only.
struct ChatStart {
  bool latest = false;
  std::string resume;
  CLI::Option* resume_opt = nullptr;
};

void BindChatStart(CLI::App& app, ChatStart& s) {
  app.add_flag("-c,--continue", s.latest, "continue this folder's latest conversation");
  s.resume_opt = app.add_option("--resume", s.resume, "resume a saved conversation (an id or prefix; none: pick one)")
                     ->expected(0, 1)
                     ->type_name("[ID]");
}

void SetChatStart(const ChatStart& s, OptionValues& opts) {
  opts.Set("continue", s.latest);
  opts.Set("resume-given", s.resume_opt->count() > 0);
  opts.Set("resume", s.resume);
}

// -h/--help and -v/--version of every command; help is printed by Parse
// once it knows which command asked.
void InstallPrinters(CLI::App& app) {
  app.set_help_flag("-h,--help");
  app.set_version_flag("-v,--version", [] {
    PrintBanner();
    return std::string();
  });
}

}  // namespace

Actions DefaultActions() { return Actions{Chat, Run, RunTask}; }

namespace {

// The program's command line: its own options and every sub-command's.
struct CommandLine {
  CLI::App app{"", "navri"};
  Bound program, serve_opts, run_opts, config_opts;
  ChatStart chat_start;
  RunOptions run_only;
  CLI::App* serve = nullptr;
  CLI::App* run = nullptr;
  CLI::App* config = nullptr;
  CLI::App* help = nullptr;
  CLI::App* mcp = nullptr;
  std::unique_ptr<SessionsCommand> sessions;
  std::unique_ptr<TrustCommand> trust;
  bool trust_project = false;

  CommandLine() {
    Bind(app, program, true);
    BindChatStart(app, chat_start);
    InstallPrinters(app);
    serve = app.add_subcommand("serve");
    Bind(*serve, serve_opts, false);
    sessions = std::make_unique<SessionsCommand>(app);
    run = app.add_subcommand("run");
    Bind(*run, run_opts, false);
    BindRunOptions(*run, run_only);
    config = app.add_subcommand("config");
    Bind(*config, config_opts, false);
    // Everything after "help" is its topic, and after "mcp" its own command line.
    help = app.add_subcommand("help")->prefix_command();
    mcp = app.add_subcommand("mcp")->prefix_command();
    mcp->set_help_flag();  // its --help belongs to its own parser
    trust = std::make_unique<TrustCommand>(app);
    for (CLI::App* a : {&app, serve, run, config}) {
      a->add_flag("--trust-project", trust_project, "apply this folder's .navri settings without asking, this once");
    }
  }

  // The command being parsed: "" for the program itself.
  std::string Command() const {
    // "help" last: "help run" parses both, and it is about run.
    for (const CLI::App* c : {serve, run, config, mcp}) {
      if (c->parsed()) return c->get_name();
    }
    if (sessions->Parsed()) return "sessions";
    if (trust->Parsed()) return "trust";
    return help->parsed() ? "help" : "";
  }
};

std::string ProgramHelp(bool colour) { return MainHelp(OptionDocs(Flags()), colour); }

// The help of a command, or the program's for "".
std::optional<std::string> HelpOf(std::string_view command, bool colour) {
  if (command.empty() || command == "help") return ProgramHelp(colour);
  return CommandHelp(command, OptionDocs(Flags()), colour);
}

// Parses args; a value when parsing alone ended the command (version, help,
// a bad command line).
std::optional<Result<void>> Parse(CommandLine& cl, const std::vector<std::string>& args) {
  try {
    std::vector<std::string> reversed(args.rbegin(), args.rend());
    cl.app.parse(reversed);
  } catch (const CLI::CallForVersion&) {
    return Result<void>{};  // the version printer has written the banner
  } catch (const CLI::Success&) {
    WriteFd(STDOUT_FILENO, HelpOf(cl.Command(), UseColour(STDOUT_FILENO)).value_or(""));
    return Result<void>{};
  } catch (const CLI::ParseError& e) {
    return Fail(Usage(ParserError(e.what()), cl.Command()));
  } catch (const std::exception& e) {
    return Fail(Usage(ParserError(e.what()), cl.Command()));
  }
  return std::nullopt;
}

// `navri help [command]`.
Result<void> Help(CommandLine& cl) {
  // A command's name after "help" is parsed as that command; anything else is left over.
  std::vector<std::string> topics = cl.help->remaining();
  std::string topic = !topics.empty() ? topics.front() : cl.Command() == "help" ? "" : cl.Command();
  auto help = HelpOf(topic, UseColour(STDOUT_FILENO));
  if (!help) return Fail(Usage(Errorf("no help topic for {}", text::Quote(topic))));
  WriteFd(STDOUT_FILENO, *help);
  return {};
}

// The options of a command resolved over the settings files; a bad value is
// bad usage of that command.
Result<OptionValues> ResolveFor(const CommandLine& cl, const Bound& own, const SettingsFiles& files) {
  auto opts = Resolve(own, &own == &cl.program ? nullptr : &cl.program, &files);
  if (!opts) return Fail(Usage(opts.error(), cl.Command()));
  // A language from a settings file is known only now.
  locale::Set(opts->GetString("lang"));
  return opts;
}

// The model the user chose for this project in the chat, unless the command
// line or the environment names one.
void UseRememberedModel(const Bound& own, const Bound& program, OptionValues& opts) {
  if (own.options.at("llm-model")->count() > 0 || program.options.at("llm-model")->count() > 0) return;
  if (auto m = bootstrap::RememberedModel(HomeDir(), WorkingDir())) opts.Set("llm-model", *m);
}

// The service's listen address is one, and its model server another.
Result<void> CheckServeAddresses(const OptionValues& opts) {
  const std::string addr = opts.GetString("http-addr");
  const std::string url = opts.GetString("llm-base-url");
  if (auto ok = service::CheckListenAddr(addr); !ok) return Fail(ok.error());
  if (service::IsOwnAddress(addr, url)) {
    return Fail(Errorf("--llm-base-url {} is the service's own address {}: it would answer each chat by calling "
                       "itself; give the model server's address (another port)",
                       text::Quote(url), text::Quote(addr)));
  }
  return {};
}

// The chosen action under the options resolved over the settings files.
Result<void> Dispatch(const Context& ctx, CommandLine& cl, const std::vector<std::string>& args,
                      const Actions& actions, const log::Logger& console) {
  const bool run = cl.run->parsed();
  // Only the chat asks whether to trust the folder, and only on a terminal.
  const bool chat = !run && !cl.config->parsed() && !cl.mcp->parsed() && !cl.serve->parsed();
  const TrustAsk trust{.forced = cl.trust_project,
                       .may_ask = chat && ::isatty(STDIN_FILENO) != 0 && ::isatty(STDOUT_FILENO) != 0,
                       .in_fd = STDIN_FILENO,
                       .out_fd = STDERR_FILENO};
  auto files = LoadSettingsFiles(cl.serve->parsed() ? &console : nullptr, trust);
  if (!files) return Fail(Usage(files.error(), cl.Command()));
  if (run) {
    auto opts = ResolveFor(cl, cl.run_opts, *files);
    if (!opts) return Fail(opts.error());
    UseRememberedModel(cl.run_opts, cl.program, *opts);
    if (!actions.run) return Fail(Error("run: no action"));
    return actions.run(ctx, ReadSettings(*opts), cl.run_only);
  }
  if (cl.config->parsed()) {
    auto opts = ResolveFor(cl, cl.config_opts, *files);
    if (!opts) return Fail(opts.error());
    return PrintConfig(STDOUT_FILENO, Flags(), *opts, Sources(cl.config_opts, cl.program, *files, args));
  }
  if (cl.mcp->parsed()) {
    auto opts = ResolveFor(cl, cl.program, *files);
    if (!opts) return Fail(opts.error());
    return Mcp(ctx, cl.mcp->remaining(), ReadSettings(*opts));
  }
  if (cl.serve->parsed()) {
    auto opts = ResolveFor(cl, cl.serve_opts, *files);
    if (!opts) return Fail(opts.error());
    if (auto ok = CheckServeAddresses(*opts); !ok) return Fail(Usage(ok.error(), "serve"));
    return Call(actions.serve, ctx, *opts, console);
  }
  auto opts = ResolveFor(cl, cl.program, *files);
  if (!opts) return Fail(opts.error());
  UseRememberedModel(cl.program, cl.program, *opts);
  SetChatStart(cl.chat_start, *opts);
  return Call(actions.chat, ctx, *opts, console);
}

// `navri sessions` on the store the other commands use: the program's
// --session-store or its variable, else the user's settings file (a
// project's file cannot name the store).
Result<void> Sessions(const Context& ctx, CommandLine& cl) {
  auto files = ReadSettingsFiles(Flags(), HomeDir(), "");
  if (!files) return Fail(files.error());
  auto opts = Resolve(cl.program, nullptr, &*files);
  if (!opts) return Fail(opts.error());
  return cl.sessions->Run(ctx, STDOUT_FILENO, opts->GetString("session-store"));
}

}  // namespace

Result<void> Execute(const Context& ctx, const std::vector<std::string>& args, const Actions& actions,
                     const log::Logger& console) {
  ChooseEarlyLanguage(args);
  CommandLine cl;
  if (auto ended = Parse(cl, args)) return std::move(*ended);
  if (cl.help->parsed()) return Help(cl);
  if (cl.sessions->Parsed()) return Sessions(ctx, cl);
  if (cl.trust->Parsed()) return cl.trust->Run(STDOUT_FILENO);
  return Dispatch(ctx, cl, args, actions, console);
}

namespace {

// Writes a failed command's error in the one shape; its exit status.
int Report(const Error& err) {
  if (const auto* exit = err.As<ExitStatus>()) return exit->status;
  if (const auto* usage = err.As<UsageError>()) {
    std::string help = usage->command.empty() ? "navri --help" : "navri help " + usage->command;
    PrintError(err.Message(), {locale::Format(locale::Current().SeeHelp, {help})});
    return kStatusUsage;
  }
  PrintError(err.Message());
  return kStatusFailed;
}

}  // namespace

int Main(int argc, char** argv) {
  log::Logger console = log::New(STDOUT_FILENO, log::Options{.level = log::kInfo});
  std::vector<std::string> args(argv + std::min(argc, 1), argv + argc);
  auto r = Execute(Context::Background(), args, DefaultActions(), console);
  if (!r) {
    int status = Report(r.error());
    // Without running destructors: a run the service had to leave behind at
    // shutdown may still be using what they would free.
    std::fflush(nullptr);
    std::_Exit(status);
  }
  return 0;
}

}  // namespace navri::cmd
