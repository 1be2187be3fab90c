#include "base/http_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "support/forwarding_proxy.h"
#include "support/scoped_env.h"
#include "support/scripted_http_server.h"

namespace navri::http {
namespace {

using namespace std::chrono_literals;

using testing::HttpRequest;
using testing::ScopedEnv;
using testing::ScriptedHttpServer;

std::string Reply(int status, std::string_view body, std::string_view extra = "") {
  return ScriptedHttpServer::Reply(status, "", body, extra);
}

Result<void> AllowAll(const sockaddr*) { return {}; }

TEST(HttpClientTest, CanonicalHeaderKeys) {
  EXPECT_EQ(CanonicalHeaderKey("content-type"), "Content-Type");
  EXPECT_EQ(CanonicalHeaderKey("X-API-KEY"), "X-Api-Key");
  EXPECT_EQ(CanonicalHeaderKey("mcp-session-id"), "Mcp-Session-Id");
  EXPECT_EQ(CanonicalHeaderKey("bad key"), "bad key");
  Headers h;
  SetHeader(h, "authorization", "Bearer a");
  SetHeader(h, "AUTHORIZATION", "Bearer b");
  ASSERT_EQ(h.size(), 1u);
  EXPECT_EQ(GetHeader(h, "Authorization"), "Bearer b");
}

TEST(HttpClientTest, PostSendsOnlyGivenHeadersAndReadsResponse) {
  ScriptedHttpServer server([](const HttpRequest&, int fd) {
    ScriptedHttpServer::Write(fd, Reply(201, "created", "x-reply: yes\r\n"));
  });
  Client client(5s);
  Request req{.method = "POST", .url = server.url("/v1/chat"), .body = R"({"a":1})"};
  SetHeader(req.headers, "content-type", "application/json");
  auto r = client.Do(Context::Background(), req);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->status, 201);
  EXPECT_EQ(r->body, "created");
  EXPECT_EQ(GetHeader(r->headers, "X-Reply"), "yes");
  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_TRUE(seen[0].head.starts_with("POST /v1/chat HTTP/1.1"));
  EXPECT_NE(seen[0].head.find("Content-Type: application/json"), std::string::npos);
  EXPECT_EQ(seen[0].head.find("Expect:"), std::string::npos);
  EXPECT_EQ(seen[0].head.find("Accept:"), std::string::npos);
  EXPECT_EQ(seen[0].body, R"({"a":1})");
}

TEST(HttpClientTest, StreamDeliversHeadThenChunksAndCanStop) {
  ScriptedHttpServer server([](const HttpRequest&, int fd) {
    ScriptedHttpServer::Write(fd, "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nConnection: close\r\n\r\n");
    for (int i = 0; i < 5; ++i) {
      ScriptedHttpServer::Write(fd, "data: " + std::to_string(i) + "\n\n");
      std::this_thread::sleep_for(10ms);
    }
  });
  Client client(5s);
  int status = 0;
  std::vector<std::string> lines;
  LineSplitter split;
  auto r = client.Stream(
      Context::Background(), Request{.url = server.url()}, [&](int s, const Headers&) { status = s; },
      [&](std::string_view chunk) {
        EXPECT_EQ(status, 200);
        auto go = split.Feed(chunk, [&](std::string_view line) {
          if (!line.empty()) lines.emplace_back(line);
          return line != "data: 2";
        });
        return go && *go;
      });
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(lines, (std::vector<std::string>{"data: 0", "data: 1", "data: 2"}));
}

// Cancellation and the time limit cut off a server that stalls mid-body.
TEST(HttpClientTest, StalledServerIsCutOffByCancelAndTimeLimit) {
  ScriptedHttpServer server([](const HttpRequest&, int fd) {
    ScriptedHttpServer::Write(fd, "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\npartial");
    std::this_thread::sleep_for(1500ms);
  });
  Client client;
  {
    auto [ctx, cancel] = WithCancel(Context::Background());
    std::thread([c = cancel] { std::this_thread::sleep_for(200ms); c(); }).detach();
    auto start = Clock::now();
    auto r = client.Stream(ctx, Request{.url = server.url("/s")}, nullptr, nullptr);
    auto took = Clock::now() - start;
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(ErrCanceled())) << r.error().Message();
    EXPECT_LT(took, 200ms + 100ms);
    EXPECT_EQ(r.error().Message(), "Get \"" + server.url("/s") + "\": context canceled");
  }
  {
    auto start = Clock::now();
    auto r = client.Do(Context::Background(), Request{.url = server.url(), .timeout = 300ms});
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(ErrDeadlineExceeded())) << r.error().Message();
    EXPECT_LT(Clock::now() - start, 1s);
  }
}

TEST(HttpClientTest, MaxBodyTruncatesWithoutError) {
  std::string big(100000, 'x');
  ScriptedHttpServer server([&](const HttpRequest&, int fd) { ScriptedHttpServer::Write(fd, Reply(200, big)); });
  auto r = Client(5s).Do(Context::Background(), Request{.url = server.url(), .max_body = 1000});
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->body.size(), 1000u);
  EXPECT_TRUE(r->truncated);
}

