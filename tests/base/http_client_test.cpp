/*
 * Tests the HTTP client on both of its transports: its own plain-http code and libcurl.
 * Parameterized tests flip the process-wide routing switch in SetUp, so one body exercises both
 * paths. Local scripted servers, or bare sockets, play well-formed, slow, broken or hostile peers.
 * Assertions cover what reaches the wire, the returned status, body and headers, and the exact
 * wording of errors. Free tests cover the pure helpers the client relies on: URL parsing and
 * resolution, origins, proxy choice from the environment, line splitting and private-address
 * classes.
 */
#include "base/http_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "base/curl_api.h"
#include "base/plain_http.h"
#include "base/text.h"
#include "support/forwarding_proxy.h"
#include "support/scoped_env.h"
#include "support/scripted_http_server.h"

namespace navri::http {
namespace {

using namespace std::chrono_literals;

using testing::HttpRequest;
using testing::ScopedEnv;
using testing::ScriptedHttpServer;

// Passes an empty second argument to ScriptedHttpServer::Reply. extra holds raw header lines, each
// ending in \r\n as the callers write them.
std::string Reply(int status, std::string_view body, std::string_view extra = "") {
  return ScriptedHttpServer::Reply(status, "", body, extra);
}

// An address policy that accepts every address by returning an empty success. It undoes a refusing
// policy on the same request.
Result<void> AllowAll(const sockaddr*) { return {}; }

// Every exchange test runs twice: over our own client for plain http, and
// over libcurl, which https and proxied requests take.
class ClientPathTest : public ::testing::TestWithParam<bool> {
 protected:
  // The switch is process-wide. TearDown sets it back to false so the next test, parameterized or
  // not, does not inherit the libcurl path.
  void SetUp() override { SendPlainHttpThroughCurl(GetParam()); }
  void TearDown() override { SendPlainHttpThroughCurl(false); }
};

// Names the instances Plain (false) and Curl (true), so a failure shows which transport broke.
INSTANTIATE_TEST_SUITE_P(Paths, ClientPathTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Curl" : "Plain"; });

// Each hyphen-separated word gets an upper-case first letter and lower-case rest. A key with a
// space is returned as given. SetHeader matches keys regardless of case, so the second set
// replaces the first and leaves one entry holding "Bearer b".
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

// The lower-case key set below reaches the server canonicalized. Neither path may add an Expect or
// Accept line of its own.
TEST_P(ClientPathTest, PostSendsOnlyGivenHeadersAndReadsResponse) {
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

// Five events are sent but only three lines are collected: the stop requested at "data: 2" ends
// the transfer. Stopping early still yields a successful result with the status.
TEST_P(ClientPathTest, StreamDeliversHeadThenChunksAndCanStop) {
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
        // The head callback has already run before any chunk arrives, so status is set here.
        EXPECT_EQ(status, 200);
        auto go = split.Feed(chunk, [&](std::string_view line) {
          if (!line.empty()) lines.emplace_back(line);
          // Returning false for "data: 2" makes Feed report that the caller wants to stop.
          return line != "data: 2";
        });
        // Continue only if Feed succeeded and no line asked to stop. A splitter error, such as an
        // over-long line, also stops the stream.
        return go && *go;
      });
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(lines, (std::vector<std::string>{"data: 0", "data: 1", "data: 2"}));
}

// Cancellation and the time limit cut off a server that stalls mid-body.
TEST_P(ClientPathTest, StalledServerIsCutOffByCancelAndTimeLimit) {
  // Promises 100 bytes, sends the 7 of "partial", then stalls well past both limits tested below.
  ScriptedHttpServer server([](const HttpRequest&, int fd) {
    ScriptedHttpServer::Write(fd, "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\npartial");
    std::this_thread::sleep_for(1500ms);
  });
  Client client;
  {
    // The cancel function is copied into the detached thread, so it stays valid after this scope
    // ends.
    auto [ctx, cancel] = WithCancel(Context::Background());
    std::thread([c = cancel] { std::this_thread::sleep_for(200ms); c(); }).detach();
    auto start = Clock::now();
    // Both callbacks may be null; the body is then read and dropped until the stall.
    auto r = client.Stream(ctx, Request{.url = server.url("/s")}, nullptr, nullptr);
    auto took = Clock::now() - start;
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(ErrCanceled())) << r.error().Message();
    // The allowance is 100 ms after the 200 ms cancel, so the client must notice cancellation
    // while blocked in a read.
    EXPECT_LT(took, 200ms + 100ms);
    // The error names the method with only its first letter upper-case, then the quoted URL, then
    // the cause.
    EXPECT_EQ(r.error().Message(), "Get \"" + server.url("/s") + "\": context canceled");
  }
  {
    auto start = Clock::now();
    // The per-request timeout of 300 ms ends the exchange long before the 1500 ms stall does, and
    // is reported as a deadline, not a cancel.
    auto r = client.Do(Context::Background(), Request{.url = server.url(), .timeout = 300ms});
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(ErrDeadlineExceeded())) << r.error().Message();
    EXPECT_LT(Clock::now() - start, 1s);
  }
}

