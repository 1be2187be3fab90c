// Help, language and the shape of errors, through the real program.

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <CLI/CLI.hpp>
#include <gtest/gtest.h>

#include "base/subprocess.h"
#include "base/text.h"
#include "cmd/navri/options.h"
#include "cmd/navri/run.h"
#include "locale/locale.h"
#include "navri/help.h"
#include "support/temp_dir.h"
#include "support/tmux.h"

namespace navri::cmd {
namespace {

using namespace std::chrono_literals;

// The same lookup as BinaryTest::Binary: NAVRI_BINARY_DIR first, otherwise two directories up from
// this test executable.
std::string Binary() {
  if (const char* dir = std::getenv("NAVRI_BINARY_DIR")) return std::string(dir) + "/navri";
  return (std::filesystem::read_symlink("/proc/self/exe").parent_path().parent_path() / "navri").string();
}

class ProgramTest : public ::testing::Test {
 protected:
  // The program with only the given environment (and a home of its own, so
  // no settings file of the machine's user counts).
  process::Output Run(std::vector<std::string> args, std::vector<std::string> env = {}) {
    // Only the given variables, PATH and HOME reach the child, and it starts in the temporary home
    // so no directory of the machine's user is used.
    process::Options o;
    o.argv = {Binary()};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    env.push_back("PATH=/usr/bin:/bin");
    env.push_back("HOME=" + home_.path());
    o.env = env;
    o.dir = home_.path();
    o.timeout = 20s;
    auto r = process::Run(Context::Background(), o);
    // A program that could not be started is reported here and gives an empty Output, so the
    // case's own expectations fail too.
    EXPECT_TRUE(r) << (r ? "" : r.error().Message());
    return r ? *r : process::Output{};
  }

  testing::TempDir home_;
};

// Any occurrence of either byte counts; the tests use the result to tell whether the Russian text
// was printed.
bool HasCyrillic(std::string_view s) { return s.find("\xD0") != std::string_view::npos || s.find("\xD1") != std::string_view::npos; }

// Asked-for help and the version go to standard output with status 0, in the
// chosen language; help for an unknown topic is bad usage.
TEST_F(ProgramTest, HelpInvocations) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> env;
    std::string want;  // on standard output
  };
  // Cases with no language setting expect Russian text, which is the default; --lang takes any
  // case ("EN") and a region ("en_GB").
  const Case cases[] = {
      {{"--help"}, {}, "Команды:"},
      {{"-h"}, {"LANG=en_US.UTF-8"}, "Commands:"},
      {{"help"}, {"NAVRI_LANG=en"}, "Commands:"},
      {{"--lang", "EN", "--help"}, {}, "Commands:"},
      {{"--help", "--lang=en_GB"}, {}, "Commands:"},
      {{"help", "run"}, {"LANG=en"}, "navri run [options] [task | -]"},
      {{"run", "--help"}, {"LANG=en"}, "navri run [options] [task | -]"},
      {{"run", "-h"}, {}, "одна задача без терминала"},
      {{"help", "serve"}, {"LANG=en"}, "navri serve [options]"},
      {{"serve", "--help"}, {}, "Сервис (navri serve):"},
      {{"help", "config"}, {"LANG=en"}, "navri config [options]"},
      {{"config", "-h"}, {"LANG=en"}, "navri config [options]"},
      {{"help", "mcp"}, {"LANG=en"}, "navri mcp <list | tools | call | login | logout>"},
      {{"mcp", "--help"}, {"LANG=en"}, "--client-metadata-url URL"},
      {{"help", "sessions"}, {"LANG=en"}, "navri sessions <list"},
      {{"sessions", "--help"}, {}, "беседы этой папки"},
      {{"sessions", "list", "--help"}, {"LANG=en"}, "navri sessions <list"},
      {{"help", "trust"}, {"LANG=en"}, "navri trust [path]"},
      {{"--version"}, {"LANG=en"}, "version"},
      {{"-v"}, {}, "версия"},
      // A bad value stands in the way of neither: it is checked when used.
      {{"--help"}, {"CONTEXT_SIZE=zz", "LANG=en"}, "Commands:"},
      {{"--version"}, {"CONTEXT_SIZE=zz", "NAVRI_DEBUG=maybe", "SHUTDOWN_TIMEOUT=soon"}, "версия"},
  };
  for (const auto& c : cases) {
    process::Output out = Run(c.args, c.env);
    std::string what = text::Join(c.args, " ") + " " + text::Join(c.env, " ");
    EXPECT_EQ(out.exit_code, 0) << what;
    // Help and version print nothing on standard error, even when environment variables hold bad
    // values.
    EXPECT_EQ(out.err, "") << what;
    EXPECT_NE(out.out.find(c.want), std::string::npos) << what << ":\n" << out.out;
    // Not a terminal: no colour.
    EXPECT_EQ(out.out.find('\033'), std::string::npos) << what;
    // English is decided from the exact markers used in the table above, so a new English case
    // must add its marker here or the Cyrillic check fails.
    const bool english = std::ranges::find(c.env, "LANG=en") != c.env.end() ||
                         std::ranges::find(c.env, "LANG=en_US.UTF-8") != c.env.end() ||
                         std::ranges::find(c.env, "NAVRI_LANG=en") != c.env.end() ||
                         std::ranges::find(c.args, "EN") != c.args.end() ||
                         std::ranges::find(c.args, "--lang=en_GB") != c.args.end();
    EXPECT_EQ(HasCyrillic(out.out), !english) << what << ":\n" << out.out;
  }
}

