#include "mcp/stdio_transport.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/http_client.h"
#include "base/text.h"

namespace navri::mcp {

namespace {

using namespace std::chrono_literals;

// The longest message line accepted from a server (tool results may carry images).
constexpr size_t kMaxMessageBytes = 64 << 20;
// Longer standard-error lines are logged in pieces of this size.
constexpr size_t kMaxLogLine = 4096;

std::string ExitText(int status) {
  if (WIFEXITED(status)) return "server exited with status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return "server killed by signal " + std::to_string(WTERMSIG(status));
  return "server exited";
}

// Waits until fd is readable or ctx ends; false when ctx ended first.
bool WaitReadable(int fd, const Context& ctx) {
  for (;;) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {ctx.Fd(), POLLIN, 0}};
    int rc = ::poll(fds, 2, -1);
    if (rc < 0 && errno == EINTR) continue;
    if (fds[1].revents != 0 || ctx.Done()) return false;
    return true;
  }
}

}  // namespace

StdioTransport::StdioTransport(StdioOptions opts) : opts_(std::move(opts)) {
  std::tie(writers_, end_writers_) = WithCancel(Context::Background());
  std::tie(life_, end_life_) = WithCancel(Context::Background());
  write_token_.TrySend(true);
}

StdioTransport::~StdioTransport() { (void)Close(); }

Result<void> StdioTransport::Start(const Context& ctx, TransportHandlers handlers) {
  if (ctx.Done()) return Fail(ctx.Err());
  if (closed_) return Fail(Error("connection closed"));
  handlers_ = std::move(handlers);
  process::Options po;
  po.argv.push_back(opts_.command);
  po.argv.insert(po.argv.end(), opts_.args.begin(), opts_.args.end());
  po.env = opts_.env;
  auto child = process::Child::Start(po);
  if (!child) return Fail(child.error());
  child_ = std::move(*child);
  // Writes poll for room and must never block past their Context.
  ::fcntl(child_->stdin_fd(), F_SETFL, ::fcntl(child_->stdin_fd(), F_GETFL) | O_NONBLOCK);
  reader_ = std::thread([this] { ReadOutput(); });
  stderr_reader_ = std::thread([this] { DrainStderr(); });
  return {};
}

Result<void> StdioTransport::Send(const Context& ctx, const std::string& message, std::optional<int64_t>) {
  if (closed_ || !child_) return Fail(Error("connection closed"));
  if (message.find('\n') != std::string::npos) return Fail(Error("message contains a line break"));
  LinkedContext linked(ctx, writers_);
  const Context& wctx = linked.ctx();
  if (!write_token_.Receive(wctx)) return Fail(closed_ ? Error("connection closed") : ctx.Err());
  std::string line = message + "\n";
  std::string_view rest = line;
  Error failure;
  int fd = child_->stdin_fd();
  while (!rest.empty()) {
    pollfd fds[2] = {{fd, POLLOUT, 0}, {wctx.Fd(), POLLIN, 0}};
    int rc = ::poll(fds, 2, -1);
    if (rc < 0 && errno == EINTR) continue;
    if (fds[1].revents != 0 || wctx.Done()) {
      failure = closed_ ? Error("connection closed") : ctx.Err();
      break;
    }
    if (rc < 0 || (fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) {
      failure = Error("write to server: broken pipe");
      break;
    }
    ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      failure = Error(std::string("write to server: ") + std::strerror(errno));
      break;
    }
    rest.remove_prefix(static_cast<size_t>(n));
  }
  bool partial = failure && rest.size() < line.size();
  write_token_.TrySend(true);
  if (!failure) return {};
  // Half a line on the pipe would spoil every message after it.
  if (partial) Lost(failure.Wrap("connection broken"));
  return Fail(failure);
}

void StdioTransport::ReadOutput() {
  http::LineSplitter lines(kMaxMessageBytes);
  bool warned = false;
  auto deliver = [&](std::string_view line) {
    if (text::TrimSpace(line).empty()) return true;
    // Such a line names no call, so it cannot fail one: it is reported and skipped.
    // A server that keeps printing them gets one warning; the rest go to the debug log.
    if (auto r = handlers_.on_message(line); !r) {
      opts_.logger.Log(warned ? log::kDebug : log::kWarn, "mcp malformed message",
                       {{"error", r.error()}, {"line", text::CutBytes(line, 200)}});
      warned = true;
    }
    return true;
  };
  int fd = child_->stdout_fd();
  char buf[65536];
  for (;;) {
    if (!WaitReadable(fd, life_)) return;
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      Lost(Error(std::string("read server output: ") + std::strerror(errno)));
      return;
    }
    if (n == 0) {
      (void)lines.Finish(deliver);
      int status = 0;
      bool exited = false;
      {
        std::lock_guard lock(child_mu_);
        if (auto st = child_->WaitFor(200ms)) {
          status = *st;
          exited = true;
        }
      }
      Lost(Error(exited ? ExitText(status) : "server closed its output"));
      return;
    }
    if (auto fed = lines.Feed(std::string_view(buf, static_cast<size_t>(n)), deliver); !fed) {
      Lost(Error("read server output: message longer than " + std::to_string(kMaxMessageBytes) + " bytes"));
      return;
    }
  }
}

void StdioTransport::DrainStderr() {
  int fd = child_->stderr_fd();
  std::string pending;
  auto flush = [&](std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!line.empty()) opts_.logger.Debug("mcp server stderr", {{"line", std::string(line)}});
  };
  char buf[65536];
  for (;;) {
    if (!WaitReadable(fd, life_)) break;
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) break;
    if (!opts_.logger.Enabled(log::kDebug)) continue;  // read and dropped: only the pipe must keep moving
    pending.append(buf, static_cast<size_t>(n));
    size_t start = 0;
    for (size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1) {
      std::string_view line(pending.data() + start, nl - start);
      while (line.size() > kMaxLogLine) {
        flush(line.substr(0, kMaxLogLine));
        line.remove_prefix(kMaxLogLine);
      }
      flush(line);
    }
    pending.erase(0, start);
    while (pending.size() > kMaxLogLine) {
      flush(std::string_view(pending).substr(0, kMaxLogLine));
      pending.erase(0, kMaxLogLine);
    }
  }
  flush(pending);
}

void StdioTransport::Lost(const Error& err) {
  std::call_once(lost_once_, [&] {
    if (handlers_.on_close) handlers_.on_close(err);
  });
}

void StdioTransport::Abandon() { opts_.stop_grace = std::min<Duration>(opts_.stop_grace, 100ms); }

Result<void> StdioTransport::Close() {
  if (closed_.exchange(true)) return {};
  end_writers_();
  if (child_) {
    // Wait for a writer that is still on its way out, then close the input:
    // a well-behaved server ends when its input ends.
    (void)write_token_.Receive(Context::Background());
    std::lock_guard lock(child_mu_);
    child_->Stop(opts_.stop_grace);
  }
  end_life_();
  if (reader_.joinable()) reader_.join();
  if (stderr_reader_.joinable()) stderr_reader_.join();
  // Calls still waiting learn that the connection is gone.
  Lost(Error("connection closed"));
  return {};
}

}  // namespace navri::mcp
