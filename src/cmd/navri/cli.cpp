#include "cmd/navri/cli.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <exception>
#include <map>
#include <optional>

#include <CLI/CLI.hpp>

#include "base/text.h"
#include "cmd/navri/actions.h"
#include "cmd/navri/sessions.h"
#include "locale/locale.h"
#include "navri/help.h"

namespace navri::cmd {

namespace {

// One command's copy of the options, bound to the parser.
struct Bound {
  std::vector<Flag> flags = Flags();
  std::map<std::string, std::string> text;  // text, duration and integer options
  std::map<std::string, bool> switches;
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

const CLI::Validator& IntegerCheck() {
  static const CLI::Validator check(
      [](std::string& s) -> std::string {
        return ParseInteger(s) ? std::string() : "invalid integer " + text::Quote(s);
      },
      "");
  return check;
}

const CLI::Validator& DurationCheck() {
  static const CLI::Validator check(
      [](std::string& s) -> std::string {
        auto d = text::ParseDuration(s);
        return d ? std::string() : d.error().Message();
      },
      "");
  return check;
}

// Declares flags on app. Only the program's own copy reads the environment
// and shows defaults: a sub-command's copy holds just what was written after
// the sub-command, and Resolve falls back to the program's copy for the rest.
void Bind(CLI::App& app, Bound& b, bool program_level) {
  for (const Flag& f : b.flags) {
    std::string name = "--" + f.name;
    CLI::Option* o = nullptr;
    switch (f.type) {
      case FlagType::kText:
        o = app.add_option(name, b.text[f.name] = f.default_text, f.usage);
        break;
      case FlagType::kDuration:
        o = app.add_option(name, b.text[f.name] = f.default_text, f.usage)->type_name("DURATION");
        o->check(DurationCheck());
        break;
      case FlagType::kInteger:
        o = app.add_option(name, b.text[f.name] = f.default_text, f.usage)->type_name("INT");
        o->check(IntegerCheck());
        break;
      case FlagType::kSwitch:
        o = app.add_flag(name, b.switches[f.name] = false, f.usage);
        break;
    }
    if (program_level) {
      o->envname(f.env);
      if (f.type != FlagType::kSwitch && !f.default_text.empty()) o->default_str(f.default_text);
    }
    b.options[f.name] = o;
  }
}

// The values an action sees: the command's own where given on its command
// line, otherwise the program's (command line, environment, default).
Result<OptionValues> Resolve(const Bound& own, const Bound* program) {
  OptionValues v;
  for (const Flag& f : own.flags) {
    const Bound& src = (program != nullptr && own.options.at(f.name)->count() == 0) ? *program : own;
    switch (f.type) {
      case FlagType::kText:
        v.Set(f.name, src.text.at(f.name));
        break;
      case FlagType::kDuration: {
        auto d = text::ParseDuration(src.text.at(f.name));
        if (!d) return Fail(d.error().Wrap("--" + f.name));
        v.Set(f.name, *d);
        break;
      }
      case FlagType::kInteger: {
        auto n = ParseInteger(src.text.at(f.name));
        if (!n) return Fail(Errorf("--{}: invalid integer {}", f.name, text::Quote(src.text.at(f.name))));
        v.Set(f.name, *n);
        break;
      }
      case FlagType::kSwitch:
        v.Set(f.name, src.switches.at(f.name));
        break;
    }
  }
  return v;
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

void WriteStderr(std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::write(STDERR_FILENO, s.data(), s.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    s.remove_prefix(static_cast<size_t>(n));
  }
}

Result<void> Call(const Action& action, const Context& ctx, const OptionValues& opts, const log::Logger& console) {
  try {
    return action(ctx, opts, console);
  } catch (const std::exception& e) {
    return Fail(Error(e.what()));
  }
}

}  // namespace

Actions DefaultActions() { return Actions{Chat, Run}; }

Result<void> Execute(const Context& ctx, const std::vector<std::string>& args, const Actions& actions,
                     const log::Logger& console) {
  CLI::App app("", "navri");
  Bound program;
  Bind(app, program, true);
  InstallPrinters(app);
  // Built before any action could choose a language, so always the default (Russian) text.
  CLI::App* serve = app.add_subcommand("serve", std::string(locale::Current().DescServe));
  Bound serve_opts;
  Bind(*serve, serve_opts, false);
  SessionsCommand sessions(app);
  CLI::App* help = app.add_subcommand("help", "show help");
  help->allow_extras();
  // Everything after "mcp" is its own command line.
  CLI::App* mcp = app.add_subcommand("mcp", "MCP servers: list, tools, call, login, logout")->prefix_command();
  mcp->set_help_flag();  // its --help belongs to its own parser

  try {
    std::vector<std::string> reversed(args.rbegin(), args.rend());
    app.parse(reversed);
  } catch (const CLI::CallForVersion&) {
    return {};  // the version printer has written the banner
  } catch (const CLI::Success&) {
    WriteStderr(app.help());  // empty for a sub-command's help
    return {};
  } catch (const CLI::ParseError& e) {
    return Fail(ParserError(e.what()));
  } catch (const std::exception& e) {
    return Fail(ParserError(e.what()));
  }

  if (help->parsed()) {
    std::vector<std::string> topics = help->remaining();
    if (topics.empty()) {
      WriteStderr(HelpText(app));
    } else if (topics.front() != "serve") {
      return Fail(Errorf("no help topic for {}", text::Quote(topics.front())));
    }
    return {};
  }
  if (sessions.Parsed()) return sessions.Run(ctx, STDOUT_FILENO);
  if (mcp->parsed()) {
    auto opts = Resolve(program, nullptr);
    if (!opts) return Fail(opts.error());
    return Mcp(ctx, mcp->remaining(), *opts);
  }
  if (serve->parsed()) {
    auto opts = Resolve(serve_opts, &program);
    if (!opts) return Fail(opts.error());
    return Call(actions.serve, ctx, *opts, console);
  }
  auto opts = Resolve(program, nullptr);
  if (!opts) return Fail(opts.error());
  return Call(actions.chat, ctx, *opts, console);
}

int Main(int argc, char** argv) {
  log::Logger console = log::New(STDOUT_FILENO, log::Options{.level = log::kInfo});
  std::vector<std::string> args(argv + std::min(argc, 1), argv + argc);
  auto r = Execute(Context::Background(), args, DefaultActions(), console);
  if (!r) {
    if (const auto* exit = r.error().As<ExitStatus>()) return exit->status;
    console.Error("fatal", {{"error", r.error()}});
    return 1;
  }
  return 0;
}

}  // namespace navri::cmd