TEST(HttpClientTest, RedirectsOnlyThroughPolicy) {
  std::string target;
  ScriptedHttpServer server([&](const HttpRequest& req, int fd) {
    if (req.head.starts_with("POST /old") || req.head.starts_with("GET /old")) {
      ScriptedHttpServer::Write(fd, Reply(302, "moved", "Location: /new\r\n"));
    } else {
      ScriptedHttpServer::Write(fd, Reply(200, req.head.substr(0, req.head.find(' '))));
    }
  });
  Client client(5s);
  // Without a policy the 3xx answer comes back as it is.
  auto plain = client.Do(Context::Background(), Request{.url = server.url("/old")});
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->status, 302);
  EXPECT_EQ(plain->body, "moved");

  std::vector<std::string> seen;
  Request req{.method = "POST", .url = server.url("/old"), .body = "x"};
  req.redirect_policy = [&](const std::string& next, int n) -> Result<void> {
    seen.push_back(next + "#" + std::to_string(n));
    return {};
  };
  auto followed = client.Do(Context::Background(), req);
  ASSERT_TRUE(followed) << followed.error().Message();
  EXPECT_EQ(followed->status, 200);
  EXPECT_EQ(followed->body, "GET");  // a 302 turns POST into GET
  EXPECT_EQ(followed->url, server.url("/new"));
  EXPECT_EQ(seen, (std::vector<std::string>{server.url("/new") + "#1"}));

  req.redirect_policy = [](const std::string&, int) -> Result<void> { return Fail(Error("redirect refused")); };
  auto refused = client.Do(Context::Background(), req);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "Post \"" + server.url("/new") + "\": redirect refused");
}

TEST(HttpClientTest, AddressPolicyDecidesOnTheConnectedAddress) {
  ScriptedHttpServer server([](const HttpRequest&, int fd) { ScriptedHttpServer::Write(fd, Reply(200, "ok")); });
  Client client(5s);
  Request req{.url = "http://localhost:" + server.url().substr(17)};  // a name, not an IP literal
  req.address_policy = [](const sockaddr* a) -> Result<void> {
    if (IsPrivateAddress(a)) return Fail(Error("fetching from localhost or private IPs is not allowed"));
    return {};
  };
  auto r = client.Do(Context::Background(), req);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Message().find("fetching from localhost or private IPs is not allowed"), std::string::npos);
  req.address_policy = AllowAll;
  EXPECT_TRUE(client.Do(Context::Background(), req));
}

TEST(ProxyTest, ChoiceFollowsTheEnvironment) {
  struct Case {
    ScopedEnv::Vars env;
    std::string url, want;
  };
  const std::string p = "http://proxy.test:3128";
  std::vector<Case> cases = {
      {{}, "http://example.com/", ""},
      {{{"http_proxy", p}}, "http://example.com/", p},
      {{{"HTTP_PROXY", p}}, "http://example.com/", ""},  // only lower case for http, as curl reads it
      {{{"http_proxy", p}}, "https://example.com/", ""},
      {{{"https_proxy", p}}, "https://example.com/", p},
      {{{"HTTPS_PROXY", p}}, "https://example.com/", p},
      {{{"ALL_PROXY", p}}, "http://example.com/", p},
      {{{"http_proxy", p}}, "http://localhost:8080/", ""},
      {{{"http_proxy", p}}, "http://127.0.0.1/", ""},
      {{{"http_proxy", p}}, "http://[::1]/", ""},
      {{{"http_proxy", p}, {"NO_PROXY", "example.com"}}, "http://example.com/", ""},
      {{{"http_proxy", p}, {"NO_PROXY", "example.com"}}, "http://www.Example.com./", ""},
      {{{"http_proxy", p}, {"NO_PROXY", "example.com"}}, "http://notexample.com/", p},
      {{{"http_proxy", p}, {"no_proxy", " other.org , .example.com"}}, "http://a.example.com/", ""},
      {{{"http_proxy", p}, {"NO_PROXY", "*"}}, "http://anything.org/", ""},
      {{{"http_proxy", p}, {"NO_PROXY", "10.0.0.0/8"}}, "http://10.1.2.3/", ""},
      {{{"http_proxy", p}, {"NO_PROXY", "10.0.0.0/8"}}, "http://11.1.2.3/", p},
      {{{"http_proxy", p}, {"NO_PROXY", "fd00::/8"}}, "http://[fd12::1]:80/", ""},
      {{{"http_proxy", p}, {"NO_PROXY", "192.168.1.5"}}, "http://192.168.1.5/", ""},
  };
  for (const auto& c : cases) {
    ScopedEnv env(ScopedEnv::Proxies(c.env));
    EXPECT_EQ(ProxyFor(c.url), c.want) << c.url << (c.env.empty() ? "" : " with " + c.env.back().first);
  }
}

