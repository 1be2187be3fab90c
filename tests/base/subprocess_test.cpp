#include "base/subprocess.h"

#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "base/sandbox.h"

namespace navri::process {
namespace {

using namespace std::chrono_literals;

Options Sh(std::string script) { return Options{.argv = {"sh", "-c", std::move(script)}}; }

// Alive and not a zombie waiting for a reaper.
bool ProcessAlive(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string pid_field, comm, state;
  if (!(stat >> pid_field >> comm >> state)) return false;
  return state != "Z" && state != "X";
}

TEST(SubprocessTest, CapturesBothStreamsAndExitCode) {
  auto r = process::Run(Context::Background(), Sh("echo out; echo err >&2; exit 3"));
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->out, "out\n");
  EXPECT_EQ(r->err, "err\n");
  EXPECT_EQ(r->exit_code, 3);
  EXPECT_FALSE(r->timed_out);
}

TEST(SubprocessTest, LargeOutputsOnBothStreamsDoNotDeadlock) {
  // 1 MB on each stream at once: a reader that drained one pipe at a time would block.
  auto r = process::Run(Context::Background(), Sh("head -c 1000000 /dev/zero >&2 & head -c 1000000 /dev/zero; wait"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->out.size(), 1000000u);
  EXPECT_EQ(r->err.size(), 1000000u);
}

TEST(SubprocessTest, OutputCapKeepsReading) {
  Options o = Sh("head -c 200000 /dev/zero; echo done >&2");
  o.max_output = 1000;
  auto r = process::Run(Context::Background(), o);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->out.size(), 1000u);
  EXPECT_TRUE(r->out_truncated);
  EXPECT_EQ(r->err, "done\n");
  EXPECT_EQ(r->exit_code, 0);
}

TEST(SubprocessTest, StdinIsDevNullUnlessGiven) {
  auto r = process::Run(Context::Background(), Sh("cat; echo end"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->out, "end\n");
  Options o = Sh("tr a-z A-Z");
  o.stdin_data = "hello";
  EXPECT_EQ(process::Run(Context::Background(), o)->out, "HELLO");
}

TEST(SubprocessTest, EnvironmentAndWorkingFolder) {
  Options o = Sh("echo \"$FOO\"; pwd");
  o.env = std::vector<std::string>{"FOO=bar", "PATH=/usr/bin:/bin"};
  o.dir = "/tmp";
  auto r = process::Run(Context::Background(), o);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->out, "bar\n/tmp\n");
}

TEST(SubprocessTest, StartFailuresAreErrors) {
  EXPECT_FALSE(process::Run(Context::Background(), Options{.argv = {"no-such-program-xyz"}}));
  Options o = Sh("true");
  o.dir = "/no/such/dir";
  EXPECT_FALSE(process::Run(Context::Background(), o));
  EXPECT_FALSE(process::Run(Context::Background(), Options{}));
}

// A sandboxed start goes through fork and exec of its own: the same
// outcome as an ordinary one, and each step that fails in the child comes
// back as the call's error.
TEST(SubprocessTest, SandboxedStartReportsEachFailingStep) {
  auto ruleset = sandbox::Ruleset::Build({sandbox::Mode::kReadOnly, {}, true});
  ASSERT_TRUE(ruleset) << ruleset.error().Message();
  if (!*ruleset) GTEST_SKIP() << "this kernel has no landlock";
  Options o = Sh("echo out; echo err >&2; pwd; exit 3");
  o.dir = "/";
  o.sandbox_fd = (*ruleset)->fd();
  auto r = process::Run(Context::Background(), o);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->out, "out\n/\n");
  EXPECT_EQ(r->err, "err\n");
  EXPECT_EQ(r->exit_code, 3);

  o.sandbox_fd = 0;  // standard input: no ruleset
  auto bad = process::Run(Context::Background(), o);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Message().starts_with("enter sandbox: ")) << bad.error().Message();
  o.sandbox_fd = (*ruleset)->fd();
  o.argv = {"/dev/null"};
  auto noexec = process::Run(Context::Background(), o);
  ASSERT_FALSE(noexec);
  EXPECT_EQ(noexec.error().Message(), "exec: \"/dev/null\": permission denied");
}

