/*
 * These tests run the web search tool against a local fake server that records each request. The
 * tool posts a form to /html/, and the server replies with a saved results page, which the tool
 * parses into a numbered list. Search points the tool at the server and shortens the waits between
 * retries. The tests then cover retries, deadline and cancellation, reading an endless page, and
 * the helpers BuildForm, FormatResults, ParseResults and ResultURL on their own.
 */
#include "tool/websearch/websearch.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "support/fake_model_server.h"

namespace navri::tool::websearch {
namespace {

using namespace std::chrono_literals;
using testsupport::FakeModelServer;
using testsupport::Reply;

// The saved page, found from the source folder that ctest names, or from this file.
std::string Fixture() {
  // ctest may name the source folder in NAVRI_SOURCE_DIR; without it, the folder of this source
  // file is used.
  const char* root = std::getenv("NAVRI_SOURCE_DIR");
  std::filesystem::path dir = root != nullptr ? std::filesystem::path(root) / "tests/tool/websearch"
                                              : std::filesystem::path(__FILE__).parent_path();
  std::ifstream f(dir / "testdata" / "results.html");
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// The page is sent as a single body chunk with the given status.
Reply HTMLPage(std::string body, int status = 200) {
  Reply r;
  r.Status = status;
  r.Headers = {{"Content-Type", "text/html; charset=utf-8"}};
  r.Body = {{std::move(body)}};
  return r;
}

// The second result has no description, so it has no third line. A blank line separates entries.
const std::string kFirstThree =
    "1. Gumbo \u2014 an HTML5 parser\n"
    "   https://example.org/gumbo\n"
    "   A pure-C HTML5 parser, tested against html5lib.\n"
    "\n"
    "2. Sponsored: parsing services\n"
    "   https://ads.example.com/\n"
    "\n"
    "3. Inner\n"
    "   https://example.com/inner\n";

class WebSearchTest : public ::testing::Test {
 protected:
  Result Search(const std::string& args, Options opts = {}, const Context& ctx = Context::Background()) {
    // Waits still equal to 1s and 2s are cut to 20ms and 40ms so retry tests run fast. A test that
    // gives other waits keeps them.
    opts.base_url = "http://127.0.0.1:" + std::to_string(server_.Port());
    if (opts.first_wait == 1s) opts.first_wait = 20ms;
    if (opts.second_wait == 2s) opts.second_wait = 40ms;
    return New(opts)->Execute(ctx, args).value();
  }
  FakeModelServer server_;
};

TEST_F(WebSearchTest, PostsTheFormAndFormatsResults) {
  server_.Handle("POST", "/html/", [](const testsupport::RecordedRequest&) { return HTMLPage(Fixture()); });
  // The query is form-encoded, with a space as "+", "+" as %2B and "&" as %26. The region defaults
  // to wt-wt and kp=-1 is always sent. The headers imitate a desktop browser.
  EXPECT_EQ(Search(R"({"query":"c++ gumbo & html","max_results":3})"), Ok(kFirstThree));
  auto req = server_.LastRequest();
  EXPECT_EQ(req.Target, "/html/");
  EXPECT_EQ(req.Body, "kl=wt-wt&kp=-1&q=c%2B%2B+gumbo+%26+html");
  EXPECT_EQ(req.Header("Content-Type"), "application/x-www-form-urlencoded");
  EXPECT_EQ(req.Header("Accept"), "text/html");
  EXPECT_EQ(req.Header("Accept-Language"), "en-US,en;q=0.9");
  EXPECT_TRUE(req.Header("User-Agent").starts_with("Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7)"));

  // Redirect links and links without a scheme become addresses fetch can open.
  std::string all = Search(R"({"query":"x","region":"ru-ru"})").Content;
  EXPECT_TRUE(all.starts_with("1. Gumbo")) << all;
  EXPECT_NE(all.find("Result five\n   https://r5.example/?a=1&b=%C3%A9\n"), std::string::npos) << all;
  EXPECT_NE(all.find("Result six\n   https://r6.example/six\n"), std::string::npos) << all;
  EXPECT_EQ(server_.LastRequest().Body, "kl=ru-ru&kp=-1&q=x");

  struct Case {
    std::string more;
    std::string last;  // the last result shown
  };
  // The fixture holds more results than are ever shown. With no limit, 0, 11 or a negative value,
  // the list ends at entry 10 and "twelve" never appears, while 1 keeps only the first. The last
  // entry is the text after the last blank line.
  std::vector<Case> cases = {
      {"", "10. Result eleven\n"}, {R"(,"max_results":0)", "10. Result eleven\n"}, {R"(,"max_results":11)", "10. Result eleven\n"},
      {R"(,"max_results":-5)", "10. Result eleven\n"}, {R"(,"max_results":1)", "1. Gumbo"},
  };
  for (const auto& c : cases) {
    std::string out = Search(R"({"query":"q")" + c.more + "}").Content;
    auto pos = out.rfind("\n\n");
    std::string last = pos == std::string::npos ? out : out.substr(pos + 2);
    EXPECT_TRUE(last.starts_with(c.last)) << c.more << ": " << out;
    EXPECT_EQ(out.find("twelve"), std::string::npos) << c.more;
  }
}

TEST_F(WebSearchTest, NoResultsIsNotAnError) {
  // A page with no results gives an ordinary result, not an error.
  server_.Queue("POST", "/html/", HTMLPage("<html><body><div class=\"no-results\">No results.</div></body></html>"));
  EXPECT_EQ(Search(R"({"query":"zzzz"})"), Ok("No results found."));
}

// Two 503 replies are retried and the third request succeeds. Three 429 replies use up all
// attempts, and the error names the last status. The request count keeps adding up across the
// test, reaching 6.
TEST_F(WebSearchTest, RetriesThenSucceedsOrGivesUp) {
  server_.Queue("POST", "/html/", HTMLPage("busy", 503));
  server_.Queue("POST", "/html/", HTMLPage("busy", 503));
  server_.Queue("POST", "/html/", HTMLPage(Fixture()));
  EXPECT_EQ(Search(R"({"query":"q","max_results":3})"), Ok(kFirstThree));
  EXPECT_EQ(server_.RequestCount(), 3u);

  for (int i = 0; i < 3; ++i) server_.Queue("POST", "/html/", HTMLPage("busy", 429));
  EXPECT_EQ(Search(R"({"query":"q"})"), ErrorResult("search error: all 3 attempts failed: unexpected status: 429"));
  EXPECT_EQ(server_.RequestCount(), 6u);
}

// A reply that never ends, with 10s waits, must still stop at the 300ms deadline, which bounds the
// attempts and the waits together.
TEST_F(WebSearchTest, DeadlineCoversAttemptsAndWaits) {
  Reply stall = HTMLPage("<html>");
  stall.End = testsupport::Ending::kStall;
  server_.Handle("POST", "/html/", [&](const testsupport::RecordedRequest&) { return stall; });
  auto start = std::chrono::steady_clock::now();
  Result r = Search(R"({"query":"q"})", {.first_wait = 10s, .second_wait = 10s, .deadline = 300ms});
  EXPECT_EQ(r, ErrorResult("search error: context deadline exceeded"));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);

  // Cancellation during the wait between attempts ends the search at once.
  server_.Handle("POST", "/html/", [](const testsupport::RecordedRequest&) { return HTMLPage("busy", 500); });
  auto [ctx, cancel] = WithCancel(Context::Background());
  // The jthread joins when the test ends. cancel is copied into the lambda so the thread does not
  // depend on the structured binding.
  std::jthread canceller([cancel = cancel] {
    std::this_thread::sleep_for(200ms);
    cancel();
  });
  start = std::chrono::steady_clock::now();
  r = Search(R"({"query":"q"})", {.first_wait = 10s, .second_wait = 10s}, ctx);
  EXPECT_EQ(r, ErrorResult("search error: context canceled"));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

// The page is followed by 100 chunks of 64 KiB spaces and then a stall. The first three results
// still come back, so the tool stops reading after a bounded amount instead of waiting for the
// end.
TEST_F(WebSearchTest, EndlessPageIsReadUpToTheLimit) {
  Reply endless;
  endless.Headers = {{"Content-Type", "text/html"}};
  endless.Streamed = true;
  endless.Body.push_back({Fixture()});
  for (int i = 0; i < 100; ++i) endless.Body.push_back({std::string(65536, ' ')});
  endless.End = testsupport::Ending::kStall;
  server_.Queue("POST", "/html/", endless);
  EXPECT_EQ(Search(R"({"query":"q","max_results":3})"), Ok(kFirstThree));
}

TEST(WebSearchToolTest, PiecesAndArguments) {
  struct Form {
    std::string query, region, want;
  };
  // The form escapes "=", "&", "/" and "?". It keeps "~_.-" as they are and percent-encodes each
  // UTF-8 byte of other letters.
  for (const auto& f : std::vector<Form>{{"a b", "wt-wt", "kl=wt-wt&kp=-1&q=a+b"},
                                         {"x=1&y/z?", "us-en", "kl=us-en&kp=-1&q=x%3D1%26y%2Fz%3F"},
                                         {"ёж ~_.-", "ru-ru", "kl=ru-ru&kp=-1&q=%D1%91%D0%B6+~_.-"}}) {
    EXPECT_EQ(BuildForm(f.query, f.region), f.want);
  }
  // The description line is left out when it is empty.
  EXPECT_EQ(FormatResults({{"T1", "https://a", "D1"}, {"T2", "https://b", ""}}),
            "1. T1\n   https://a\n   D1\n\n2. T2\n   https://b\n");
  // An empty page parses to no results rather than to an error.
  EXPECT_EQ(ParseResults("").value(), std::vector<searchResult>{});

  struct Link {
    std::string href, want;
  };
  // Only links on duckduckgo.com, with the path /l/ and a uddg value that decodes to an http or
  // https address, are unwrapped. The host check ignores case and rejects look-alike hosts. Any
  // other link is kept, with https: added when it starts with "//". Bad percent escapes like "%%2"
  // stay as they are.
  for (const auto& l : std::vector<Link>{
           {"//duckduckgo.com/l/?uddg=https%3A%2F%2Fa.example%2Fx%3Fq%3D1&rut=9", "https://a.example/x?q=1"},
           {"https://DuckDuckGo.com/l/?rut=9&uddg=http%3A%2F%2Fb.example", "http://b.example"},
           {"//duckduckgo.com/l/?rut=9", "https://duckduckgo.com/l/?rut=9"},
           {"//duckduckgo.com/l/?uddg=javascript%3Aalert(1)", "https://duckduckgo.com/l/?uddg=javascript%3Aalert(1)"},
           {"//duckduckgo.com/y.js?uddg=https%3A%2F%2Fad.example", "https://duckduckgo.com/y.js?uddg=https%3A%2F%2Fad.example"},
           {"https://evil.example/l/?uddg=https%3A%2F%2Fc.example", "https://evil.example/l/?uddg=https%3A%2F%2Fc.example"},
           {"https://notduckduckgo.com/l/?uddg=https%3A%2F%2Fc.example", "https://notduckduckgo.com/l/?uddg=https%3A%2F%2Fc.example"},
           {"//duckduckgo.com/l/?uddg=https%3A%2F%2Fd.example%2F100%%2", "https://d.example/100%%2"},
           {"https://plain.example/page", "https://plain.example/page"},
           {"", ""},
       }) {
    EXPECT_EQ(ResultURL(l.href), l.want) << l.href;
  }

  auto t = New();
  EXPECT_EQ(t->Execute(Context::Background(), "{}").value(), ErrorResult("query is required"));
  EXPECT_EQ(t->Execute(Context::Background(), R"({"query":"q","max_results":"3"})").value(),
            ErrorResult(R"(invalid parameters: "max_results": expected integer, got string)"));
  EXPECT_EQ(t->FormatCall(R"({"query":"latest gumbo release"})"), "web_search latest gumbo release");
  // A 90-character query is shown as 77 characters followed by "...".
  EXPECT_EQ(t->FormatCall(R"({"query":")" + std::string(90, 'q') + "\"}"), "web_search " + std::string(77, 'q') + "...");
  EXPECT_TRUE(t->IsReadOnly());
  EXPECT_FALSE(t->NeedsConfirm("{}"));
}

}  // namespace
}  // namespace navri::tool::websearch
