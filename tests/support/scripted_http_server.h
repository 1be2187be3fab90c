#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace navri::testing {

struct HttpRequest {
  std::string method;
  std::string head;  // request line and header lines, as sent
  std::string body;

  // The value of a header, by case-insensitive name; "" when absent.
  std::string Header(std::string_view name) const;
};

// A loopback HTTP server whose handler writes the raw answer to each request,
// one connection per request: for answers no well-behaved server would give.
class ScriptedHttpServer {
 public:
  using Handler = std::function<void(const HttpRequest&, int fd)>;

  explicit ScriptedHttpServer(Handler h);
  ~ScriptedHttpServer();
  ScriptedHttpServer(const ScriptedHttpServer&) = delete;
  ScriptedHttpServer& operator=(const ScriptedHttpServer&) = delete;

  std::string url(const std::string& path = "/") const;
  std::vector<HttpRequest> requests();
  // Blocks a handler until the server shuts down.
  void Hang();

  static void Write(int fd, std::string_view s);
  static std::string Reply(int status, std::string_view content_type, std::string_view body,
                           std::string_view extra_headers = "");

 private:
  void Loop();
  static HttpRequest Read(int fd);

  Handler handler_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::thread accept_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  std::vector<std::thread> workers_;
  std::vector<HttpRequest> requests_;
};

}  // namespace navri::testing