// The time limit and cancellation kill the whole group: a grandchild that
// holds the output pipe open cannot keep the call running.
TEST(SubprocessTest, TimeLimitAndCancellationKillTheWholeGroup) {
  struct Case {
    const char* name;
    bool cancel;
  };
  for (Case c : {Case{"timeout", false}, Case{"cancel", true}}) {
    SCOPED_TRACE(c.name);
    std::string pidfile = testing::TempDir() + "/grandchild." + c.name;
    Options o = Sh("sleep 100 & echo $! > " + pidfile + "; sleep 100; echo done");
    auto [ctx, cancel] = WithCancel(Context::Background());
    if (c.cancel) {
      std::thread([cancel = cancel] { std::this_thread::sleep_for(200ms); cancel(); }).detach();
    } else {
      o.timeout = 200ms;
    }
    auto start = Clock::now();
    auto r = process::Run(ctx, o);
    ASSERT_TRUE(r);
    EXPECT_LT(Clock::now() - start, 5s);
    EXPECT_EQ(r->exit_code, -1);
    EXPECT_EQ(r->timed_out, !c.cancel);
    EXPECT_EQ(r->canceled, c.cancel);
    EXPECT_EQ(r->out, "");
    pid_t grandchild = 0;
    std::ifstream(pidfile) >> grandchild;
    ASSERT_GT(grandchild, 0);
    for (int i = 0; i < 100 && ProcessAlive(grandchild); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_FALSE(ProcessAlive(grandchild));
  }
}

TEST(SubprocessTest, BackgroundChildDoesNotHoldTheCallAfterExit) {
  auto start = Clock::now();
  auto r = process::Run(Context::Background(), Sh("sleep 5 & echo hi"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->out, "hi\n");
  EXPECT_EQ(r->exit_code, 0);
  EXPECT_LT(Clock::now() - start, 3s);
}

// What a command leaves running in its group is ended when we exit; a child
// that made a session of its own is out of reach.
TEST(SubprocessTest, LeftoverChildrenEndAtExit) {
  auto pid_of = [](const Output& out) {
    pid_t pid = static_cast<pid_t>(std::atoi(out.out.c_str()));
    EXPECT_GT(pid, 0) << out.out;
    return pid;
  };
  auto wait_gone = [](pid_t pid) {
    for (int i = 0; i < 300 && ProcessAlive(pid); ++i) std::this_thread::sleep_for(10ms);
    return !ProcessAlive(pid);
  };

  auto left = process::Run(Context::Background(), Sh("sleep 60 >/dev/null 2>&1 & echo $!"));
  // The detached child names itself only once it is in its own session.
  std::string pidfile = ::testing::TempDir() + "/detached.pid";
  std::remove(pidfile.c_str());
  auto detached = process::Run(
      Context::Background(),
      Sh("setsid sh -c 'echo $$ > " + pidfile + ".tmp; mv " + pidfile + ".tmp " + pidfile +
         "; exec sleep 60' >/dev/null 2>&1 & while [ ! -s " + pidfile + " ]; do sleep 0.01; done; cat " + pidfile));
  ASSERT_TRUE(left && detached);
  pid_t child = pid_of(*left);
  pid_t loner = pid_of(*detached);
  ASSERT_TRUE(ProcessAlive(child));
  EndLeftoverGroups();
  EXPECT_TRUE(wait_gone(child));
  EXPECT_TRUE(ProcessAlive(loner));
  ::kill(loner, SIGKILL);
}

// The same at a real exit, and a child that ignores SIGTERM is killed all the same.
TEST(SubprocessTest, LeftoverChildrenEndAtARealExit) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  std::string pidfile = ::testing::TempDir() + "/leftover.pid";
  EXPECT_EXIT(
      {
        auto r = process::Run(Context::Background(), Sh("(trap '' TERM; sleep 60) >/dev/null 2>&1 & echo $!"));
        std::ofstream(pidfile) << (r ? r->out : "");
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
  pid_t stubborn = 0;
  std::ifstream(pidfile) >> stubborn;
  ASSERT_GT(stubborn, 0);
  for (int i = 0; i < 300 && ProcessAlive(stubborn); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(ProcessAlive(stubborn));
}

TEST(SubprocessTest, SignalledExitIsMinusOne) {
  auto r = process::Run(Context::Background(), Sh("kill -TERM $$"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->exit_code, -1);
  EXPECT_EQ(r->signal, SIGTERM);
}

TEST(SubprocessTest, LookPath) {
  EXPECT_TRUE(LookPath("sh").has_value());
  EXPECT_FALSE(LookPath("sh", "/nonexistent").has_value());
  EXPECT_FALSE(LookPath("no-such-program-xyz").has_value());
  EXPECT_EQ(LookPath("/bin/sh"), "/bin/sh");
}

TEST(ChildTest, TalksOverPipesAndStopsPolitely) {
  auto c = Child::Start(Options{.argv = {"sh", "-c", "while read l; do echo \"got $l\"; done"}});
  ASSERT_TRUE(c);
  Child& child = **c;
  ASSERT_TRUE(child.Write(Context::Background(), "one\n"));
  char buf[64];
  ssize_t n = ::read(child.stdout_fd(), buf, sizeof buf);
  ASSERT_GT(n, 0);
  EXPECT_EQ(std::string(buf, static_cast<size_t>(n)), "got one\n");
  child.Stop(2s);  // closing stdin ends the loop
  EXPECT_TRUE(child.Exited());
}

TEST(ChildTest, StopEscalatesToKill) {
  auto c = Child::Start(Options{.argv = {"sh", "-c", "trap '' TERM; while true; do sleep 0.05; done"}});
  ASSERT_TRUE(c);
  auto start = Clock::now();
  (*c)->Stop(100ms);
  EXPECT_TRUE((*c)->Exited());
  EXPECT_LT(Clock::now() - start, 3s);
  EXPECT_FALSE((*c)->Write(Context::Background(), "x"));
}

}  // namespace
}  // namespace navri::process
