#include "mcp/oauth_callback.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <map>

#include "base/file.h"
#include "base/subprocess.h"
#include "base/text.h"
#include "base/url.h"

namespace navri::mcp::oauth {

namespace {

std::map<std::string, std::string> Query(std::string_view target) {
  std::map<std::string, std::string> out;
  auto q = target.find('?');
  if (q == std::string_view::npos) return out;
  for (auto piece : text::Split(target.substr(q + 1), "&")) {
    auto eq = piece.find('=');
    out[url::PercentDecode(piece.substr(0, eq), true)] =
        eq == std::string_view::npos ? "" : url::PercentDecode(piece.substr(eq + 1), true);
  }
  return out;
}

void Answer(int fd, int status, std::string_view text) {
  std::string page = "<!doctype html><meta charset=utf-8><title>navri</title><p>" + std::string(text) + "</p>";
  std::string head = "HTTP/1.1 " + std::to_string(status) + (status == 200 ? " OK" : " Bad Request") +
                     "\r\nContent-Type: text/html; charset=utf-8\r\nConnection: close\r\nContent-Length: " +
                     std::to_string(page.size()) + "\r\n\r\n";
  std::string all = head + page;
  (void)!::write(fd, all.data(), all.size());
}

// The request line of one connection ("" when none came in time).
std::string RequestTarget(int fd) {
  std::string got;
  char buf[4096];
  while (got.find("\r\n") == std::string::npos && got.size() < 16384) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 5000) <= 0) return "";
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return "";
    got.append(buf, static_cast<size_t>(n));
  }
  auto line = got.substr(0, got.find("\r\n"));
  auto parts = text::Split(line, " ");
  return parts.size() >= 2 ? std::string(parts[1]) : "";
}

}  // namespace

Result<std::unique_ptr<CallbackListener>> CallbackListener::Open() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Fail(file::ErrnoError("socket", "", errno));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 8) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    int err = errno;
    ::close(fd);
    return Fail(file::ErrnoError("listen", "127.0.0.1", err));
  }
  return std::unique_ptr<CallbackListener>(new CallbackListener(fd, ntohs(a.sin_port)));
}

CallbackListener::~CallbackListener() { ::close(fd_); }

std::string CallbackListener::RedirectUri() const { return "http://127.0.0.1:" + std::to_string(port_) + "/callback"; }

Result<std::string> CallbackListener::Wait(const Context& ctx, const std::string& state, Duration limit) {
  auto until = Clock::now() + limit;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
    if (left <= 0) return Fail(Error("no answer from the browser in time"));
    pollfd p[2] = {{fd_, POLLIN, 0}, {ctx.Fd(), POLLIN, 0}};
    int rc = ::poll(p, 2, static_cast<int>(left));
    if (rc < 0 && errno == EINTR) continue;
    if (ctx.Done()) return Fail(ctx.Err());
    if (rc <= 0 || (p[0].revents & POLLIN) == 0) continue;
    int conn = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn < 0) continue;
    std::string target = RequestTarget(conn);
    auto q = Query(target);
    // Stray requests (a favicon, another tab) neither end the wait nor spend the state.
    if (!target.starts_with("/callback") || q["state"] != state) {
      Answer(conn, 400, "Not a sign-in answer for this request.");
      ::close(conn);
      continue;
    }
    if (q.contains("error")) {
      Answer(conn, 400, "Sign-in failed. You can close this window.");
      ::close(conn);
      std::string why = q["error"] + (q["error_description"].empty() ? "" : ": " + q["error_description"]);
      return Fail(Error("authorization refused: " + why));
    }
    Answer(conn, 200, "Signed in to navri. You can close this window.");
    ::close(conn);
    if (q["code"].empty()) return Fail(Error("the sign-in answer has no code"));
    return q["code"];
  }
}

void OpenBrowser(const std::string& url) {
  std::fprintf(stderr, "Open this address to sign in:\n  %s\n", url.c_str());
  const char* browser = std::getenv("BROWSER");
  if (browser == nullptr || *browser == '\0') return;
  // In the background, so a browser that keeps running never holds the sign-in.
  auto r = process::Run(Context::Background(),
                        {.argv = {"setsid", "-f", "/bin/sh", "-c", "exec $BROWSER \"$1\" >/dev/null 2>&1", "sh", url},
                         .timeout = std::chrono::seconds(10)});
  (void)r;
}

}  // namespace navri::mcp::oauth