// The main help names every command and describes every option, in both languages.
TEST_F(ProgramTest, MainHelpIsComplete) {
  for (const char* lang : {"en", "ru"}) {
    process::Output out = Run({"--help", "--lang", lang});
    ASSERT_EQ(out.exit_code, 0) << lang;
    // Commands are listed indented by four spaces after a line break and followed by a space,
    // which this search matches.
    for (std::string_view cmd : CommandNames()) {
      EXPECT_NE(out.out.find("\n    " + std::string(cmd) + " "), std::string::npos) << lang << ": " << cmd;
    }
    for (const Flag& f : Flags()) {
      // Each option needs a description in both languages, and that text must appear in the help.
      const std::string& usage = std::string(lang) == "en" ? f.usage : f.usage_ru;
      EXPECT_FALSE(usage.empty()) << lang << ": --" << f.name << " has no description";
      EXPECT_NE(out.out.find("--" + f.name + " "), std::string::npos) << lang << ": --" << f.name;
      EXPECT_NE(out.out.find(usage), std::string::npos) << lang << ": --" << f.name;
    }
    // These are chat options that are not in Flags(), so they are checked by their printed form.
    for (const char* chat_only : {"-c, --continue", "--resume [ID]", "-h, --help", "-v, --version", "--trust-project"}) {
      EXPECT_NE(out.out.find(chat_only), std::string::npos) << lang << ": " << chat_only;
    }
  }
}

// A command's help describes each option its parser takes.
TEST_F(ProgramTest, RunHelpDescribesEveryRunOption) {
  // Binding onto a fresh parser lists every long name that run accepts, so an option added to
  // BindRunOptions without help text fails here.
  CLI::App app;
  RunOptions into;
  BindRunOptions(app, into);
  process::Output out = Run({"help", "run", "--lang", "en"});
  for (const CLI::Option* o : app.get_options()) {
    for (const std::string& name : o->get_lnames()) {
      EXPECT_NE(out.out.find("--" + name), std::string::npos) << "--" << name;
    }
  }
}

// On a terminal the help has colour, unless NO_COLOR is set.
TEST_F(ProgramTest, HelpColourFollowsTerminalAndNoColor) {
  struct Case {
    std::string env;
    bool colour;
  };
  // The second case sets NO_COLOR in the shell command; "sleep 30" keeps the pane open so its
  // screen can still be captured.
  for (const Case& c : {Case{"", true}, Case{"NO_COLOR=1 ", false}}) {
    testing::Tmux tmux("helpcolour");
    std::string cmd = c.env + testing::ShellQuote(Binary()) + " --help; sleep 30";
    tmux.Run("new-session -d -s t -x 200 -y 100 " + testing::ShellQuote(cmd));
    std::string screen;
    // Polls every 10ms, at most 1000 times, until the help has reached --session-store.
    for (int i = 0; i < 1000 && screen.find("--session-store") == std::string::npos; ++i) {
      std::this_thread::sleep_for(10ms);
      // -e keeps the escape sequences in the capture, so colour shows up as '\033'.
      screen = tmux.Run("capture-pane -p -e -t t");
    }
    ASSERT_NE(screen.find("--session-store"), std::string::npos) << screen;
    EXPECT_EQ(screen.find('\033') != std::string::npos, c.colour) << c.env << "\n" << screen;
  }
}

// Without --lang and NAVRI_LANG the locale variables choose, first set first.
TEST_F(ProgramTest, LocaleVariablesChooseTheLanguage) {
  struct Case {
    std::vector<std::string> env;
    bool english;
  };
  // Any locale other than Russian gives English, except C and POSIX, which keep the default.
  // LC_ALL wins over LC_MESSAGES, which wins over LANG; NAVRI_LANG wins over all of them and
  // ignores case.
  const Case cases[] = {
      {{}, false},
      {{"LANG=C"}, false},
      {{"LANG=POSIX"}, false},
      {{"LANG=C.UTF-8"}, false},
      {{"LANG=ru_RU.UTF-8"}, false},
      {{"LANG=en_US.UTF-8"}, true},
      {{"LANG=de_DE.UTF-8"}, true},
      {{"LC_MESSAGES=en_US.UTF-8", "LANG=ru_RU.UTF-8"}, true},
      {{"LC_ALL=ru_RU.UTF-8", "LC_MESSAGES=en_US.UTF-8"}, false},
      {{"LC_ALL=", "LANG=en_US.UTF-8"}, true},  // empty counts as unset
      {{"LANG=en_US.UTF-8", "NAVRI_LANG=ru"}, false},
      {{"LANG=ru_RU.UTF-8", "NAVRI_LANG=EN_us"}, true},
  };
  for (const auto& c : cases) {
    process::Output out = Run({"--help"}, c.env);
    std::string what = text::Join(c.env, " ");
    ASSERT_EQ(out.exit_code, 0) << what;
    EXPECT_EQ(out.out.find("Commands:") != std::string::npos, c.english) << what;
  }
}

