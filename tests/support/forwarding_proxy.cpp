#include "support/forwarding_proxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "base/text.h"

namespace navri::testing {

ForwardingProxy::ForwardingProxy(int backend_port)
    : backend_port_(backend_port), server_([this](const HttpRequest& r, int fd) { Forward(r, fd); }) {}

std::string ForwardingProxy::url() const { return server_.url(""); }

std::vector<std::string> ForwardingProxy::targets() {
  std::lock_guard lock(mu_);
  return targets_;
}

void ForwardingProxy::Forward(const HttpRequest& req, int client_fd) {
  std::string_view head = req.head;
  std::string_view request_line = head.substr(0, head.find("\r\n"));
  std::vector<std::string_view> parts = text::Split(request_line, " ");
  if (parts.size() != 3 || !parts[1].starts_with("http://")) {
    ScriptedHttpServer::Write(client_fd, ScriptedHttpServer::Reply(400, "text/plain", "absolute http URLs only"));
    return;
  }
  std::string target(parts[1]);
  {
    std::lock_guard lock(mu_);
    targets_.push_back(target);
  }
  size_t path_at = target.find('/', 7);
  std::string path = path_at == std::string::npos ? "/" : target.substr(path_at);
  std::string out = std::string(parts[0]) + " " + path + " HTTP/1.1\r\n";
  for (std::string_view line : text::Split(head.substr(request_line.size()), "\r\n")) {
    std::string_view name = line.substr(0, line.find(':'));
    if (line.empty() || text::EqualFold(name, "Proxy-Connection") || text::EqualFold(name, "Connection")) continue;
    out += std::string(line) + "\r\n";
  }
  out += "Connection: close\r\n\r\n" + req.body;

  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(backend_port_));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    ScriptedHttpServer::Write(client_fd, ScriptedHttpServer::Reply(502, "text/plain", "backend down"));
    return;
  }
  ScriptedHttpServer::Write(fd, out);
  char buf[65536];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) {
    ScriptedHttpServer::Write(client_fd, std::string_view(buf, static_cast<size_t>(n)));
  }
  ::close(fd);
}

}  // namespace navri::testing