// Behind a proxy the connection goes to the proxy: its address is allowed,
// and the target is judged instead, before each hop.
TEST(ProxyTest, TargetIsJudgedInsteadOfTheProxy) {
  ScriptedHttpServer backend([](const HttpRequest& r, int fd) {
    if (r.head.starts_with("GET /to-private ")) {
      ScriptedHttpServer::Write(fd, Reply(302, "", "Location: http://10.9.9.9/inside\r\n"));
    } else {
      ScriptedHttpServer::Write(fd, Reply(200, "via proxy"));
    }
  });
  testing::ForwardingProxy proxy(std::stoi(backend.url("").substr(17)));
  ScopedEnv env(ScopedEnv::Proxies({{"http_proxy", proxy.url()}, {"NO_PROXY", "direct.invalid"}}));
  Request req;
  req.timeout = 5s;
  req.address_policy = [](const sockaddr* a) -> Result<void> {
    if (IsPrivateAddress(a)) return Fail(Error("private address refused"));
    return {};
  };
  req.redirect_policy = [](const std::string&, int) -> Result<void> { return {}; };
  struct Case {
    std::string url;
    std::string want;  // the body, or the end of the error
  };
  std::vector<Case> cases = {
      {"http://site.invalid/page", "via proxy"},                  // not resolvable here: left to the proxy
      {"http://10.1.2.3/x", "private address refused"},           // a private literal never reaches the proxy
      {"http://site.invalid/to-private", "private address refused"},  // nor does a redirect to one
      {"http://direct.invalid/x", "could not resolve host: direct.invalid"},  // NO_PROXY: straight, not proxied
  };
  for (const auto& c : cases) {
    req.url = c.url;
    auto r = Client().Do(Context::Background(), req);
    if (r) {
      EXPECT_EQ(r->body, c.want) << c.url;
    } else {
      EXPECT_TRUE(r.error().Message().ends_with(c.want)) << c.url << ": " << r.error().Message();
    }
  }
  EXPECT_EQ(proxy.targets(), (std::vector<std::string>{"http://site.invalid/page", "http://site.invalid/to-private"}));
}

TEST(HttpClientTest, ConnectionErrorsAreLowerCaseAndNamed) {
  auto r = Client(2s).Do(Context::Background(), Request{.url = "http://127.0.0.1:1/x"});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Message().starts_with("Get \"http://127.0.0.1:1/x\": "));
  std::string cause = r.error().Message().substr(std::string("Get \"http://127.0.0.1:1/x\": ").size());
  EXPECT_TRUE(std::islower(static_cast<unsigned char>(cause[0]))) << cause;
  EXPECT_FALSE(Client().Do(Context::Background(), Request{.url = "::not a url"}));
}

TEST(LineSplitterTest, SplitsAcrossChunksAndLimitsLength) {
  LineSplitter s(10);
  std::vector<std::string> got;
  auto collect = [&](std::string_view l) {
    got.emplace_back(l);
    return true;
  };
  ASSERT_TRUE(s.Feed("ab", collect));
  ASSERT_TRUE(s.Feed("c\r\nd\n\nlast", collect));
  ASSERT_TRUE(s.Finish(collect));
  EXPECT_EQ(got, (std::vector<std::string>{"abc", "d", "", "last"}));
  LineSplitter limited(4);
  EXPECT_TRUE(limited.Feed("1234\n", collect));
  auto r = limited.Feed("123", collect);
  ASSERT_TRUE(r);
  r = limited.Feed("45\n", collect);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "token too long");
}

TEST(AddressTest, PrivateClasses) {
  struct Case {
    const char* ip;
    bool priv;
  };
  std::vector<Case> cases = {
      {"127.0.0.1", true},   {"10.1.2.3", true},     {"172.16.0.1", true},   {"172.32.0.1", false},
      {"192.168.1.1", true}, {"169.254.169.254", true}, {"0.0.0.0", true},  {"8.8.8.8", false},
      {"::1", true},         {"::", true},           {"fd00::1", true},      {"fe80::1", true},
      {"::ffff:127.0.0.1", true}, {"::ffff:10.0.0.1", true}, {"::ffff:8.8.8.8", false}, {"2001:4860::8888", false},
  };
  for (const auto& c : cases) {
    sockaddr_storage ss{};
    if (std::string_view(c.ip).find(':') != std::string_view::npos) {
      auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
      a->sin6_family = AF_INET6;
      ASSERT_EQ(inet_pton(AF_INET6, c.ip, &a->sin6_addr), 1) << c.ip;
    } else {
      auto* a = reinterpret_cast<sockaddr_in*>(&ss);
      a->sin_family = AF_INET;
      ASSERT_EQ(inet_pton(AF_INET, c.ip, &a->sin_addr), 1) << c.ip;
    }
    EXPECT_EQ(IsPrivateAddress(reinterpret_cast<sockaddr*>(&ss)), c.priv) << c.ip;
  }
}

}  // namespace
}  // namespace navri::http
