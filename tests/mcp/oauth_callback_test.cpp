// The loopback listener the browser comes back to after sign-in.
#include "mcp/oauth_callback.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace navri::mcp::oauth {
namespace {

using namespace std::chrono_literals;

// A connection to the listener, closed at the end of the test.
struct Client {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  explicit Client(const std::string& redirect_uri) {
    int port = std::stoi(redirect_uri.substr(redirect_uri.rfind(':') + 1));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  }
  ~Client() { ::close(fd); }
  void Send(std::string_view s) const { ASSERT_EQ(::write(fd, s.data(), s.size()), static_cast<ssize_t>(s.size())); }
};

// A local connection that sends nothing (a browser's spare socket, a port
// scan) neither holds up the sign-in nor stretches the time limit.
TEST(CallbackListenerTest, AnIdleConnectionHoldsNothingUp) {
  auto listener = CallbackListener::Open();
  ASSERT_TRUE(listener) << listener.error().Message();
  const std::string uri = (*listener)->RedirectUri();

  Client idle(uri);
  Client browser(uri);
  browser.Send("GET /callback?state=s1&code=the-code HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  auto code = (*listener)->Wait(Context::Background(), "s1", 3s);
  ASSERT_TRUE(code) << code.error().Message();
  EXPECT_EQ(*code, "the-code");
  char buf[256] = {};
  ASSERT_GT(::read(browser.fd, buf, sizeof buf - 1), 0);
  EXPECT_TRUE(std::string_view(buf).starts_with("HTTP/1.1 200 OK")) << buf;

  Client idle_again(uri);
  auto started = Clock::now();
  auto none = (*listener)->Wait(Context::Background(), "s2", 300ms);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "no answer from the browser in time");
  EXPECT_LT(Clock::now() - started, 4s) << "the idle connection's own wait outlasted the limit";
}

}  // namespace
}  // namespace navri::mcp::oauth
