/*
 * Implements a small HTTP/1.1 client for plain http URLs on non-blocking sockets, together with
 * URL helpers. Perform builds the request head, connects through Literal or Resolve and
 * ConnectOne, and sends through Conn. It then reads the response head with ReadHead and picks a
 * body reader: ReadChunked, ReadFixed or ReadToClose. Conn owns the socket and a read buffer whose
 * unread part ReadLine and the body readers consume in place. Each blocking wait goes through
 * WaitFor, which polls the socket together with the context's fd. Head lines and body bytes reach
 * the Exchange's on_header and on_data callbacks as they arrive.
 */
#include "base/plain_http.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

#include "base/text.h"

namespace navri::http::plain {

namespace {

using namespace std::chrono_literals;

// libcurl's default limit for establishing a connection, kept so that a
// request without a time limit of its own gives up at the same point.
constexpr Duration kConnectLimit = 300s;
// Longest chunk-size line accepted, extensions included; a longer one gives the chunked-encoding
// error.
constexpr size_t kMaxChunkLine = 4096;
// Bytes requested per recv; Fill grows the buffer by this much before each read.
constexpr size_t kReadSize = 64 * 1024;

bool IsHostChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_'; }

// Printable ASCII other than space, backslash, double quote, < and >; ParseURL rejects a URL
// holding any other byte.
bool IsURLChar(char c) { return c > 0x20 && c < 0x7f && c != '\\' && c != '"' && c != '<' && c != '>'; }

// "[v6]" or a name or IPv4 literal, and an optional port; false when malformed.
bool SplitAuthority(std::string_view auth, std::string& host, uint16_t& port) {
  // A bracketed host must parse as IPv6 with inet_pton. A name may hold only letters, digits, '-',
  // '.' and '_'. port is left untouched when none is written. Example: "Example.com:8080" gives
  // host "example.com" and port 8080, while "host:" and "host:0" fail.
  std::string_view port_text;
  if (auth.starts_with('[')) {
    size_t close = auth.find(']');
    if (close == std::string_view::npos) return false;
    host = std::string(auth.substr(1, close - 1));
    in6_addr a{};
    if (::inet_pton(AF_INET6, host.c_str(), &a) != 1) return false;
    auth.remove_prefix(close + 1);
    if (!auth.empty() && !auth.starts_with(':')) return false;
    if (!auth.empty()) port_text = auth.substr(1);
  } else {
    size_t colon = auth.find(':');
    host = std::string(auth.substr(0, colon));
    if (host.empty() || !std::all_of(host.begin(), host.end(), IsHostChar)) return false;
    if (colon != std::string_view::npos) port_text = auth.substr(colon + 1);
    if (colon != std::string_view::npos && port_text.empty()) return false;
  }
  if (!port_text.empty()) {
    unsigned p = 0;
    auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), p);
    // from_chars into unsigned rejects signs and trailing bytes; 0 and values above 65535 are
    // refused.
    if (ec != std::errc() || end != port_text.data() + port_text.size() || p == 0 || p > 65535) return false;
    port = static_cast<uint16_t>(p);
  }
  host = text::ToLower(host);
  return true;
}

// The position after "scheme://", or npos.
size_t AfterScheme(std::string_view url) {
  size_t sep = url.find("://");
  if (sep == std::string_view::npos || sep == 0) return std::string_view::npos;
  for (char c : url.substr(0, sep)) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return std::string_view::npos;
  }
  return sep + 3;
}

}  // namespace

std::optional<Target> ParseURL(std::string_view url) {
  if (url.size() < 8 || !text::EqualFold(url.substr(0, 7), "http://")) return std::nullopt;
  if (!std::all_of(url.begin(), url.end(), IsURLChar)) return std::nullopt;
  url.remove_prefix(7);
  url = url.substr(0, url.find('#'));
  size_t end = url.find_first_of("/?");
  std::string_view auth = url.substr(0, end);
  if (auth.find('@') != std::string_view::npos) return std::nullopt;
  Target t;
  if (!SplitAuthority(auth, t.host, t.port)) return std::nullopt;
  bool v6 = t.host.find(':') != std::string::npos;
  t.authority = v6 ? "[" + t.host + "]" : t.host;
  if (t.port != 80) t.authority += ":" + std::to_string(t.port);
  t.path = end == std::string_view::npos ? "/" : std::string(url.substr(end));
  if (t.path.starts_with('?')) t.path.insert(0, "/");
  return t;
}

