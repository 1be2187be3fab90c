#include "support/scripted_http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "base/text.h"

namespace navri::testing {

std::string HttpRequest::Header(std::string_view name) const {
  for (auto line : text::Split(head, "\r\n")) {
    auto colon = line.find(':');
    if (colon == std::string_view::npos || !text::EqualFold(line.substr(0, colon), name)) continue;
    return std::string(text::TrimSpace(line.substr(colon + 1)));
  }
  return "";
}

ScriptedHttpServer::ScriptedHttpServer(Handler h) : handler_(std::move(h)) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
  ::listen(listen_fd_, 32);
  accept_ = std::thread([this] { Loop(); });
}

ScriptedHttpServer::~ScriptedHttpServer() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  ::shutdown(listen_fd_, SHUT_RDWR);
  ::close(listen_fd_);
  accept_.join();
  for (auto& t : workers_) t.join();
}

std::string ScriptedHttpServer::url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

std::vector<HttpRequest> ScriptedHttpServer::requests() {
  std::lock_guard lock(mu_);
  return requests_;
}

void ScriptedHttpServer::Hang() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return stop_; });
}

void ScriptedHttpServer::Write(int fd, std::string_view s) { (void)!::send(fd, s.data(), s.size(), MSG_NOSIGNAL); }

std::string ScriptedHttpServer::Reply(int status, std::string_view content_type, std::string_view body,
                                      std::string_view extra_headers) {
  std::string r = "HTTP/1.1 " + std::to_string(status) +
                  " X\r\nConnection: close\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  if (!content_type.empty()) r += "Content-Type: " + std::string(content_type) + "\r\n";
  return r + std::string(extra_headers) + "\r\n" + std::string(body);
}

void ScriptedHttpServer::Loop() {
  for (;;) {
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    std::lock_guard lock(mu_);
    workers_.emplace_back([this, fd] {
      HttpRequest r = Read(fd);
      {
        std::lock_guard lock(mu_);
        requests_.push_back(r);
      }
      handler_(r, fd);
      ::close(fd);
    });
  }
}

HttpRequest ScriptedHttpServer::Read(int fd) {
  std::string data;
  char buf[4096];
  size_t end;
  while ((end = data.find("\r\n\r\n")) == std::string::npos) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return {.head = data};
    data.append(buf, static_cast<size_t>(n));
  }
  HttpRequest r;
  r.head = data.substr(0, end);
  r.body = data.substr(end + 4);
  r.method = r.head.substr(0, r.head.find(' '));
  size_t want = 0;
  if (std::string cl = r.Header("Content-Length"); !cl.empty()) want = std::stoul(cl);
  while (r.body.size() < want) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    r.body.append(buf, static_cast<size_t>(n));
  }
  return r;
}

}  // namespace navri::testing
