#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/subprocess.h"
#include "log/log.h"
#include "support/fake_tool.h"
#include "support/log_capture.h"
#include "tool/tool.h"

namespace navri::mcp::test {

// A test's log; each line reads "message attr=value ...".
struct CapturedLog {
  testing::LogCapture capture;
  log::Logger logger = capture.Logger();

  std::vector<std::string> Lines(std::string_view message) const { return capture.Texts(message); }
  size_t Count(std::string_view message) const { return capture.Count(message); }
};

// A tool standing in for a built-in one.
inline std::shared_ptr<tool::Tool> PlainTool(const std::string& name) {
  return std::make_shared<testing::FakeTool>(name, testing::FakeTool::Traits{.description = "built in"},
                                             [](const Context&, std::string_view) { return tool::Ok("built in"); });
}

inline std::string SourceDir() {
  if (const char* d = std::getenv("NAVRI_SOURCE_DIR"); d != nullptr && *d != '\0') return d;
  return std::filesystem::path(__FILE__).parent_path().parent_path().parent_path().string();
}

inline std::string FaultServer() { return SourceDir() + "/tests/mcp/fault_server.sh"; }

// The real MCP server from npm, or "" when it or node is missing.
inline std::string EverythingServer() {
  std::string dir;
  if (const char* d = std::getenv("NAVRI_PEERS_DIR"); d != nullptr && *d != '\0') {
    dir = d;
  } else if (const char* home = std::getenv("HOME")) {
    dir = std::string(home) + "/.cache/navri-peers";
  }
  std::string bin = dir + "/node_modules/.bin/mcp-server-everything";
  if (!process::LookPath("node") || !process::LookPath(bin)) return "";
  return bin;
}

// A long-running helper program (the reference server over HTTP): its output
// is read to the end so that its logging never blocks it.
class PeerProcess {
 public:
  ~PeerProcess() { Stop(); }

  // Starts argv with extra environment entries and waits until its output shows marker.
  std::string Start(std::vector<std::string> argv, std::vector<std::string> env, std::string marker,
                    Duration limit = std::chrono::seconds(60)) {
    process::Options o;
    o.argv = std::move(argv);
    o.env = process::Environ();
    o.env->insert(o.env->end(), env.begin(), env.end());
    auto child = process::Child::Start(o);
    if (!child) return child.error().Message();
    child_ = std::move(*child);
    std::promise<bool> ready;
    auto ready_future = ready.get_future();
    drain_ = std::thread(
        [fds = std::array<int, 2>{child_->stderr_fd(), child_->stdout_fd()}, marker, p = std::move(ready)]() mutable {
          std::string seen;
          bool told = false;
          char buf[4096];
          pollfd pfds[2] = {{fds[0], POLLIN, 0}, {fds[1], POLLIN, 0}};
          while (pfds[0].fd >= 0 || pfds[1].fd >= 0) {
            if (::poll(pfds, 2, -1) < 0) continue;
            for (auto& f : pfds) {
              if (f.fd < 0 || f.revents == 0) continue;
              ssize_t n = ::read(f.fd, buf, sizeof buf);
              if (n <= 0) {
                f.fd = -1;
                continue;
              }
              if (told) continue;
              seen.append(buf, static_cast<size_t>(n));
              if (seen.find(marker) != std::string::npos) {
                p.set_value(true);
                told = true;
              }
            }
          }
          if (!told) p.set_value(false);
        });
    if (ready_future.wait_for(limit) != std::future_status::ready || !ready_future.get()) {
      return "the program did not become ready";
    }
    return "";
  }

  void Stop() {
    if (!child_) return;
    child_->Signal(SIGTERM);  // servers of this kind do not end when their input closes
    child_->Stop(std::chrono::seconds(2));
    if (drain_.joinable()) drain_.join();
    child_.reset();
  }

 private:
  std::unique_ptr<process::Child> child_;
  std::thread drain_;
};

// A port that was free a moment ago.
inline int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

}  // namespace navri::mcp::test