std::string HostOf(std::string_view url) {
  size_t start = AfterScheme(url);
  if (start == std::string_view::npos) return "";
  std::string_view auth = url.substr(start);
  auth = auth.substr(0, auth.find_first_of("/?#"));
  if (size_t at = auth.rfind('@'); at != std::string_view::npos) auth.remove_prefix(at + 1);
  std::string_view host = auth;
  if (host.starts_with('[')) {
    size_t close = host.find(']');
    host = close == std::string_view::npos ? std::string_view() : host.substr(1, close - 1);
  } else {
    host = host.substr(0, host.find(':'));
  }
  return text::ToLower(host);
}

std::string OriginOf(std::string_view url) {
  size_t start = AfterScheme(url);
  if (start == std::string_view::npos) return "";
  std::string scheme = text::ToLower(url.substr(0, url.find(':')));
  std::string_view auth = url.substr(start);
  auth = auth.substr(0, auth.find_first_of("/?#"));
  if (size_t at = auth.rfind('@'); at != std::string_view::npos) auth.remove_prefix(at + 1);
  // For a bracketed host the port colon is searched from the closing bracket on; an unclosed
  // bracket means no port.
  size_t host_end = auth.starts_with('[') ? auth.find(']') : 0;
  size_t colon = host_end == std::string_view::npos ? std::string_view::npos : auth.find(':', host_end);
  std::string port = colon == std::string_view::npos ? "" : std::string(auth.substr(colon + 1));
  if (port.empty()) port = scheme == "https" ? "443" : scheme == "http" ? "80" : "";
  return scheme + "://" + HostOf(url) + ":" + port;
}

namespace {

// RFC 3986's remove_dot_segments on an absolute path.
std::string RemoveDots(std::string_view path) {
  // trailing records whether the last segment was "." or "..", in which case the result ends in
  // '/'. Example: "/a/b/../c/." keeps a and c and gives "/a/c/"; ".." at the root is dropped.
  std::vector<std::string_view> out;
  bool trailing = false;
  for (std::string_view seg : text::Split(path.substr(1), "/")) {
    trailing = seg == "." || seg == "..";
    if (seg == "..") {
      if (!out.empty()) out.pop_back();
    } else if (seg != ".") {
      out.push_back(seg);
    }
  }
  std::string s;
  for (auto seg : out) s += "/" + std::string(seg);
  if (trailing || s.empty()) s += "/";
  return s;
}

}  // namespace

std::string ResolveReference(std::string_view base, std::string_view ref) {
  ref = ref.substr(0, ref.find('#'));
  size_t start = AfterScheme(base);
  if (start == std::string_view::npos || AfterScheme(ref) != std::string_view::npos) return std::string(ref);
  std::string_view scheme = base.substr(0, start - 3);
  if (ref.starts_with("//")) return std::string(scheme) + ":" + std::string(ref);
  size_t path_at = base.find_first_of("/?#", start);
  std::string_view origin = base.substr(0, path_at);
  std::string_view base_path = path_at == std::string_view::npos ? "/" : base.substr(path_at);
  base_path = base_path.substr(0, base_path.find_first_of("?#"));
  if (base_path.empty()) base_path = "/";
  if (ref.empty()) return std::string(origin) + std::string(base.substr(std::min(path_at, base.size())));
  if (ref.starts_with('?')) return std::string(origin) + std::string(base_path) + std::string(ref);
  std::string_view query;
  if (size_t q = ref.find('?'); q != std::string_view::npos) {
    query = ref.substr(q);
    ref = ref.substr(0, q);
  }
  // A relative path replaces the last segment of the base path, so base "/a/b" with "c" gives
  // "/a/c".
  std::string path = ref.starts_with('/') ? std::string(ref)
                                           : std::string(base_path.substr(0, base_path.rfind('/') + 1)) + std::string(ref);
  return std::string(origin) + RemoveDots(path) + std::string(query);
}