// Every command fails the same way: "navri: <what failed>" on standard error
// (a hint line where one helps), nothing on standard output, 2 for bad
// usage and 1 for a failure.
TEST_F(ProgramTest, ErrorShapeAndStatusPerCommand) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string error;  // the first line, after "navri: "
    std::string hint;   // part of what follows; "" for nothing
  };
  // A session store file inside the temporary home, so show can fail to find the id without
  // touching any other database.
  const std::string store = "sqlite:" + home_.Path("s.db");
  // Status 2 cases are bad usage and status 1 cases are failures at run time; an empty error
  // matches any first line after "navri: ".
  const Case cases[] = {
      {{"--no-such-option"}, 2, "the following argument was not expected: --no-such-option", "navri --help"},
      {{"--safety-margin", "150"}, 2, "--safety-margin: 150 is out of range (0 to 50)", "navri --help"},
      {{"--lang", "fr"}, 2, "--lang: expected en or ru, got \"fr\"", "navri --help"},
      {{"help", "nothing"}, 2, "no help topic for \"nothing\"", "navri --help"},
      {{}, 1, "interactive chat needs a terminal (use the serve command for the http api)", ""},
      {{"serve", "--http-addr", "nonsense"}, 2,
       "--http-addr: invalid address \"nonsense\": want host:port, such as 127.0.0.1:8080", "navri help serve"},
      {{"serve", "--http-addr", "0.0.0.0:0"}, 1, "refusing to listen on \"0.0.0.0:0\" without --api-token", ""},
      {{"run", "--output", "xml", "task"}, 2, "--output: expected text, json or jsonl, got \"xml\"", "navri help run"},
      {{"run", "--timeout", "5", "task"}, 2, "--timeout: time: missing unit in duration \"5\" (such as 30s, 5m or 1h30m)",
       "navri help run"},
      {{"run"}, 2, "the task is empty", "navri help run"},
      {{"run", "hello", "--llm-base-url", "http://127.0.0.1:9/v1", "--session-store", "none"}, 1, "",
       "127.0.0.1:9/v1"},
      {{"config", "--context-size", "x"}, 2, "--context-size: invalid integer \"x\"", "navri help config"},
      {{"sessions"}, 2, "sessions needs one of", "navri help sessions"},
      {{"sessions", "--session-store", store, "show", "zzzz"}, 1, "", ""},
      {{"mcp", "bogus"}, 2, "", "navri help mcp"},
      {{"mcp", "tools", "nowhere"}, 2, "server \"nowhere\" not found in config", "navri help mcp"},
  };
  for (const auto& c : cases) {
    // Messages are read in English for every case.
    process::Output out = Run(c.args, {"LANG=en_US.UTF-8"});
    std::string what = text::Join(c.args, " ");
    EXPECT_EQ(out.exit_code, c.status) << what << "\n" << out.err;
    EXPECT_EQ(out.out, "") << what;
    EXPECT_TRUE(out.err.starts_with("navri: " + c.error)) << what << ":\n" << out.err;
    // A log line on standard error would mean a failure went through the logger instead of the
    // plain message.
    EXPECT_EQ(out.err.find("level="), std::string::npos) << what << ": a log line\n" << out.err;
    size_t lines = std::count(out.err.begin(), out.err.end(), '\n');
    if (c.hint.empty()) {
      EXPECT_EQ(lines, 1u) << what << ":\n" << out.err;
    } else {
      // The first newline must not be the last character, so something follows the first line.
      EXPECT_NE(out.err.find('\n'), out.err.size() - 1) << what << ": no hint\n" << out.err;
      // The hint is looked for only after the first line, so text in the error itself cannot match
      // it.
      EXPECT_NE(out.err.find(c.hint, out.err.find('\n')), std::string::npos) << what << ":\n" << out.err;
    }
  }
}

// serve refuses a model URL that is its own address, however it is spelled.
TEST_F(ProgramTest, ServeRefusesItsOwnAddressAsModelServer) {
  struct Case {
    std::string addr, url;
  };
  const Case cases[] = {
      {"127.0.0.1:18080", "http://localhost:18080/v1"},
      {"127.0.0.1:18080", "http://127.0.0.1:18080/v1"},
      {"localhost:18080", "http://[::1]:18080/v1"},
      {":18080", "http://0.0.0.0:18080"},
      {"[::1]:18080", "HTTP://LOCALHOST:18080/v1/"},
  };
  for (const auto& c : cases) {
    // An API token is passed so that the check without a token, which needs --api-token, does not
    // fail first.
    process::Output out = Run({"serve", "--http-addr", c.addr, "--llm-base-url", c.url, "--api-token", "t"});
    EXPECT_EQ(out.exit_code, 2) << c.addr << " " << c.url;
    EXPECT_NE(out.err.find("is the service's own address"), std::string::npos) << out.err;
  }
}

}  // namespace
}  // namespace navri::cmd
