#include "tool/fetch/html.h"

#include <algorithm>
#include <cstring>
#include <unordered_set>
#include <vector>

#include "base/text.h"

namespace navri::tool::fetch {

namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }
bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

const std::unordered_set<std::string_view> kVoid = {"area", "base", "br", "col", "embed", "hr", "img", "input",
                                                    "link", "meta", "param", "source", "track", "wbr", "keygen"};
const std::unordered_set<std::string_view> kRawText = {"script", "style", "textarea", "title", "xmp",
                                                       "iframe", "noembed", "noframes"};
// Start tags that end an open paragraph.
const std::unordered_set<std::string_view> kClosesP = {
    "address", "article", "aside", "blockquote", "div", "dl", "fieldset", "footer", "form", "h1", "h2", "h3", "h4",
    "h5", "h6", "header", "hr", "main", "nav", "ol", "p", "pre", "section", "table", "ul", "figure", "details"};
// Elements a sibling of the same kind closes.
const std::unordered_set<std::string_view> kSelfClosingSiblings = {"option", "tr", "td", "th"};
// Where the search for an element to close implicitly stops.
const std::unordered_set<std::string_view> kScope = {"button", "table", "td", "th", "caption", "html",
                                                     "marquee", "object", "applet", "template"};

// Pops through the nearest open element named in names, unless a scope
// boundary or one of stop comes first.
void CloseNearest(std::vector<std::string>& stack, std::initializer_list<std::string_view> names,
                  std::initializer_list<std::string_view> stop) {
  for (size_t i = stack.size(); i-- > 0;) {
    std::string_view t = stack[i];
    if (std::find(names.begin(), names.end(), t) != names.end()) {
      stack.resize(i);
      return;
    }
    if (kScope.contains(t) || std::find(stop.begin(), stop.end(), t) != stop.end()) return;
  }
}

}  // namespace

void Document::Free::operator()(GumboOutput* o) const { gumbo_destroy_output(&kGumboDefaultOptions, o); }

int EstimateNesting(std::string_view s, int stop_at) {
  std::vector<std::string> stack;
  int deepest = 0;
  size_t i = 0;
  const size_t n = s.size();
  while ((i = s.find('<', i)) != std::string_view::npos) {
    if (s.compare(i, 4, "<!--") == 0) {
      size_t e = s.find("-->", i + 4);
      if (e == std::string_view::npos) break;
      i = e + 3;
      continue;
    }
    bool end = i + 1 < n && s[i + 1] == '/';
    size_t j = i + (end ? 2 : 1);
    if (j >= n || !IsAlpha(s[j])) {
      ++i;
      continue;
    }
    size_t k = j;
    std::string name;
    while (k < n && !IsSpace(s[k]) && s[k] != '>' && s[k] != '/') name += Lower(s[k++]);
    size_t gt = s.find('>', k);
    if (gt == std::string_view::npos) break;
    bool self_closed = s[gt - 1] == '/';
    i = gt + 1;
    if (end) {
      auto it = std::find(stack.rbegin(), stack.rend(), name);
      if (it != stack.rend()) stack.erase(std::next(it).base(), stack.end());
      continue;
    }
    if (kVoid.contains(name) || self_closed) continue;
    if (kRawText.contains(name)) {
      // Skip to the matching end tag; nothing inside is markup.
      std::string close = "</" + name;
      size_t p = i;
      for (;; ++p) {
        p = s.find("</", p);
        if (p == std::string_view::npos) break;
        size_t m = 0;
        while (m < close.size() && p + m < n && Lower(s[p + m]) == close[m]) ++m;
        if (m == close.size()) break;
      }
      if (p == std::string_view::npos) break;
      i = p;
      continue;
    }
    if (kClosesP.contains(name) || name == "li" || name == "dt" || name == "dd") CloseNearest(stack, {"p"}, {});
    if (name == "li") CloseNearest(stack, {"li"}, {"ul", "ol"});
    if (name == "dt" || name == "dd") CloseNearest(stack, {"dt", "dd"}, {"dl"});
    if (!stack.empty() && stack.back() == name && kSelfClosingSiblings.contains(name)) stack.pop_back();
    stack.push_back(std::move(name));
    deepest = std::max(deepest, static_cast<int>(stack.size()));
    if (deepest >= stop_at) break;
  }
  return deepest;
}

navri::Result<Document> ParseHTML(std::string_view html) {
  if (EstimateNesting(html) > kMaxNesting) return Fail(Error("document nested too deeply"));
  Document doc;
  auto text = std::make_shared<const std::string>(html);
  GumboOptions opts = kGumboDefaultOptions;
  opts.max_errors = 0;  // the errors are not used; do not collect them
  GumboOutput* out = gumbo_parse_with_options(&opts, text->data(), text->size());
  if (out == nullptr) return Fail(Error("cannot parse the document"));
  doc.text_ = std::move(text);
  doc.out_.reset(out);
  return doc;
}

std::string_view Attribute(const GumboNode* node, const char* name) {
  if (node == nullptr || node->type != GUMBO_NODE_ELEMENT) return {};
  const GumboAttribute* a = gumbo_get_attribute(&node->v.element.attributes, name);
  return a ? std::string_view(a->value) : std::string_view();
}

bool HasClass(const GumboNode* node, std::string_view cls) {
  std::string_view list = Attribute(node, "class");
  size_t i = 0;
  while (i < list.size()) {
    while (i < list.size() && IsSpace(list[i])) ++i;
    size_t j = i;
    while (j < list.size() && !IsSpace(list[j])) ++j;
    if (j > i && list.substr(i, j - i) == cls) return true;
    i = j;
  }
  return false;
}

std::string TextContent(const GumboNode* node) {
  std::string out;
  // Iterative, so a deep tree cannot exhaust the stack.
  std::vector<std::pair<const GumboNode*, unsigned>> stack{{node, 0}};
  while (!stack.empty()) {
    auto& [n, next] = stack.back();
    if (n->type == GUMBO_NODE_TEXT || n->type == GUMBO_NODE_WHITESPACE || n->type == GUMBO_NODE_CDATA) {
      out += n->v.text.text;
      stack.pop_back();
      continue;
    }
    if (n->type != GUMBO_NODE_ELEMENT && n->type != GUMBO_NODE_TEMPLATE && n->type != GUMBO_NODE_DOCUMENT) {
      stack.pop_back();
      continue;
    }
    const GumboVector& children = n->type == GUMBO_NODE_DOCUMENT ? n->v.document.children : n->v.element.children;
    if (next >= children.length) {
      stack.pop_back();
      continue;
    }
    const auto* child = static_cast<const GumboNode*>(children.data[next++]);
    stack.emplace_back(child, 0);
  }
  return out;
}

std::string CleanText(std::string_view s) {
  s = text::TrimSpace(s);
  std::string out;
  out.reserve(s.size());
  bool space = false;
  for (char c : s) {
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
      space = !out.empty();
      continue;
    }
    if (space) out += ' ';
    space = false;
    out += c;
  }
  return out;
}

}  // namespace navri::tool::fetch