Result<std::optional<std::vector<sockaddr_storage>>> Resolve(const Context& ctx, const std::string& host) {
  // getaddrinfo blocks without regard to the context, so it runs on a detached thread while the
  // caller wakes every 20 ms to check the context. The shared_ptr keeps Lookup alive for the
  // thread after a cancelled caller returns. A failed lookup gives an empty optional; an error
  // comes only from the context.
  struct Lookup {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    std::optional<std::vector<sockaddr_storage>> addrs;
  };
  auto lookup = std::make_shared<Lookup>();
  std::thread([lookup, host] {
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    std::optional<std::vector<sockaddr_storage>> found;
    if (::getaddrinfo(host.c_str(), nullptr, &hints, &res) == 0) {
      found.emplace();
      for (addrinfo* a = res; a != nullptr; a = a->ai_next) {
        sockaddr_storage ss{};
        // At most sizeof(sockaddr_storage) bytes are copied; the port is still zero here and
        // ConnectOne sets it.
        std::memcpy(&ss, a->ai_addr, std::min<size_t>(a->ai_addrlen, sizeof ss));
        found->push_back(ss);
      }
      ::freeaddrinfo(res);
    }
    std::lock_guard lock(lookup->mu);
    lookup->addrs = std::move(found);
    lookup->done = true;
    lookup->cv.notify_all();
  }).detach();
  std::unique_lock lock(lookup->mu);
  while (!lookup->done) {
    if (ctx.Done()) return Fail(ctx.Err());
    lookup->cv.wait_for(lock, 20ms);
  }
  return std::move(lookup->addrs);
}

namespace {

// Waits for events on fd, or the context, or until (when set) limit.
// true when fd is ready, false when limit passed first.
Result<bool> WaitFor(const Context& ctx, int fd, short events, std::optional<Clock::time_point> limit = std::nullopt) {
  for (;;) {
    if (ctx.Done()) return Fail(ctx.Err());
    auto until = limit;
    // The earlier of limit and the context deadline bounds the wait. poll sleeps at most one
    // second per round, so ctx.Done() is checked again regularly.
    if (auto d = ctx.Deadline(); d && (!until || *d < *until)) until = d;
    int wait_ms = 1000;
    if (until) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*until - Clock::now()).count();
      // Only when limit itself is the bound that passed does WaitFor return false; a passed
      // context deadline is an error instead.
      if (left <= 0 && limit && *until == *limit) return false;
      // The context's timer may fire late (or, under a task limit, not at all).
      if (left <= 0) return Fail(ErrDeadlineExceeded());
      wait_ms = static_cast<int>(std::clamp<int64_t>(left, 0, 1000));
    }
    // ctx.Fd() becoming readable ends the poll early, so the next round checks the context again.
    pollfd fds[2] = {{.fd = fd, .events = events, .revents = 0}, {.fd = ctx.Fd(), .events = POLLIN, .revents = 0}};
    int n = ::poll(fds, 2, wait_ms);
    if (n < 0 && errno != EINTR) return Fail(Error(std::string("poll: ") + std::strerror(errno)));
    // Any revents, POLLERR and POLLHUP included, counts as ready; the caller's next send, recv or
    // SO_ERROR read reports the failure.
    if (n > 0 && fds[0].revents != 0) return true;
  }
}

std::vector<sockaddr_storage> Literal(const std::string& host, bool& is_literal) {
  // An IPv4 or IPv6 literal is returned as the single address with is_literal true, so numeric
  // hosts skip DNS; otherwise the list is empty and is_literal false.
  sockaddr_storage ss{};
  auto* v4 = reinterpret_cast<sockaddr_in*>(&ss);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&ss);
  is_literal = true;
  if (::inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    return {ss};
  }
  if (::inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    return {ss};
  }
  is_literal = false;
  return {};
}

