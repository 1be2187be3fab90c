#include "tool/fetch/fetch.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/http_client.h"
#include "support/fake_model_server.h"
#include "support/forwarding_proxy.h"
#include "support/scoped_env.h"

namespace navri::tool::fetch {
namespace {

using namespace std::chrono_literals;
using testsupport::FakeModelServer;
using testsupport::Reply;

// Private addresses stay refused, except the test server's own 127.0.0.1.
bool AllButTestServer(const sockaddr* a) {
  if (a->sa_family == AF_INET &&
      reinterpret_cast<const sockaddr_in*>(a)->sin_addr.s_addr == htonl(INADDR_LOOPBACK)) {
    return false;
  }
  return http::IsPrivateAddress(a);
}

Reply Page(std::string body, std::string content_type) {
  Reply r;
  if (!content_type.empty()) r.Headers = {{"Content-Type", content_type}};
  r.Body = {{std::move(body)}};
  return r;
}

class FetchTest : public ::testing::Test {
 protected:
  std::string URL(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(server_.Port()) + path; }
  Result Fetch(const std::string& url, const std::string& more = "") {
    return New({.is_private = AllButTestServer})
        ->Execute(Context::Background(), R"({"url":")" + url + "\"" + more + "}")
        .value();
  }
  FakeModelServer server_;
};

TEST_F(FetchTest, HTMLBecomesMarkdownAndHeadersAreSent) {
  server_.Queue("GET", "/page", Page("<html><body><h1>Hi</h1><p>There <a href=\"/x\">x</a></p></body></html>",
                                     "text/html; charset=utf-8"));
  EXPECT_EQ(Fetch(URL("/page")), Ok("# Hi\n\nThere [x](/x)"));
  auto req = server_.LastRequest();
  EXPECT_EQ(req.Header("User-Agent"), std::string("Navri/1.0 (AI agent; +") + kProjectURL + ")");
  EXPECT_EQ(req.Header("Accept"), "text/html, text/plain, text/markdown, application/json, */*");
}

TEST_F(FetchTest, ContentTypes) {
  struct Case {
    std::string content_type, body;
    Result want;
  };
  std::vector<Case> cases = {
      {"", "<b>raw</b>", Ok("<b>raw</b>")},
      {"application/ld+json", R"({"a":1})", Ok(R"({"a":1})")},
      {"image/svg+xml", "<svg/>", Ok("<svg/>")},
      {"application/XHTML+xml", "<p>x</p>", Ok("x")},
      {"application/pdf", "%PDF", ErrorResult("binary content not supported (Content-Type: application/pdf)")},
      {"image/png", "\x89PNG", ErrorResult("binary content not supported (Content-Type: image/png)")},
  };
  for (const auto& c : cases) {
    server_.Queue("GET", "/doc", Page(c.body, c.content_type));
    EXPECT_EQ(Fetch(URL("/doc")), c.want) << c.content_type;
  }
  server_.Queue("GET", "/missing", testsupport::TextReply("gone", 404));
  EXPECT_EQ(Fetch(URL("/missing")), ErrorResult("HTTP 404 Not Found"));
}

TEST_F(FetchTest, LargeEndlessAndStalledBodies) {
  std::string two_mb(2 << 20, 'z');
  server_.Queue("GET", "/big", Page(two_mb, "text/plain"));
  EXPECT_EQ(Fetch(URL("/big")), Ok(std::string(kMaxContent, 'z') + "\n\n[content truncated]"));

  // Far more than is read, and then nothing: the read limit ends it.
  Reply endless;
  endless.Headers = {{"Content-Type", "text/plain"}};
  endless.Streamed = true;
  for (int i = 0; i < 400; ++i) endless.Body.push_back({std::string(65536, 'e')});
  endless.End = testsupport::Ending::kStall;
  server_.Queue("GET", "/endless", endless);
  EXPECT_EQ(Fetch(URL("/endless")), Ok(std::string(kMaxContent, 'e') + "\n\n[content truncated]"));

  Reply stall = Page("partial", "text/plain");
  stall.End = testsupport::Ending::kStall;
  server_.Queue("GET", "/stall", stall);
  auto start = std::chrono::steady_clock::now();
  Result r = Fetch(URL("/stall"), R"(,"timeout_seconds":1)");
  EXPECT_TRUE(r.IsError);
  EXPECT_TRUE(r.Content.starts_with("fetch error: ")) << r.Content;
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

TEST_F(FetchTest, PrivateTargetsAreRefusedAlsoAfterRedirects) {
  const Result refused = ErrorResult("fetching from localhost or private IPs is not allowed");
  for (std::string url : {"http://localhost/", "http://LOCALHOST:8080/x", "http://127.0.0.2/", "http://10.1.2.3/",
                          "http://169.254.169.254/latest/meta-data", "http://[::1]:80/", "http://0.0.0.0/",
                          "http://[::ffff:127.0.0.1]/", "http://[fe80::1%25eth0]/", "https://192.168.1.1/"}) {
    EXPECT_EQ(Fetch(url), refused) << url;
  }
  EXPECT_EQ(server_.RequestCount(), 0u);

  auto redirect = [](std::string to) {
    Reply r;
    r.Status = 302;
    r.Headers = {{"Location", std::move(to)}};
    return r;
  };
  std::string port = std::to_string(server_.Port());
  server_.Queue("GET", "/to-loopback", redirect("http://127.0.0.2:" + port + "/final"));
  server_.Queue("GET", "/to-localhost", redirect("http://localhost:" + port + "/final"));
  server_.Queue("GET", "/to-ok", redirect("/final"));
  server_.Handle("GET", "/final", [](const testsupport::RecordedRequest&) { return Page("arrived", "text/plain"); });
  EXPECT_EQ(Fetch(URL("/to-loopback")), refused);
  EXPECT_EQ(Fetch(URL("/to-localhost")), refused);
  EXPECT_EQ(Fetch(URL("/to-ok")), Ok("arrived"));
  EXPECT_EQ(server_.RequestCount(), 4u);
}

// A host name of this machine that resolves to a private address, or "".
std::string PrivateHostName() {
  char own[256] = {};
  ::gethostname(own, sizeof own - 1);
  for (std::string candidate : {std::string(own), std::string("vm"), std::string("localhost.localdomain")}) {
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    if (candidate.empty() || candidate == "localhost" || ::getaddrinfo(candidate.c_str(), nullptr, &hints, &res) != 0) {
      continue;
    }
    bool is_private = res != nullptr && http::IsPrivateAddress(res->ai_addr);
    ::freeaddrinfo(res);
    if (is_private) return candidate;
  }
  return "";
}

// With the production policy: the local proxy's own address is allowed, the
// target is judged, and a name that does not resolve here is left to the proxy.
TEST_F(FetchTest, BehindAProxyTheTargetIsJudged) {
  server_.Handle("GET", "/doc", [](const testsupport::RecordedRequest&) { return Page("through", "text/plain"); });
  testing::ForwardingProxy proxy(server_.Port());
  testing::ScopedEnv env(testing::ScopedEnv::Proxies({{"http_proxy", proxy.url()}}));
  const Result refused = ErrorResult("fetching from localhost or private IPs is not allowed");
  auto fetch = [](const std::string& url) {
    return New()->Execute(Context::Background(), R"({"url":")" + url + "\"}").value();
  };
  EXPECT_EQ(fetch("http://docs.invalid/doc"), Ok("through"));
  EXPECT_EQ(fetch("http://10.1.2.3/doc"), refused);
  EXPECT_EQ(fetch("http://localhost/doc"), refused);
  if (std::string name = PrivateHostName(); !name.empty()) {
    EXPECT_EQ(fetch("http://" + name + "/doc"), refused) << name;
  }
  EXPECT_EQ(proxy.targets(), std::vector<std::string>{"http://docs.invalid/doc"});
}

TEST_F(FetchTest, ProductionPolicyRefusesNamesThatResolveToPrivateAddresses) {
  // Any host name of this machine that resolves to a private address will do.
  std::string name = PrivateHostName();
  if (name.empty()) GTEST_SKIP() << "no host name resolves to a private address here";
  ASSERT_FALSE(IsPrivateHost(name, http::IsPrivateAddress));  // not decided by the name itself
  server_.Queue("GET", "/", Page("secret", "text/plain"));
  Result r = New()->Execute(Context::Background(),
                            R"({"url":"http://)" + name + ":" + std::to_string(server_.Port()) + R"(/"})")
                 .value();
  EXPECT_EQ(r, ErrorResult("fetching from localhost or private IPs is not allowed"));
  EXPECT_EQ(server_.RequestCount(), 0u);
}

TEST(FetchToolTest, ArgumentsAndURLs) {
  auto t = New();
  struct Case {
    std::string args, want;
  };
  std::vector<Case> cases = {
      {"{}", "url is required"},
      {R"({"url":5})", R"(invalid parameters: "url": expected string, got number)"},
      {R"({"url":"ftp://example.com/f"})", "only http and https URLs are supported"},
      {R"({"url":"example.com/page"})", "only http and https URLs are supported"},
      {R"({"url":"file:///etc/passwd"})", "only http and https URLs are supported"},
      {R"({"url":"http://"})", "invalid url: "},
      {R"({"url":"http://exa mple.com/"})", "invalid url: "},
  };
  for (const auto& c : cases) {
    Result r = t->Execute(Context::Background(), c.args).value();
    EXPECT_TRUE(r.IsError) << c.args;
    EXPECT_TRUE(r.Content.starts_with(c.want)) << c.args << " -> " << r.Content;
  }
  EXPECT_EQ(t->FormatCall(R"({"url":")" + std::string(81, 'u') + "\"}"), "fetch " + std::string(77, 'u') + "...");
  EXPECT_EQ(t->FormatCall(R"({"url":"https://a.b"})"), "fetch https://a.b");
  EXPECT_TRUE(t->IsReadOnly());
  EXPECT_FALSE(t->NeedsConfirm("{}"));
}

TEST(FetchToolTest, Rewrites) {
  ServiceHosts hosts;
  struct Case {
    std::string in, want;
  };
  std::vector<Case> cases = {
      {"https://github.com/owner/repo/blob/main/path/to/file.go?plain=1#L3",
       "https://raw.githubusercontent.com/owner/repo/main/path/to/file.go"},
      {"http://GitHub.com:443/o/r/blob/v1/a.md", "https://raw.githubusercontent.com/o/r/v1/a.md"},
      {"https://github.com/owner/repo", "https://github.com/owner/repo"},
      {"https://github.com/owner/repo/tree/main/dir/x", "https://github.com/owner/repo/tree/main/dir/x"},
      {"https://github.com/o/r/blob/main", "https://github.com/o/r/blob/main"},
      {"https://gist.github.com/user/abc123", "https://gist.githubusercontent.com/user/abc123/raw"},
      {"https://example.com/o/r/blob/main/f", "https://example.com/o/r/blob/main/f"},
  };
  for (const auto& c : cases) EXPECT_EQ(RewriteURL(c.in, hosts), c.want) << c.in;
}

TEST(FetchToolTest, ContentTypeTests) {
  struct Case {
    std::string ct;
    bool text, html;
  };
  std::vector<Case> cases = {
      {"", true, false},
      {"text/html; charset=UTF-8", true, true},
      {"TEXT/PLAIN", true, false},
      {"application/xhtml+xml", true, true},
      {"application/json", true, false},
      {"application/vnd.api+json", true, false},
      {"application/x-yaml", true, false},
      {"application/toml", true, false},
      {"application/x-sh", true, false},
      {"application/sql", true, false},
      {"application/javascript", true, false},
      {"application/octet-stream", false, false},
      {"video/mp4", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsTextContent(c.ct), c.text) << c.ct;
    EXPECT_EQ(IsHTML(c.ct), c.html) << c.ct;
  }
  EXPECT_EQ(StatusText(404), "Not Found");
  EXPECT_EQ(StatusText(503), "Service Unavailable");
}

TEST(FetchToolTest, PrivateHostLiterals) {
  struct Case {
    std::string host;
    bool is_private;
  };
  std::vector<Case> cases = {
      {"localhost", true},   {"127.0.0.1", true},   {"127.8.9.10", true}, {"10.1.2.3", true},
      {"172.16.0.1", true},  {"172.32.0.1", false}, {"192.168.0.1", true}, {"169.254.169.254", true},
      {"0.0.0.0", true},     {"::1", true},         {"[::1]", true},      {"::", true},
      {"fc00::1", true},     {"fd12::1", true},     {"fe80::1%eth0", true}, {"::ffff:10.0.0.1", true},
      {"8.8.8.8", false},    {"2001:4860::8888", false}, {"example.com", false}, {"localhost.example", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsPrivateHost(c.host, http::IsPrivateAddress), c.is_private) << c.host;
}

}  // namespace
}  // namespace navri::tool::fetch
