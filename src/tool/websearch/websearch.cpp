/*
 * Runs a web search by POSTing a form to the results service's /html/ page and turning the
 * returned HTML into a numbered text list. Execute validates the arguments, builds the form with
 * BuildForm and calls Search, which retries DoRequest up to kAttempts times under one deadline.
 * ParseResults then walks the Gumbo tree for result blocks, using ResultURL to unwrap the
 * service's redirect links. FormatResults prints whatever survives the max_results cut. Request
 * and parse failures come back as error Results, not as errors from Execute.
 */
#include "tool/websearch/websearch.h"

#include <optional>

#include <fmt/format.h>

#include "base/text.h"
#include "base/url.h"

#include "base/http_client.h"
#include "tool/args.h"
#include "tool/fetch/fetch.h"
#include "tool/fetch/html.h"

namespace navri::tool::websearch {

namespace {

// Caps response bodies at 1048576 bytes (1 MiB) through req.max_body in DoRequest.
constexpr size_t kMaxBody = 1048576;
constexpr const char* kUserAgent =
    "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0.0.0 "
    "Safari/537.36";

// Form encoding: letters, digits and -_.~ stay, a blank is "+", the rest %XX.
std::string FormEscape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // Each byte is handled on its own, so a multi-byte UTF-8 character becomes one %XX per byte. For
  // example, "c++ é" becomes "c%2B%2B+%C3%A9".
  for (unsigned char c : s) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      // Writes the high nibble, then the low nibble, in upper case: byte 0x2F gives "%2F".
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

bool IsElement(const GumboNode* n, GumboTag tag) { return n->type == GUMBO_NODE_ELEMENT && n->v.element.tag == tag; }

const GumboVector* ChildrenOf(const GumboNode* n) {
  // Gumbo keeps a template node's children in the element member, so templates are walked like
  // elements. Text, comment and other leaf nodes return nullptr, which ends the descent there.
  if (n->type == GUMBO_NODE_ELEMENT || n->type == GUMBO_NODE_TEMPLATE) return &n->v.element.children;
  if (n->type == GUMBO_NODE_DOCUMENT) return &n->v.document.children;
  return nullptr;
}

// The first element "a" with the class, depth-first in document order.
const GumboNode* FindLink(const GumboNode* root, std::string_view cls) {
  std::vector<const GumboNode*> stack{root};
  while (!stack.empty()) {
    const GumboNode* n = stack.back();
    stack.pop_back();
    if (IsElement(n, GUMBO_TAG_A) && fetch::HasClass(n, cls)) return n;
    if (const GumboVector* c = ChildrenOf(n)) {
      // Children are pushed last to first so the first child is popped next; this keeps the search
      // in document order.
      for (unsigned i = c->length; i-- > 0;) stack.push_back(static_cast<const GumboNode*>(c->data[i]));
    }
  }
  return nullptr;
}

// The value of a query parameter, still encoded; nullopt when absent.
std::optional<std::string_view> QueryParam(std::string_view url, std::string_view name) {
  size_t q = url.find('?');
  if (q == std::string_view::npos) return std::nullopt;
  std::string_view query = url.substr(q + 1);
  // Any fragment is cut off first, so in "?a=1#b" the value of a is "1".
  query = query.substr(0, query.find('#'));
  for (std::string_view pair : text::Split(query, "&")) {
    // The name must be followed directly by '=', so a lookup of uddg does not match a parameter
    // named uddgx, and a bare "uddg" without '=' counts as absent. The first matching pair wins.
    if (pair.size() > name.size() && pair.starts_with(name) && pair[name.size()] == '=') {
      return pair.substr(name.size() + 1);
    }
  }
  return std::nullopt;
}

bool IsWebURL(std::string_view url) {
  std::string lower = text::ToLower(url.substr(0, 8));
  return lower.starts_with("http://") || lower.starts_with("https://");
}

}  // namespace

std::string ResultURL(std::string_view href, const fetch::ServiceHosts& hosts) {
  // A scheme-relative href such as "//host/l/?uddg=..." gets "https:" prepended so that ParseURL
  // can read its host.
  std::string url = href.starts_with("//") ? "https:" + std::string(href) : std::string(href);
  auto parts = fetch::ParseURL(url);
  if (!parts) return url;
  std::string_view host = parts->host;
  std::string_view links = hosts.search_links;
  bool service = host == links || (host.size() > links.size() && host.ends_with(links) &&
                                   host[host.size() - links.size() - 1] == '.');
  if (!service || !parts->path.starts_with("/l/")) return url;
  auto target = QueryParam(url, "uddg");
  // Anything that is not a service redirect, or that lacks uddg, is returned as built, keeping the
  // https prefix if one was added.
  if (!target) return url;
  std::string decoded = url::PercentDecode(*target);
  // The decoded target is used only when it is an http or https URL; otherwise the redirect link
  // itself is kept.
  return IsWebURL(decoded) ? decoded : url;
}

std::string BuildForm(std::string_view query, std::string_view region) {
  // Region and query are escaped separately and joined around the fixed kp field. Query "a b" with
  // region "us-en" gives "kl=us-en&kp=-1&q=a+b".
  return "kl=" + FormEscape(region) + "&kp=-1&q=" + FormEscape(query);
}

navri::Result<std::vector<searchResult>> ParseResults(std::string_view html) {
  auto doc = fetch::ParseHTML(html);
  if (!doc) return Fail(doc.error().Wrap("parse HTML"));
  std::vector<searchResult> out;
  // A parsed document without a root yields an empty list rather than an error.
  if (doc->root() == nullptr) return out;
  std::vector<const GumboNode*> stack{doc->root()};
  while (!stack.empty()) {
    const GumboNode* n = stack.back();
    stack.pop_back();
    // A div must carry both classes. Once it matches, its subtree is not searched further
    // (continue), so nested blocks are never counted twice.
    if (IsElement(n, GUMBO_TAG_DIV) && fetch::HasClass(n, "result") && fetch::HasClass(n, "results_links")) {
      searchResult r;
      if (const GumboNode* a = FindLink(n, "result__a")) {
        // The href is unwrapped with a default-constructed ServiceHosts, not with hosts from the
        // tool's options.
        r.URL = ResultURL(fetch::Attribute(a, "href"));
        r.Title = fetch::CleanText(fetch::TextContent(a));
      }
      if (const GumboNode* s = FindLink(n, "result__snippet")) r.Description = fetch::CleanText(fetch::TextContent(s));
      // A block that lacks a title or a URL is dropped, while a missing snippet only leaves
      // Description empty.
      if (!r.Title.empty() && !r.URL.empty()) out.push_back(std::move(r));
      continue;
    }
    if (const GumboVector* c = ChildrenOf(n)) {
      for (unsigned i = c->length; i-- > 0;) stack.push_back(static_cast<const GumboNode*>(c->data[i]));
    }
  }
  return out;
}

std::string FormatResults(const std::vector<searchResult>& results) {
  std::string out;
  for (size_t i = 0; i < results.size(); ++i) {
    if (i > 0) out += '\n';
    const auto& r = results[i];
    // Entries are numbered from 1 and separated by a blank line: two results give "1. T\n
    // U\n\n2. ...".
    out += fmt::format("{}. {}\n   {}\n", i + 1, r.Title, r.URL);
    if (!r.Description.empty()) out += fmt::format("   {}\n", r.Description);
  }
  return out;
}

WebSearchTool::WebSearchTool(Options opts) : opts_(std::move(opts)) {
  // An empty base_url is filled in once at construction, so DoRequest always appends "/html/" to a
  // full scheme and host.
  if (opts_.base_url.empty()) opts_.base_url = "https://" + fetch::ServiceHosts().search;
}

std::string WebSearchTool::Description() const {
  return "Search the web using DuckDuckGo. Returns results with titles, URLs and descriptions. Use it to find "
         "current information, documentation and guides. Returns at most 10 results; then use the fetch tool on "
         "promising URLs to get the full page.";
}

std::string WebSearchTool::Parameters() const {
  return R"J({"type":"object","properties":{)J"
         R"J("query":{"type":"string","description":"Search query"},)J"
         R"J("region":{"type":"string","description":"Region for search results, e.g. 'us-en', 'ru-ru', 'de-de' (default: no region)"},)J"
         R"J("max_results":{"type":"integer","description":"Maximum number of results to return, 1-10 (default: 10)"}},)J"
         R"J("required":["query"]})J";
}

std::string WebSearchTool::FormatCall(std::string_view arguments) const {
  return FormatCallLabel("web_search", arguments, "query", 80);
}

navri::Result<std::string> WebSearchTool::DoRequest(const Context& ctx, const std::string& form) const {
  http::Request req;
  req.method = "POST";
  req.url = opts_.base_url + "/html/";
  req.body = form;
  req.max_body = kMaxBody;
  http::SetHeader(req.headers, "User-Agent", kUserAgent);
  http::SetHeader(req.headers, "Content-Type", "application/x-www-form-urlencoded");
  http::SetHeader(req.headers, "Accept", "text/html");
  http::SetHeader(req.headers, "Accept-Language", "en-US,en;q=0.9");
  // The redirect policy returns success for every redirect it is asked about, so the client goes
  // on to the redirect target.
  req.redirect_policy = [](const std::string&, int) -> navri::Result<void> { return {}; };
  auto resp = http::Client().Do(ctx, req);
  if (!resp) return Fail(resp.error().Wrap("execute request"));
  // Only status 200 counts. Any other final status becomes an error that Search may retry.
  if (resp->status != 200) return Fail(Errorf("unexpected status: {}", resp->status));
  return std::move(resp->body);
}

navri::Result<std::string> WebSearchTool::Search(const Context& ctx, const std::string& form) const {
  Error last;
  // With the default options, a failing search makes 3 requests, waiting 1 s and then 2 s between
  // them, all inside the deadline that Execute sets.
  for (int attempt = 1; attempt <= kAttempts; ++attempt) {
    auto body = DoRequest(ctx, form);
    if (body) return body;
    last = body.error();
    // A cancelled or expired context stops the retries at once and reports the context's error
    // instead of the request error.
    if (ctx.Done()) return Fail(ctx.Err());
    if (attempt == kAttempts) break;
    // A true result from WaitFor is treated as the context ending during the wait, which also ends
    // the loop with the context's error.
    if (ctx.WaitFor(attempt == 1 ? opts_.first_wait : opts_.second_wait)) return Fail(ctx.Err());
  }
  // Only the last attempt's error is kept, wrapped with the attempt count.
  return Fail(last.Wrap(fmt::format("all {} attempts failed", kAttempts)));
}

navri::Result<Result> WebSearchTool::Execute(const Context& ctx, std::string_view arguments) {
  auto args = Args::Parse(arguments);
  if (!args) return InvalidParams(args.error());
  std::string query = args->String("query");
  std::string region = args->String("region");
  int64_t max = args->Int("max_results");
  if (args->Err()) return InvalidParams(args->Err());
  // An empty query is returned as an error Result rather than an invalid-parameters error.
  if (query.empty()) return ErrorResult("query is required");
  // An out-of-range max_results, such as 0 or 25, becomes kMaxResults, which is 10.
  if (max < 1 || max > kMaxResults) max = kMaxResults;
  if (region.empty()) region = "wt-wt";

  // One deadline over every attempt and the waits between them.
  auto [search_ctx, cancel] = WithTimeout(ctx, opts_.deadline);
  auto page = Search(search_ctx, BuildForm(query, region));
  // cancel runs as soon as Search returns, so parsing and formatting are not bound by the search
  // deadline.
  cancel();
  if (!page) return ErrorResult("search error: " + page.error().Message());

  auto results = ParseResults(*page);
  if (!results) return ErrorResult("search error: " + results.error().Message());
  // The cut happens after parsing: a page with 30 blocks and max 5 keeps the first 5 in page
  // order.
  if (results->size() > static_cast<size_t>(max)) results->resize(static_cast<size_t>(max));
  if (results->empty()) return Ok("No results found.");
  return Ok(FormatResults(*results));
}

std::shared_ptr<WebSearchTool> New(Options opts) { return std::make_shared<WebSearchTool>(std::move(opts)); }

}  // namespace navri::tool::websearch
