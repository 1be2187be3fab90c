// The real `navri serve` with servers that never finish their handshake.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include <gtest/gtest.h>

#include "base/http_client.h"
#include "base/json.h"
#include "base/subprocess.h"
#include "support/scripted_http_server.h"
#include "support/temp_dir.h"
#include "test_util.h"

namespace navri::mcp {
namespace {

using namespace std::chrono_literals;

// The built binary, or a PATH lookup of "navri" when NAVRI_BINARY_DIR is unset.
std::string Navri() {
  const char* bin_dir = std::getenv("NAVRI_BINARY_DIR");
  return bin_dir != nullptr ? std::string(bin_dir) + "/navri" : "navri";
}

// Reads until end of file or error; it is called after the child has exited, so the read does not
// block.
std::string ReadAll(int fd) {
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  return out;
}

// Listens while servers that accept and never answer, sleep, print garbage or
// nest too deeply are still connecting; a good server joins beside them.
TEST(ServeStartupTest, ListensFirstAndBoundsEveryHandshake) {
  // Every request is accepted and then left hanging, so this server's handshake never completes.
  testing::ScriptedHttpServer hanging([&](const testing::HttpRequest&, int) { hanging.Hang(); });
  struct Case {
    const char* name;
    const char* mcp_timeout;
    bool wait_for_servers;
  };
  // With a 2s MCP timeout, the test waits for the handshakes to time out. With 60s, SIGTERM
  // arrives while every handshake is still pending.
  for (const Case& c : {Case{"timeouts", "2s", true}, Case{"terminated while connecting", "60s", false}}) {
    SCOPED_TRACE(c.name);
    ::navri::testing::TempDir home, project;
    // Each of the first four fails differently: no HTTP answer, a process that never speaks,
    // non-JSON output, and a message that nests too deeply. "fine" must connect alongside them.
    Json servers = {
        {"hanging", {{"url", hanging.url("/mcp")}}},
        {"sleeper", {{"command", "sleep"}, {"args", {"100"}}}},
        {"garbage", {{"command", "bash"}, {"args", {"-c", "echo not json; exec sleep 100"}}}},
        {"deep", {{"command", test::FaultServer()}, {"args", {"deep"}}}},
        {"fine", {{"command", test::FaultServer()}, {"args", {"ok"}}}},
    };
    project.Write(".navri/mcp.json", DumpJSON(Json{{"mcpServers", servers}}));
    // The port is only known to be free a moment ago, so another process could take it before
    // navri binds it.
    int port = test::FreePort();
    std::vector<std::string> env = process::Environ();
    env.push_back("HOME=" + home.path());
    auto start = Clock::now();
    auto child = process::Child::Start(
        {.argv = {Navri(), "serve", "--http-addr", "127.0.0.1:" + std::to_string(port), "--llm-base-url",
                  "http://127.0.0.1:9/v1", "--mcp-timeout", c.mcp_timeout, "--trust-project"},
         .dir = project.path(),
         .env = env});
    ASSERT_TRUE(child) << child.error().Message();
    http::Client client;
    std::string health = "http://127.0.0.1:" + std::to_string(port) + "/health";
    bool healthy = false;
    // Polls /health up to 1000 times, 10ms apart; each request may wait up to 1s.
    for (int i = 0; i < 1000 && !healthy; ++i) {
      auto r = client.Do(Context::Background(), {.url = health, .timeout = 1s});
      healthy = r && r->status == 200;
      if (!healthy) std::this_thread::sleep_for(10ms);
    }
    ASSERT_TRUE(healthy);
    // While every handshake is still pending: listening does not wait for them.
    if (!c.wait_for_servers) {
      EXPECT_LT(Clock::now() - start, 30s);
    }
    std::string ready = "http://127.0.0.1:" + std::to_string(port) + "/ready";
    auto pending = client.Do(Context::Background(), {.url = ready, .timeout = 5s});
    ASSERT_TRUE(pending);
    // While "hanging" is still connecting, /ready answers 503 and names the pending server.
    EXPECT_EQ(pending->status, 503);
    EXPECT_NE(pending->body.find("hanging"), std::string::npos) << pending->body;
    // 4s outlasts the 2s MCP timeout, so by then every failing handshake has been given up on.
    if (c.wait_for_servers) std::this_thread::sleep_for(4s);
    EXPECT_TRUE(client.Do(Context::Background(), {.url = health, .timeout = 1s}));
    if (c.wait_for_servers) {
      // Failed and timed-out servers are left out: ready without them.
      auto done = client.Do(Context::Background(), {.url = ready, .timeout = 5s});
      ASSERT_TRUE(done);
      EXPECT_EQ(done->status, 200) << done->body;
    }
    auto stop = Clock::now();
    (*child)->Signal(SIGTERM);
    auto status = (*child)->WaitFor(20s);
    ASSERT_TRUE(status.has_value());
    // Shutdown must finish within 5s even when handshakes are still pending.
    EXPECT_LT(Clock::now() - stop, 5s);
    std::string log = ReadAll((*child)->stdout_fd());
    ASSERT_TRUE(WIFEXITED(*status)) << log;
    EXPECT_EQ(WEXITSTATUS(*status), 0) << log;
    if (c.wait_for_servers) {
      // Three failures that share one cause: no answer within the 2s timeout.
      for (const char* name : {"hanging", "sleeper", "garbage"}) {
        EXPECT_NE(log.find(std::string("server=") + name + " error=\"connect: no answer within 2s\""),
                  std::string::npos)
            << name << "\n"
            << log;
      }
      EXPECT_NE(log.find("server=deep error=\"connect: connection lost: protocol error: message nested deeper"),
                std::string::npos)
          << log;
      EXPECT_NE(log.find("mcp server connected"), std::string::npos) << log;
    } else {
      // A shutdown ends pending handshakes quietly: they are no fault of the servers.
      EXPECT_EQ(log.find("no answer within"), std::string::npos) << log;
    }
  }
}

}  // namespace
}  // namespace navri::mcp