// A connected socket, or -1 with errno set.
int ConnectOne(const Context& ctx, sockaddr_storage& ss, uint16_t port, Clock::time_point limit, Error& wait_err) {
  // The port goes into ss in network order. A connect still in progress waits for writability
  // until limit, then reads SO_ERROR; a passed limit leaves so_error at ETIMEDOUT. A failed wait
  // is copied into wait_err. errno is kept across close so the caller sees the connect error.
  socklen_t len;
  if (ss.ss_family == AF_INET) {
    reinterpret_cast<sockaddr_in*>(&ss)->sin_port = htons(port);
    len = sizeof(sockaddr_in);
  } else {
    reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port = htons(port);
    len = sizeof(sockaddr_in6);
  }
  int fd = ::socket(ss.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&ss), len);
  if (rc != 0 && errno == EINPROGRESS) {
    auto ready = WaitFor(ctx, fd, POLLOUT, limit);
    int so_error = ETIMEDOUT;
    socklen_t so_len = sizeof so_error;
    if (!ready) wait_err = ready.error();
    if (ready && *ready) ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &so_error, &so_len);
    rc = so_error == 0 ? 0 : -1;
    errno = so_error;
  }
  if (rc != 0) {
    int saved = errno;
    ::close(fd);
    errno = saved;
    return -1;
  }
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

Result<int> Connect(const Context& ctx, const Exchange& x) {
  // Addresses are tried in order under one shared limit that starts at the first attempt.
  // address_policy may veto an address. If none connects, the last veto is returned ahead of the
  // unreachable error, whose text tells whether the limit was reached.
  const Target& t = *x.target;
  bool literal = false;
  auto addrs = Literal(t.host, literal);
  if (!literal) {
    auto found = Resolve(ctx, t.host);
    if (!found) return Fail(found.error());
    if (!*found || (*found)->empty()) return Fail(ErrUnreachable().WrapAs("could not resolve host: " + t.host));
    addrs = std::move(**found);
  }
  auto start = Clock::now();
  Error refused;
  for (auto& ss : addrs) {
    if (x.address_policy && *x.address_policy) {
      if (auto ok = (*x.address_policy)(reinterpret_cast<const sockaddr*>(&ss)); !ok) {
        refused = ok.error();
        continue;
      }
    }
    Error wait_err;
    int fd = ConnectOne(ctx, ss, t.port, start + kConnectLimit, wait_err);
    if (fd >= 0) return fd;
    // A cancelled or expired context ends the whole connect, not just this address.
    if (wait_err) return Fail(wait_err);
  }
  if (refused) return Fail(refused);
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
  std::string why = Clock::now() - start >= kConnectLimit ? "Timeout was reached" : "Couldn't connect to server";
  std::string msg = Errorf("failed to connect to {} port {} after {} ms: {}", t.host, t.port, ms, why).Message();
  return Fail(ErrUnreachable().WrapAs(std::move(msg)));
}

// A connection's socket and what has been read from it but not yet used.
class Conn {
 public:
  // Owns fd and closes it on destruction, and copying is deleted so it is closed once. ctx is held
  // by reference and must outlive the Conn.
  Conn(const Context& ctx, int fd) : ctx_(ctx), fd_(fd) {}
  ~Conn() { ::close(fd_); }
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  Result<void> Send(std::string_view data) {
    while (!data.empty()) {
      // MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE, so it shows up as an errno failure
      // instead.
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n > 0) {
        data.remove_prefix(static_cast<size_t>(n));
      } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        if (auto ok = WaitFor(ctx_, fd_, POLLOUT); !ok) return Fail(ok.error());
      } else if (n < 0 && errno != EINTR) {
        return Fail(Error(std::string("send failure: ") + std::strerror(errno)));
      }
    }
    return {};
  }

  // Reads more into the buffer; false at the end of the stream.
  Result<bool> Fill() {
    // The consumed prefix is dropped once it is at least half the buffer, so compaction moves no
    // more bytes than it frees.
    if (pos_ > 0 && pos_ >= buf_.size() / 2) {
      buf_.erase(0, pos_);
      pos_ = 0;
    }
    size_t old = buf_.size();
    // The buffer grows by kReadSize and is cut back to what recv returned. On failure the old size
    // is restored, so Unread never shows unwritten bytes.
    buf_.resize(old + kReadSize);
    for (;;) {
      ssize_t n = ::recv(fd_, buf_.data() + old, kReadSize, 0);
      if (n >= 0) {
        buf_.resize(old + static_cast<size_t>(n));
        // recv returning 0 is the peer's orderly close.
        return n > 0;
      }
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        if (auto ok = WaitFor(ctx_, fd_, POLLIN); !ok) {
          buf_.resize(old);
          return Fail(ok.error());
        }
      } else if (errno != EINTR) {
        buf_.resize(old);
        return Fail(Error(std::string("recv failure: ") + std::strerror(errno)));
      }
    }
  }

  std::string_view Unread() const { return std::string_view(buf_).substr(pos_); }
  // Only pos_ advances; the bytes leave buf_ at the next compacting Fill.
  void Consume(size_t n) { pos_ += n; }

 private:
  const Context& ctx_;
  int fd_;
  std::string buf_;
  size_t pos_ = 0;
};

