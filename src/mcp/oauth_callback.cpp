#include "mcp/oauth_callback.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <vector>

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

// A connection whose request line has not fully come in yet.
struct Pending {
  int fd = -1;
  std::string got;
  Clock::time_point until;
};

// One browser tab that connects and sends nothing must not hold up the
// others: each connection waits on its own, this long at most.
constexpr auto kReadWait = std::chrono::seconds(5);
constexpr size_t kMaxPending = 32;
constexpr size_t kMaxRequestLine = 16384;

// The connections open at once, all closed when the wait ends.
struct Connections {
  std::vector<Pending> open;
  ~Connections() {
    for (const Pending& c : open) ::close(c.fd);
  }
  void Drop(size_t i) {
    ::close(open[i].fd);
    open.erase(open.begin() + static_cast<std::ptrdiff_t>(i));
  }
};

// The target of a complete request line ("" when the line is not one).
std::string TargetOf(const std::string& got) {
  auto line = got.substr(0, got.find("\r\n"));
  auto parts = text::Split(line, " ");
  return parts.size() >= 2 ? std::string(parts[1]) : "";
}

// What a complete request means: nullopt for a stray one (answered, the wait
// goes on), else the code or the refusal that ends the wait.
std::optional<Result<std::string>> Judge(int fd, const std::string& target, const std::string& state) {
  auto q = Query(target);
  // Stray requests (a favicon, another tab) neither end the wait nor spend the state.
  if (!target.starts_with("/callback") || q["state"] != state) {
    Answer(fd, 400, "Not a sign-in answer for this request.");
    return std::nullopt;
  }
  if (q.contains("error")) {
    Answer(fd, 400, "Sign-in failed. You can close this window.");
    std::string why = q["error"] + (q["error_description"].empty() ? "" : ": " + q["error_description"]);
    return Result<std::string>(Fail(Error("authorization refused: " + why)));
  }
  Answer(fd, 200, "Signed in to navri. You can close this window.");
  if (q["code"].empty()) return Result<std::string>(Fail(Error("the sign-in answer has no code")));
  return Result<std::string>(q["code"]);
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

// Every connection is read as its bytes come, side by side, each with its
// own short wait, so an idle one never delays the browser's answer.
Result<std::string> CallbackListener::Wait(const Context& ctx, const std::string& state, Duration limit) {
  const auto until = Clock::now() + limit;
  Connections conns;
  for (;;) {
    auto now = Clock::now();
    if (now >= until) return Fail(Error("no answer from the browser in time"));
    auto next = until;
    for (size_t i = conns.open.size(); i-- > 0;) {
      if (conns.open[i].until <= now) {
        conns.Drop(i);
      } else {
        next = std::min(next, conns.open[i].until);
      }
    }
    std::vector<pollfd> p = {{fd_, POLLIN, 0}, {ctx.Fd(), POLLIN, 0}};
    for (const Pending& c : conns.open) p.push_back({c.fd, POLLIN, 0});
    auto wait_ms = std::chrono::ceil<std::chrono::milliseconds>(next - now).count();
    int rc = ::poll(p.data(), p.size(), static_cast<int>(std::max<int64_t>(wait_ms, 1)));
    if (rc < 0 && errno == EINTR) continue;
    if (ctx.Done()) return Fail(ctx.Err());
    if (rc <= 0) continue;
    // Served before new ones are accepted: indexes in p follow conns.open.
    for (size_t i = conns.open.size(); i-- > 0;) {
      if ((p[i + 2].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      Pending& c = conns.open[i];
      char buf[4096];
      ssize_t n = ::read(c.fd, buf, sizeof buf);
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      if (n <= 0) {
        conns.Drop(i);
        continue;
      }
      c.got.append(buf, static_cast<size_t>(n));
      if (c.got.find("\r\n") == std::string::npos && c.got.size() < kMaxRequestLine) continue;
      auto verdict = Judge(c.fd, TargetOf(c.got), state);
      conns.Drop(i);
      if (verdict) return std::move(*verdict);
    }
    if ((p[0].revents & POLLIN) != 0) {
      int conn = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (conn < 0) continue;
      if (conns.open.size() >= kMaxPending) conns.Drop(0);  // the oldest gives way
      conns.open.push_back(Pending{.fd = conn, .got = "", .until = std::min(until, Clock::now() + kReadWait)});
    }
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