TEST_P(ClientPathTest, MaxBodyTruncatesWithoutError) {
  std::string big(100000, 'x');
  ScriptedHttpServer server([&](const HttpRequest&, int fd) { ScriptedHttpServer::Write(fd, Reply(200, big)); });
  // 100000 bytes arrive but only the first 1000 are kept. Going over max_body sets truncated
  // instead of failing the request.
  auto r = Client(5s).Do(Context::Background(), Request{.url = server.url(), .max_body = 1000});
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->body.size(), 1000u);
  EXPECT_TRUE(r->truncated);
}

TEST_P(ClientPathTest, RedirectsOnlyThroughPolicy) {
  std::string target;
  ScriptedHttpServer server([&](const HttpRequest& req, int fd) {
    // Both methods count as /old, because a followed 302 may come back as either.
    if (req.head.starts_with("POST /old") || req.head.starts_with("GET /old")) {
      ScriptedHttpServer::Write(fd, Reply(302, "moved", "Location: /new\r\n"));
    } else {
      // The body echoes the request method, so the caller can see which method reached /new.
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
  // The policy receives the resolved absolute target and the hop count, starting at 1. Returning
  // success lets the hop proceed.
  req.redirect_policy = [&](const std::string& next, int n) -> Result<void> {
    seen.push_back(next + "#" + std::to_string(n));
    return {};
  };
  auto followed = client.Do(Context::Background(), req);
  ASSERT_TRUE(followed) << followed.error().Message();
  EXPECT_EQ(followed->status, 200);
  EXPECT_EQ(followed->body, "GET");  // a 302 turns POST into GET
  // url reports where the response finally came from, not the requested URL.
  EXPECT_EQ(followed->url, server.url("/new"));
  EXPECT_EQ(seen, (std::vector<std::string>{server.url("/new") + "#1"}));

  // A failing policy stops before the hop. The error names the original method and the refused
  // target, with the policy's message as the cause.
  req.redirect_policy = [](const std::string&, int) -> Result<void> { return Fail(Error("redirect refused")); };
  auto refused = client.Do(Context::Background(), req);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "Post \"" + server.url("/new") + "\": redirect refused");
}

// A redirect to another scheme, host or port reaches another server, which
// gets none of the credentials; the same server, reached again, does.
TEST_P(ClientPathTest, CredentialsStayWithTheirServer) {
  // A second server on another port, hence another origin.
  ScriptedHttpServer other([](const HttpRequest&, int fd) { ScriptedHttpServer::Write(fd, Reply(200, "other")); });
  ScriptedHttpServer server([&](const HttpRequest& req, int fd) {
    if (req.head.starts_with("POST /away")) {
      // 307 keeps method and body, so the POST reaches the other server intact.
      ScriptedHttpServer::Write(fd, Reply(307, "", "Location: " + other.url("/there") + "\r\n"));
    } else if (req.head.starts_with("POST /near")) {
      ScriptedHttpServer::Write(fd, Reply(307, "", "Location: /here\r\n"));
    } else {
      ScriptedHttpServer::Write(fd, Reply(200, "here"));
    }
  });
  // Every header the client must drop when the origin changes. X-Title, set below, must survive
  // every hop.
  const char* kSecrets[] = {"Authorization", "Proxy-Authorization", "Cookie", "Api-Key", "X-Api-Key"};
  // Runs each redirect through both a bare allow-all policy and FollowAPIRedirects. Both must
  // strip the same headers.
  for (bool api : {false, true}) {
    for (std::string path : {"/away", "/near"}) {
      Request req{.method = "POST", .url = server.url(path), .body = "{}"};
      for (const char* h : kSecrets) SetHeader(req.headers, h, "secret");
      SetHeader(req.headers, "X-Title", "navri");
      if (api) {
        FollowAPIRedirects(req);
      } else {
        req.redirect_policy = [](const std::string&, int) -> Result<void> { return {}; };
      }
      auto r = Client(5s).Do(Context::Background(), req);
      ASSERT_TRUE(r) << path << ": " << r.error().Message();
      bool away = path == "/away";
      // The last request each server saw is the redirected one. For /near that is the /here
      // request on the same server.
      HttpRequest got = away ? other.requests().back() : server.requests().back();
      EXPECT_EQ(r->body, away ? "other" : "here");
      for (const char* h : kSecrets) EXPECT_EQ(got.Header(h), away ? "" : "secret") << path << " " << h;
      EXPECT_EQ(got.Header("X-Title"), "navri") << path;
    }
  }
}

TEST(PlainClientTest, OriginsTellServersApart) {
  struct Case {
    std::string url, origin;
  };
  // OriginOf lower-cases scheme and host, fills in port 80 or 443, and drops user info, path and
  // query. It also strips IPv6 brackets. A relative reference has no origin and gives "".
  const Case cases[] = {
      {"http://Example.COM/x", "http://example.com:80"},
      {"http://example.com:80/x", "http://example.com:80"},
      {"HTTPS://example.com", "https://example.com:443"},
      {"http://u:p@127.0.0.1:8080/v1", "http://127.0.0.1:8080"},
      {"http://[::1]:9/x?q", "http://::1:9"},
      {"http://[::1]/x", "http://::1:80"},
      {"/relative", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(plain::OriginOf(c.url), c.origin) << c.url;
}

// An encoded body the plain client did not ask for is an error, not bytes
// that look like an empty answer; libcurl asks for and decodes gzip itself.
TEST_P(ClientPathTest, AnEncodingNotAskedForIsRefused) {
  // The length is passed explicitly because the bytes include NULs, where a constructor from a
  // bare char pointer would stop.
  std::string garbage("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03garbage", 17);
  ScriptedHttpServer server([&](const HttpRequest&, int fd) {
    ScriptedHttpServer::Write(fd, Reply(200, garbage, "Content-Encoding: gzip\r\n"));
  });
  auto r = Client(5s).Do(Context::Background(), Request{.url = server.url("/z")});
  // Streams the body only when the request wrongly succeeds.
  ASSERT_FALSE(r) << r->body;
  // libcurl also fails on these bytes, but in its own words, so the message is checked only on the
  // plain path.
  if (!GetParam()) {
    EXPECT_EQ(r.error().Message(),
              "Get \"" + server.url("/z") + "\": the response is encoded as \"gzip\", which was not asked for");
  }
}

TEST_P(ClientPathTest, AddressPolicyDecidesOnTheConnectedAddress) {
  ScriptedHttpServer server([](const HttpRequest&, int fd) { ScriptedHttpServer::Write(fd, Reply(200, "ok")); });
  Client client(5s);
  Request req{.url = "http://localhost:" + server.url().substr(17)};  // a name, not an IP literal
  req.address_policy = [](const sockaddr* a) -> Result<void> {
    // Refusing here must stop the request even though the URL never shows an IP literal.
    if (IsPrivateAddress(a)) return Fail(Error("fetching from localhost or private IPs is not allowed"));
    return {};
  };
  auto r = client.Do(Context::Background(), req);
  ASSERT_FALSE(r);
  // find rather than equality, because the message carries the usual method and URL prefix.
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
  // http uses only lower-case http_proxy, while https accepts either case and ALL_PROXY is a
  // fallback. Loopback hosts are never proxied. NO_PROXY entries match a domain and its subdomains
  // regardless of case or a trailing dot, but not a bare suffix such as notexample.com. They may
  // be a spaced comma list, a leading-dot domain, "*", an IPv4 or IPv6 CIDR, or one exact IP.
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
    // The environment holds only for this iteration and is restored when env goes out of scope.
    ScopedEnv env(ScopedEnv::Proxies(c.env));
    // The message shows the last variable set, enough to tell the cases apart.
    EXPECT_EQ(ProxyFor(c.url), c.want) << c.url << (c.env.empty() ? "" : " with " + c.env.back().first);
  }
}

// Behind a proxy the connection goes to the proxy: its address is allowed,
// and the target is judged instead, before each hop.
TEST_P(ClientPathTest, ProxiedTargetIsJudgedInsteadOfTheProxy) {
  // The backend answers whatever host the proxy was asked for; /to-private redirects to a private
  // literal.
  ScriptedHttpServer backend([](const HttpRequest& r, int fd) {
    if (r.head.starts_with("GET /to-private ")) {
      ScriptedHttpServer::Write(fd, Reply(302, "", "Location: http://10.9.9.9/inside\r\n"));
    } else {
      ScriptedHttpServer::Write(fd, Reply(200, "via proxy"));
    }
  });
  // The proxy forwards every request to the backend's port, parsed from the URL past its first 17
  // characters.
  testing::ForwardingProxy proxy(std::stoi(backend.url("").substr(17)));
  // direct.invalid is exempted, so that case must bypass the proxy and fail name resolution
  // itself.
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
    // A fresh client per case, so no connection or state carries over between cases.
    auto r = Client().Do(Context::Background(), req);
    if (r) {
      EXPECT_EQ(r->body, c.want) << c.url;
    } else {
      EXPECT_TRUE(r.error().Message().ends_with(c.want)) << c.url << ": " << r.error().Message();
    }
  }
  EXPECT_EQ(proxy.targets(), (std::vector<std::string>{"http://site.invalid/page", "http://site.invalid/to-private"}));
}

TEST_P(ClientPathTest, ConnectionErrorsAreLowerCaseAndNamed) {
  // Port 1 on loopback has no listener, so the connection is refused at once, well inside the 2 s
  // limit.
  auto r = Client(2s).Do(Context::Background(), Request{.url = "http://127.0.0.1:1/x"});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Message().starts_with("Get \"http://127.0.0.1:1/x\": "));
  std::string cause = r.error().Message().substr(std::string("Get \"http://127.0.0.1:1/x\": ").size());
  // The cast keeps a negative char from reaching std::islower, where it would be undefined.
  EXPECT_TRUE(std::islower(static_cast<unsigned char>(cause[0]))) << cause;
  // The chat's hint for a missing model server depends on both.
  EXPECT_TRUE(r.error().Is(ErrUnreachable())) << cause;
  EXPECT_TRUE(cause.ends_with("Couldn't connect to server")) << cause;
  // A string that is not a URL fails before any connection is tried.
  EXPECT_FALSE(Client().Do(Context::Background(), Request{.url = "::not a url"}));
}

// The ways a server frames an answer, each read to the same body.
TEST_P(ClientPathTest, ReadsEveryFramingOfTheBody) {
  struct Case {
    std::string name, method, answer, want;
    int status = 200;
  };
  const std::string big(200000, 'b');
  // Hex sizes: A is 10, and 30d40 is 3*65536 + 13*256 + 4*16 = 200000, the length of big. The
  // chunk extension ";ext=1" and trailer "X-T: 1" must be skipped. Bytes past Content-Length are
  // dropped. HTTP/1.0 with no length reads to close. The interim 100 is skipped. HEAD and 204
  // carry no body whatever the headers say. 503 is returned as a response, not an error.
  std::vector<Case> cases = {
      {"length", "GET", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", "hello"},
      {"length, more sent", "GET", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nhello", "he"},
      {"chunked", "GET",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5;ext=1\r\nhello\r\n1\r\n!\r\n0\r\nX-T: 1\r\n\r\n",
       "hello!"},
      {"chunked, bare line feeds", "GET", "HTTP/1.1 200 OK\nTransfer-Encoding: chunked\n\nA\n0123456789\n0\n\n",
       "0123456789"},
      {"big chunk", "GET",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n30d40\r\n" + big + "\r\n0\r\n\r\n", big},
      {"to close", "GET", "HTTP/1.0 200 OK\r\n\r\nuntil the end", "until the end"},
      {"interim answer first", "GET", "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok",
       "ok"},
      {"head", "HEAD", "HTTP/1.1 200 OK\r\nContent-Length: 50\r\n\r\n", ""},
      {"no content", "DELETE", "HTTP/1.1 204 No Content\r\n\r\n", "", 204},
      {"error status", "GET", "HTTP/1.1 503 Busy\r\nContent-Length: 4\r\n\r\nbusy", "busy", 503},
  };
  for (const auto& c : cases) {
    // A fresh server per case, so each answer comes on its own connection.
    ScriptedHttpServer server([&](const HttpRequest&, int fd) {
      // In two writes, so the head and the body arrive apart.
      size_t half = c.answer.size() / 2;
      ScriptedHttpServer::Write(fd, c.answer.substr(0, half));
      std::this_thread::sleep_for(5ms);
      ScriptedHttpServer::Write(fd, c.answer.substr(half));
    });
    auto r = Client(5s).Do(Context::Background(), Request{.method = c.method, .url = server.url("/f")});
    ASSERT_TRUE(r) << c.name << ": " << r.error().Message();
    EXPECT_EQ(r->status, c.status) << c.name;
    EXPECT_EQ(r->body, c.want) << c.name;
  }
}

// Answers no server should give end in an error naming what went wrong,
// never in a hang or a silently short body.
TEST_P(ClientPathTest, BrokenAnswersAreClearErrors) {
  struct Case {
    std::string name, answer, want;  // want: the end of the error
    bool reset = false;              // end the connection with a reset
    bool same_on_curl = true;        // libcurl words it the same way
  };
  // "short body" declares 10 bytes and sends the 5 of "hello", hence 5 remaining. "truncated
  // chunk" declares 0x10, 16 bytes. "zz" is not hex. The huge head is 400 KiB against a limit of
  // 307200 bytes, 300 KiB. The last two are worded differently by libcurl.
  std::vector<Case> cases = {
      {"nothing", "", "empty reply from server"},
      {"not http", "SSH-2.0-OpenSSH_9.2\r\n", "received HTTP/0.9 when not allowed"},
      {"short body", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nhello", "transfer closed with 5 bytes remaining to read"},
      {"truncated chunk", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n10\r\nhello",
       "transfer closed with outstanding read data remaining"},
      {"bad chunk size", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nhello\r\n0\r\n\r\n",
       "illegal or missing hexadecimal sequence in chunked-encoding"},
      {"reset", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nhel", "recv failure: Connection reset by peer", true},
      {"bad status line", "HTTP/1.1 2x0 OK\r\n\r\n", "malformed status line \"HTTP/1.1 2x0 OK\"", false, false},
      {"huge head", "HTTP/1.1 200 OK\r\nX-Big: " + std::string(400 * 1024, 'h') + "\r\n\r\n",
       "too large response headers: more than 307200 bytes", false, false},
  };
  for (const auto& c : cases) {
    ScriptedHttpServer server([&](const HttpRequest&, int fd) {
      ScriptedHttpServer::Write(fd, c.answer);
      if (c.reset) {
        std::this_thread::sleep_for(20ms);
        // A zero linger timeout makes the socket's close send a reset instead of an orderly end.
        // The 20 ms pause lets "hel" reach the client first.
        linger hard{.l_onoff = 1, .l_linger = 0};
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
      }
    });
    auto start = Clock::now();
    auto r = Client(5s).Do(Context::Background(), Request{.url = server.url("/b")});
    ASSERT_FALSE(r) << c.name << ": " << r->body;
    // Well under the 5 s client limit, so every broken answer must be detected, not timed out.
    EXPECT_LT(Clock::now() - start, 3s) << c.name;
    std::string msg = r.error().Message();
    EXPECT_TRUE(msg.starts_with("Get \"" + server.url("/b") + "\": ")) << c.name << ": " << msg;
    // On the plain path every wording is checked; on libcurl only those marked the same.
    if (!GetParam() || c.same_on_curl) {
      EXPECT_TRUE(msg.ends_with(c.want)) << c.name << ": " << msg;
    }
  }
}

// What goes on the wire is what libcurl sent for the same request, apart
// from the compressions libcurl offers.
TEST(PlainClientTest, SendsWhatLibcurlSends) {
  struct Case {
    std::string method, path, body;
    Headers headers;
  };
  std::vector<Case> cases = {
      {"GET", "/v1/models?x=1", "", {}},
      {"POST", "/v1/chat", R"({"a":1})", {{"Content-Type", "application/json"}, {"Authorization", "Bearer k"}}},
      {"POST", "/empty", "", {}},
      {"DELETE", "/mcp", "", {{"Mcp-Session-Id", "abc"}, {"X-Empty", ""}}},
      {"PUT", "/p", "data", {}},
  };
  ScriptedHttpServer server([](const HttpRequest&, int fd) { ScriptedHttpServer::Write(fd, Reply(200, "ok")); });
  // Drops Accept-Encoding, which the paths need not share. Header lines after the request line are
  // sorted so their order does not matter.
  auto lines = [](std::string head) {
    std::vector<std::string> out;
    for (auto line : text::Split(head, "\r\n")) {
      if (!line.starts_with("Accept-Encoding:")) out.emplace_back(line);
    }
    std::sort(out.begin() + 1, out.end());
    return out;
  };
  for (const auto& c : cases) {
    for (bool curl : {false, true}) {
      // Each case is sent once plain and once through libcurl, in that order. The switch is reset
      // right after the call so a failed assertion cannot leave it on.
      SendPlainHttpThroughCurl(curl);
      auto r = Client(5s).Do(Context::Background(),
                             Request{.method = c.method, .url = server.url(c.path), .headers = c.headers, .body = c.body});
      SendPlainHttpThroughCurl(false);
      ASSERT_TRUE(r) << c.method << " " << c.path << ": " << r.error().Message();
    }
    auto seen = server.requests();
    // Both sends reached the server, so the last two requests are this case's plain and libcurl
    // pair.
    ASSERT_EQ(seen.size() % 2, 0u);
    const auto& plain = seen[seen.size() - 2];
    const auto& curl = seen[seen.size() - 1];
    EXPECT_EQ(lines(plain.head), lines(curl.head)) << c.method << " " << c.path;
    EXPECT_EQ(plain.body, curl.body) << c.method << " " << c.path;
  }
}

// A server that takes the connection but never reads: the body cannot all
// be sent, and cancelling still ends the request at once.
// A bare listening socket on a free loopback port, for servers that must
// misbehave below what ScriptedHttpServer does; url points at path on it.
void ListenOnLoopback(int& listener, std::string& url, std::string_view path) {
  // sin_port is left zero by the value-initialization, so bind lets the kernel pick a free port,
  // which getsockname then reads back.
  listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  // ASSERT in a void helper only ends the helper, so callers wrap it in ASSERT_NO_FATAL_FAILURE to
  // stop the test.
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
  url = "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + std::string(path);
}

TEST_P(ClientPathTest, CancelStopsASendThatCannotFinish) {
  int listener = -1;
  std::string url;
  ASSERT_NO_FATAL_FAILURE(ListenOnLoopback(listener, url, "/upload"));
  // 32 << 20 is 33554432 bytes, far more than socket buffers hold while nobody reads.
  Request req{.method = "POST", .url = url, .body = std::string(32 << 20, 'u')};
  auto [ctx, cancel] = WithCancel(Context::Background());
  // Atomic because the canceller thread writes the time and the main thread reads it after join.
  std::atomic<Clock::rep> cancelled_at{0};
  // Cancels once the client is surely stuck: what has arrived stops growing.
  std::thread canceller([&, c = cancel] {
    int conn = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    int queued = -1, same = 0;
    // Polls every 20 ms; five equal non-zero readings in a row, about 100 ms unchanged, mean the
    // client's send is blocked. The 20 s bound keeps a broken client from hanging the test.
    for (auto until = Clock::now() + 20s; same < 5 && Clock::now() < until;) {
      std::this_thread::sleep_for(20ms);
      int now = 0;
      ::ioctl(conn, FIONREAD, &now);
      same = now > 0 && now == queued ? same + 1 : 0;
      queued = now;
    }
    cancelled_at = Clock::now().time_since_epoch().count();
    c();
    // Holding the connection open after the cancel means only the cancel, not a closed socket, can
    // end the client's send.
    std::this_thread::sleep_for(200ms);
    ::close(conn);
  });
  auto r = Client().Do(ctx, req);
  auto ended = Clock::now();
  canceller.join();
  ::close(listener);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrCanceled())) << r.error().Message();
  EXPECT_EQ(r.error().Message(), "Post \"" + url + "\": context canceled");
  // Rebuilds the cancel time from its stored tick count; the request must end within 100 ms of it.
  EXPECT_LT(ended - Clock::time_point(Clock::duration(cancelled_at.load())), 100ms);
}

// A server that refuses a large body answers before reading it and hangs
// up; the client reports that answer, not the broken send.
TEST_P(ClientPathTest, AnswerBeforeTheBodyIsRead) {
  int listener = -1;
  std::string url;
  ASSERT_NO_FATAL_FAILURE(ListenOnLoopback(listener, url, "/api/chat"));
  std::thread server([listener] {
    int conn = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    std::string head;
    char buf[4096];
    // Reads only up to the blank line ending the head, leaving the 8 MiB body unread.
    while (head.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = ::recv(conn, buf, sizeof buf, 0);
      if (n <= 0) break;
      head.append(buf, static_cast<size_t>(n));
    }
    ScriptedHttpServer::Write(conn, Reply(413, "too large", "Connection: close\r\n"));
    ::close(conn);  // unread body: the peer gets a reset
  });
  Request req{.method = "POST", .url = url, .body = std::string(8 << 20, 'x')};
  auto r = Client(10s).Do(Context::Background(), req);
  server.join();
  ::close(listener);
  // The client must return the 413 and its body even though sending the body failed.
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->status, 413);
  EXPECT_EQ(r->body, "too large");
}

TEST(PlainClientTest, TakesPlainHttpUrlsOnly) {
  struct Case {
    std::string url;
    bool plain;
    std::string authority, path;
  };
  // ParseURL lower-cases scheme and host, drops port 80 and the fragment, and puts "/" in front of
  // a bare query or an empty path. It keeps IPv6 brackets in the authority, unlike OriginOf. It
  // refuses https and other schemes, user info, ports 0, over 65535 or empty, an unclosed bracket,
  // an empty host, and spaces in host or path.
  std::vector<Case> cases = {
      {"http://127.0.0.1:8080/v1/chat/completions", true, "127.0.0.1:8080", "/v1/chat/completions"},
      {"HTTP://LocalHost/v1?q=1#frag", true, "localhost", "/v1?q=1"},
      {"http://host.lan:80", true, "host.lan", "/"},
      {"http://[::1]:11434?x", true, "[::1]:11434", "/?x"},
      {"https://api.example.com/v1", false},
      {"http://user:pw@host/", false},
      {"http://host:0/", false},
      {"http://host:99999/", false},
      {"http://host:/", false},
      {"http://[::1/", false},
      {"http://ho st/", false},
      {"http:///path", false},
      {"http://host/pa th", false},
      {"ftp://host/", false},
  };
  for (const auto& c : cases) {
    auto t = plain::ParseURL(c.url);
    EXPECT_EQ(t.has_value(), c.plain) << c.url;
    if (t && c.plain) {
      EXPECT_EQ(t->authority, c.authority) << c.url;
      EXPECT_EQ(t->path, c.path) << c.url;
    }
  }
}

TEST(PlainClientTest, ResolvesRedirectTargets) {
  struct Case {
    std::string base, ref, want;
  };
  // An absolute path replaces the base path, and a relative one replaces its last segment. A bare
  // query keeps the path, and fragments are dropped. ".." climbs, but never above the root, as the
  // last case shows. "//other/p" keeps only the base scheme, and a full URL replaces the base.
  std::vector<Case> cases = {
      {"http://h:1/a/b?q", "/new", "http://h:1/new"},
      {"http://h:1/a/b?q", "c", "http://h:1/a/c"},
      {"http://h:1/a/b", "../c?x=1#f", "http://h:1/c?x=1"},
      {"http://h:1/a/b", "./", "http://h:1/a/"},
      {"http://h:1/a/b", "?y", "http://h:1/a/b?y"},
      {"http://h:1", "x", "http://h:1/x"},
      {"http://h:1/a", "//other/p", "http://other/p"},
      {"http://h:1/a", "https://secure/p", "https://secure/p"},
      {"http://h:1/a/b/c", "../../../../d", "http://h:1/d"},
  };
  for (const auto& c : cases) EXPECT_EQ(plain::ResolveReference(c.base, c.ref), c.want) << c.base << " + " << c.ref;
}

TEST(PlainClientTest, LibcurlOnlyWhereItIsNeeded) {
  const std::string p = "http://proxy.test:3128";
  struct Case {
    ScopedEnv::Vars env;
    std::string url;
    bool curl;
  };
  // libcurl is chosen for https, for user info the plain parser refuses, and whenever ProxyFor
  // would pick a proxy. Upper-case HTTP_PROXY, a loopback host or a matching no_proxy leave plain
  // http on the plain client.
  std::vector<Case> cases = {
      {{}, "http://127.0.0.1:8080/v1", false},
      {{}, "http://models.lan/v1", false},
      {{}, "https://api.example.com/v1", true},
      {{{"http_proxy", p}}, "http://models.lan/v1", true},
      {{{"ALL_PROXY", p}}, "http://models.lan/v1", true},
      {{{"HTTP_PROXY", p}}, "http://models.lan/v1", false},  // libcurl ignores it for http too
      {{{"http_proxy", p}}, "http://localhost:8080/v1", false},
      {{{"http_proxy", p}, {"no_proxy", ".lan"}}, "http://models.lan/v1", false},
      {{}, "http://user:pw@models.lan/v1", true},
  };
  for (const auto& c : cases) {
    ScopedEnv env(ScopedEnv::Proxies(c.env));
    EXPECT_EQ(NeedsCurl(c.url), c.curl) << c.url << (c.env.empty() ? "" : " with " + c.env.back().first);
  }
}

// A process whose model server is plain http never maps libcurl: neither the
// preload at start nor the request loads it.
TEST(PlainClientTest, PlainRequestsNeverLoadLibcurl) {
  // Threadsafe death tests re-run the test binary, so each check starts in a process that has not
  // yet loaded libcurl.
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // a fresh process, libcurl not yet loaded
  ScriptedHttpServer server([](const HttpRequest&, int fd) { ScriptedHttpServer::Write(fd, Reply(200, "ok")); });
  // True once any mapped file in this process has "libcurl" in its path.
  auto mapped = [] {
    std::ifstream in("/proc/self/maps");
    std::stringstream maps;
    maps << in.rdbuf();
    return maps.str().find("libcurl") != std::string::npos;
  };
  const std::string url = server.url("/v1/models");
  // A plain-http URL must neither be preloaded nor loaded by the request. The child exits 0 only
  // if the request worked and libcurl is still unmapped.
  EXPECT_EXIT(
      {
        { curlapi::Preload preload(url); }
        auto r = Client(5s).Do(Context::Background(), Request{.url = url});
        std::exit(r && r->body == "ok" && !mapped() ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
  // An https URL does make the preload map libcurl, and the mapping outlives the Preload object,
  // whose scope ends before the check.
  EXPECT_EXIT(
      {
        { curlapi::Preload preload("https://api.example.com/v1"); }
        std::exit(mapped() ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(LineSplitterTest, SplitsAcrossChunksAndLimitsLength) {
  // Lines are split on \n with a trailing \r removed. The pieces "ab" and "c" join into "abc", an
  // empty line is kept, and Finish emits the unterminated "last".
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
  // Exactly 4 characters fits the limit of 4.
  EXPECT_TRUE(limited.Feed("1234\n", collect));
  auto r = limited.Feed("123", collect);
  ASSERT_TRUE(r);
  // The buffered "123" plus "45" makes 5 characters before the newline, one over the limit, so
  // Feed fails.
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
    // sockaddr_storage is large enough for either family. A colon in the text selects IPv6.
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