enum class LineEnd { kLine, kEof, kTooLong };

// The next line without its "\r\n" or "\n", at most max bytes long.
Result<LineEnd> ReadLine(Conn& c, size_t max, std::string& line) {
  for (;;) {
    std::string_view data = c.Unread();
    size_t nl = data.find('\n');
    if (nl != std::string_view::npos) {
      // max counts bytes before the '\n', a '\r' included. A line that is too long is reported
      // without being consumed.
      if (nl > max) return LineEnd::kTooLong;
      line.assign(data.substr(0, nl));
      if (line.ends_with('\r')) line.pop_back();
      c.Consume(nl + 1);
      return LineEnd::kLine;
    }
    // Without a newline, more than max buffered bytes already means too long, which bounds
    // buffering for one line.
    if (data.size() > max) return LineEnd::kTooLong;
    auto more = c.Fill();
    if (!more) return Fail(more.error());
    if (!*more) return LineEnd::kEof;
  }
}

// length is set only by Content-Length; Perform prefers chunked when both are present.
struct Head {
  int status = 0;
  bool chunked = false;
  std::optional<uint64_t> length;
};

// Accepts "HTTP/1.1 " or "HTTP/1.0 ", then exactly three digits, then a space or the end. Example:
// "HTTP/1.1 200 OK" gives 200, while "HTTP/1.1 20" and "HTTP/1.1 2000" are malformed.
Result<int> ParseStatusLine(std::string_view line) {
  auto bad = [&] { return Fail(Error("malformed status line " + text::Quote(text::CutBytes(line, 80)))); };
  if (!line.starts_with("HTTP/")) return Fail(Error("received HTTP/0.9 when not allowed"));
  if (!line.starts_with("HTTP/1.1 ") && !line.starts_with("HTTP/1.0 ")) {
    return Fail(Error("unsupported HTTP version in response " + text::Quote(text::CutBytes(line, 80))));
  }
  std::string_view code = line.substr(9, 3);
  if (code.size() != 3 || !std::all_of(code.begin(), code.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return bad();
  }
  if (line.size() > 12 && line[12] != ' ') return bad();
  return (code[0] - '0') * 100 + (code[1] - '0') * 10 + (code[2] - '0');
}

Result<void> NoteFraming(std::string_view line, Head& h) {
  // Lines without a colon are ignored. Transfer-Encoding is chunked only when its value ends in
  // "chunked", so "gzip, chunked" counts and a later header can clear the flag. Repeated
  // Content-Length values must agree: 5 and 5 pass, 5 and 6 fail.
  size_t colon = line.find(':');
  if (colon == std::string_view::npos) return {};
  std::string name = text::ToLower(text::TrimSpace(line.substr(0, colon)));
  std::string_view value = text::TrimSpace(line.substr(colon + 1));
  if (name == "transfer-encoding") {
    h.chunked = text::ToLower(value).ends_with("chunked");
  } else if (name == "content-length") {
    uint64_t n = 0;
    auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
    if (value.empty() || ec != std::errc() || end != value.data() + value.size() || (h.length && *h.length != n)) {
      return Fail(Error("invalid Content-Length value " + text::Quote(text::CutBytes(value, 40))));
    }
    h.length = n;
  }
  return {};
}

// One response head: interim 1xx heads are passed on and skipped.
Result<Head> ReadHead(Conn& c, const Exchange& x) {
  Head h;
  size_t used = 0;
  std::string line;
  for (bool first = true;;) {
    // Five buffered bytes are enough to tell whether the reply starts with "HTTP/"; with fewer,
    // the status line check decides.
    if (first && c.Unread().size() >= 5 && !c.Unread().starts_with("HTTP/")) {
      return Fail(Error("received HTTP/0.9 when not allowed"));
    }
    // used totals every head line, interim heads included, so one kMaxHead budget covers the whole
    // head.
    auto end = ReadLine(c, kMaxHead - used, line);
    if (!end) return Fail(end.error());
    if (*end == LineEnd::kTooLong) return Fail(Errorf("too large response headers: more than {} bytes", kMaxHead));
    if (*end == LineEnd::kEof) {
      if (first && used == 0) return Fail(Error("empty reply from server"));
      return Fail(Error("connection closed in the middle of the response head"));
    }
    used += line.size() + 1;
    if (first) {
      auto status = ParseStatusLine(line);
      if (!status) return Fail(status.error());
      h = Head{.status = *status};
      first = false;
    } else if (!line.empty()) {
      if (auto ok = NoteFraming(line, h); !ok) return Fail(ok.error());
    }
    // on_header sees every line, status lines and the closing blank line included.
    if (x.on_header) x.on_header(line);
    if (line.empty()) {
      // 101 ends the head like a final status; any other 1xx goes back to read a new status line.
      if (h.status >= 200 || h.status == 101) return h;
      first = true;  // an interim answer: the real head follows
    }
  }
}

// What reading the body came to: the end, or the caller stopped it.
enum class BodyEnd { kDone, kStopped };

Error ChunkError() { return Error("illegal or missing hexadecimal sequence in chunked-encoding"); }
Error ChunkClosed() { return Error("transfer closed with outstanding read data remaining"); }

// length bytes of body, the whole of it or (in_chunk) one chunk's.
Result<BodyEnd> ReadFixed(Conn& c, const Exchange& x, uint64_t length, bool in_chunk = false) {
  while (length > 0) {
    if (c.Unread().empty()) {
      auto more = c.Fill();
      if (!more) return Fail(more.error());
      if (!*more) return Fail(in_chunk ? ChunkClosed() : Errorf("transfer closed with {} bytes remaining to read", length));
    }
    std::string_view data = c.Unread().substr(0, std::min<uint64_t>(length, c.Unread().size()));
    c.Consume(data.size());
    length -= data.size();
    // Returning false from on_data stops the read after this piece.
    if (!x.on_data(data)) return BodyEnd::kStopped;
  }
  return BodyEnd::kDone;
}

Result<BodyEnd> ReadToClose(Conn& c, const Exchange& x) {
  // Used when the response has neither chunking nor a length, so the body ends when the peer
  // closes.
  for (;;) {
    if (!c.Unread().empty()) {
      std::string_view data = c.Unread();
      c.Consume(data.size());
      if (!x.on_data(data)) return BodyEnd::kStopped;
    }
    auto more = c.Fill();
    if (!more) return Fail(more.error());
    if (!*more) return BodyEnd::kDone;
  }
}

// The size of the next chunk from its line ("1a;ext=x").
Result<uint64_t> ChunkSize(Conn& c) {
  std::string line;
  auto end = ReadLine(c, kMaxChunkLine, line);
  if (!end) return Fail(end.error());
  if (*end == LineEnd::kEof) return Fail(ChunkClosed());
  if (*end == LineEnd::kTooLong) return Fail(ChunkError());
  std::string_view hex = line;
  // Extensions after ';' and trailing blanks are cut. More than 16 hex digits cannot fit in 64
  // bits and is rejected.
  hex = hex.substr(0, hex.find_first_of("; \t"));
  uint64_t size = 0;
  auto [p, ec] = std::from_chars(hex.data(), hex.data() + hex.size(), size, 16);
  if (hex.empty() || hex.size() > 16 || ec != std::errc() || p != hex.data() + hex.size()) return Fail(ChunkError());
  return size;
}

Result<BodyEnd> ReadChunked(Conn& c, const Exchange& x) {
  std::string line;
  for (;;) {
    auto size = ChunkSize(c);
    if (!size) return Fail(size.error());
    if (*size == 0) break;
    auto got = ReadFixed(c, x, *size, true);
    if (!got) return Fail(got.error());
    if (*got == BodyEnd::kStopped) return BodyEnd::kStopped;
    // Only an empty line may follow a chunk's data; max 2 leaves room for "\r" before the '\n'.
    auto end = ReadLine(c, 2, line);
    if (!end) return Fail(end.error());
    if (*end == LineEnd::kEof) return Fail(ChunkClosed());
    if (*end == LineEnd::kTooLong || !line.empty()) return Fail(ChunkError());
  }
  // Trailers, up to the empty line; a server that closes instead has sent all the data.
  for (size_t used = 0;;) {
    // Trailer lines are counted against kMaxHead but neither kept nor passed to on_header.
    auto end = ReadLine(c, kMaxHead - used, line);
    if (!end) return Fail(end.error());
    if (*end == LineEnd::kTooLong) return Fail(Errorf("too large response headers: more than {} bytes", kMaxHead));
    if (*end == LineEnd::kEof || line.empty()) return BodyEnd::kDone;
    used += line.size() + 1;
  }
}

Result<std::string> RequestHead(const Exchange& x) {
  // Host comes from the target authority and Content-Length from the body size, unless the caller
  // set them. A name holding CR, LF or ':' or a value holding CR or LF is refused, so no header
  // can break into extra lines. An empty value is written as "Name:".
  const Headers& headers = *x.headers;
  std::string head = std::string(x.method) + " " + x.target->path + " HTTP/1.1\r\n";
  if (GetHeader(headers, "Host").empty()) head += "Host: " + x.target->authority + "\r\n";
  for (const auto& [name, value] : headers) {
    if (name.find_first_of("\r\n:") != std::string::npos || value.find_first_of("\r\n") != std::string::npos) {
      return Fail(Error("header " + text::Quote(name) + " holds a line break or colon"));
    }
    head += name + ":" + (value.empty() ? "" : " " + value) + "\r\n";
  }
  if (x.body != nullptr && GetHeader(headers, "Content-Length").empty()) {
    head += "Content-Length: " + std::to_string(x.body->size()) + "\r\n";
  }
  head += "\r\n";
  return head;
}

}  // namespace

Result<void> Perform(const Context& ctx, const Exchange& x) {
  // The head is built before connecting, so a bad header fails with no network traffic.
  auto head = RequestHead(x);
  if (!head) return Fail(head.error());
  auto fd = Connect(ctx, x);
  if (!fd) return Fail(fd.error());
  Conn c(ctx, *fd);
  // One write for a small request: no delayed second segment.
  if (x.body != nullptr && x.body->size() <= 16 * 1024) *head += *x.body;
  Result<void> sent = c.Send(*head);
  if (sent && x.body != nullptr && x.body->size() > 16 * 1024) sent = c.Send(*x.body);
  // A server may answer before it has read the whole body (413, 401) and
  // close; its answer is then still readable and is what the caller needs.
  if (!sent && ctx.Done()) return Fail(sent.error());
  auto h = ReadHead(c, x);
  // A failed send is reported only when no response head could be read either.
  if (!h) return Fail(sent ? h.error() : sent.error());
  Result<BodyEnd> end = BodyEnd::kDone;
  // HEAD, 204, 304 and 1xx answers carry no body. Chunked wins over Content-Length, and with
  // neither the body runs until close.
  if (x.method == "HEAD" || h->status == 204 || h->status == 304 || h->status < 200) {
    end = BodyEnd::kDone;
  } else if (h->chunked) {
    end = ReadChunked(c, x);
  } else if (h->length) {
    end = ReadFixed(c, x, *h->length);
  } else {
    end = ReadToClose(c, x);
  }
  if (!end) return Fail(end.error());
  return {};
}

}  // namespace navri::http::plain
