// HTML to Markdown: block elements become blocks separated by blank lines;
// inline content is gathered into paragraphs with white space collapsed.

#include <algorithm>
#include <string>
#include <unordered_set>
#include <vector>

#include "base/text.h"
#include "tool/fetch/html.h"

namespace navri::tool::fetch {

namespace {

// Below this depth a subtree is reduced to its plain text.
constexpr int kMaxDepth = 256;
// Stands for a line break inside inline text until the paragraph is finished.
constexpr char kBreak = '\x01';

std::string_view Tag(const GumboNode* n) {
  if (n->type != GUMBO_NODE_ELEMENT && n->type != GUMBO_NODE_TEMPLATE) return {};
  if (n->v.element.tag != GUMBO_TAG_UNKNOWN) return gumbo_normalized_tagname(n->v.element.tag);
  GumboStringPiece piece = n->v.element.original_tag;
  gumbo_tag_from_original_text(&piece);
  return {piece.data, piece.length};
}

const std::unordered_set<std::string_view> kSkipped = {"script", "style", "template", "head", "noscript",
                                                       "svg",    "math",  "iframe",   "object", "canvas"};

const std::unordered_set<std::string_view> kBlocks = {
    "address", "article", "aside",  "blockquote", "body",   "center", "dd",     "details", "dialog", "dir",
    "div",     "dl",      "dt",     "fieldset",   "figcaption", "figure", "footer", "form",    "h1",     "h2",
    "h3",      "h4",      "h5",     "h6",         "header", "hgroup", "hr",     "li",      "main",   "menu",
    "nav",     "ol",      "p",      "pre",        "section", "summary", "table", "tbody",   "td",     "tfoot",
    "th",      "thead",   "tr",     "ul",         "caption", "html",
};

bool IsBlock(const GumboNode* n) { return kBlocks.contains(Tag(n)); }

const GumboVector& Children(const GumboNode* n) {
  return n->type == GUMBO_NODE_DOCUMENT ? n->v.document.children : n->v.element.children;
}

template <class F>
void ForChildren(const GumboNode* n, F f) {
  if (n->type != GUMBO_NODE_ELEMENT && n->type != GUMBO_NODE_TEMPLATE && n->type != GUMBO_NODE_DOCUMENT) return;
  const GumboVector& c = Children(n);
  for (unsigned i = 0; i < c.length; ++i) f(static_cast<const GumboNode*>(c.data[i]));
}

bool IsWs(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

// Runs of white space made one blank.
void AppendCollapsed(std::string& out, std::string_view s) {
  for (char c : s) {
    if (IsWs(c)) {
      if (out.empty() || out.back() != ' ') out += ' ';
    } else {
      out += c;
    }
  }
}

// A finished paragraph: white space collapsed and trimmed, breaks made hard.
std::string FinishInline(std::string_view s) {
  std::string collapsed;
  AppendCollapsed(collapsed, s);
  std::string out;
  out.reserve(collapsed.size());
  for (size_t i = 0; i < collapsed.size(); ++i) {
    char c = collapsed[i];
    if (c == kBreak) {
      while (!out.empty() && out.back() == ' ') out.pop_back();
      out += "  \n";
      while (i + 1 < collapsed.size() && collapsed[i + 1] == ' ') ++i;
      continue;
    }
    out += c;
  }
  size_t b = out.find_first_not_of(' ');
  if (b == std::string::npos) return "";
  size_t e = out.find_last_not_of(" \n");
  out = out.substr(b, e - b + 1);
  if (out.ends_with("  ")) out.erase(out.find_last_not_of(' ') + 1);
  return out;
}

// Single line: breaks become blanks (headings, table cells).
std::string OneLine(std::string s) {
  std::replace(s.begin(), s.end(), kBreak, ' ');
  return FinishInline(s);
}

// Prefixes the first line with first, every other non-empty line with rest
// and empty lines with empty.
std::string PrefixLines(std::string_view s, std::string_view first, std::string_view rest,
                        std::string_view empty = "") {
  std::string out;
  size_t pos = 0;
  bool is_first = true;
  for (;;) {
    size_t nl = s.find('\n', pos);
    std::string_view line = s.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    if (is_first) {
      out += first;
    } else {
      out += line.empty() ? empty : rest;
    }
    out += line;
    is_first = false;
    if (nl == std::string_view::npos) break;
    out += '\n';
    pos = nl + 1;
  }
  return out;
}

size_t LongestRun(std::string_view s, char c) {
  size_t best = 0, run = 0;
  for (char x : s) {
    run = x == c ? run + 1 : 0;
    best = std::max(best, run);
  }
  return best;
}

std::string CodeSpan(std::string text) {
  std::string collapsed;
  AppendCollapsed(collapsed, text);
  if (collapsed.empty() || collapsed == " ") return "";
  std::string ticks(LongestRun(collapsed, '`') + 1, '`');
  bool pad = collapsed.front() == '`' || collapsed.back() == '`';
  return ticks + (pad ? " " : "") + collapsed + (pad ? " " : "") + ticks;
}

// "language-go" or "lang-go" in a class list.
std::string Language(const GumboNode* n) {
  std::string_view list = Attribute(n, "class");
  size_t i = 0;
  while (i < list.size()) {
    while (i < list.size() && IsWs(list[i])) ++i;
    size_t j = i;
    while (j < list.size() && !IsWs(list[j])) ++j;
    std::string_view word = list.substr(i, j - i);
    for (std::string_view prefix : {"language-", "lang-"}) {
      if (word.starts_with(prefix) && word.size() > prefix.size()) return std::string(word.substr(prefix.size()));
    }
    i = j;
  }
  return "";
}

class Converter {
 public:
  // The children of n as blocks joined by sep.
  std::string Blocks(const GumboNode* n, int depth, std::string_view sep = "\n\n") {
    std::vector<std::string> blocks;
    std::string para;
    auto flush = [&] {
      std::string p = FinishInline(para);
      if (!p.empty()) blocks.push_back(std::move(p));
      para.clear();
    };
    ForChildren(n, [&](const GumboNode* c) {
      if (depth > kMaxDepth) {
        AppendCollapsed(para, TextContent(c));
        para += ' ';
        return;
      }
      if (c->type == GUMBO_NODE_ELEMENT && kSkipped.contains(Tag(c))) return;
      if (c->type == GUMBO_NODE_ELEMENT && IsBlock(c)) {
        flush();
        std::string b = Block(c, depth + 1);
        if (!b.empty()) blocks.push_back(std::move(b));
        return;
      }
      Inline(c, para, depth + 1);
    });
    flush();
    return text::Join(blocks, sep);
  }

 private:
  std::string Block(const GumboNode* n, int depth) {
    std::string_view tag = Tag(n);
    if (tag.size() == 2 && tag[0] == 'h' && tag[1] >= '1' && tag[1] <= '6') {
      std::string text = OneLine(InlineOf(n, depth));
      return text.empty() ? "" : std::string(static_cast<size_t>(tag[1] - '0'), '#') + " " + text;
    }
    if (tag == "ul" || tag == "ol" || tag == "menu" || tag == "dir") return List(n, tag == "ol", depth);
    if (tag == "li") return Item(n, "- ", depth);
    if (tag == "pre") return Pre(n);
    if (tag == "blockquote") {
      std::string inner = Blocks(n, depth);
      return inner.empty() ? "" : PrefixLines(inner, "> ", "> ", ">");
    }
    if (tag == "table") return Table(n, depth);
    if (tag == "hr") return "* * *";
    return Blocks(n, depth);
  }

  std::string List(const GumboNode* n, bool ordered, int depth) {
    long number = 1;
    if (ordered) {
      std::string start(Attribute(n, "start"));
      char* end = nullptr;
      long v = std::strtol(start.c_str(), &end, 10);
      if (!start.empty() && end && *end == '\0' && v >= 0 && v < 1000000000) number = v;
    }
    std::vector<std::string> items;
    ForChildren(n, [&](const GumboNode* c) {
      if (c->type != GUMBO_NODE_ELEMENT || kSkipped.contains(Tag(c))) return;
      std::string marker = ordered ? std::to_string(number++) + ". " : "- ";
      std::string item = Tag(c) == "li" ? Item(c, marker, depth + 1) : Block(c, depth + 1);
      if (!item.empty()) items.push_back(std::move(item));
    });
    return text::Join(items, "\n");
  }

  std::string Item(const GumboNode* li, const std::string& marker, int depth) {
    std::string content = Blocks(li, depth, "\n");
    if (content.empty()) return marker.substr(0, marker.size() - 1);
    return PrefixLines(content, marker, std::string(marker.size(), ' '));
  }

  std::string Pre(const GumboNode* n) {
    std::string lang = Language(n);
    if (lang.empty()) {
      ForChildren(n, [&](const GumboNode* c) {
        if (lang.empty() && Tag(c) == "code") lang = Language(c);
      });
    }
    std::string text = TextContent(n);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    std::string fence(std::max<size_t>(3, LongestRun(text, '`') + 1), '`');
    return fence + lang + "\n" + text + "\n" + fence;
  }

  std::string Table(const GumboNode* table, int depth) {
    std::vector<std::vector<std::string>> rows;
    auto row = [&](const GumboNode* tr) {
      std::vector<std::string> cells;
      ForChildren(tr, [&](const GumboNode* c) {
        std::string_view t = Tag(c);
        if (t != "td" && t != "th") return;
        std::string cell = OneLine(InlineOf(c, depth + 2));
        std::string escaped;
        for (char ch : cell) {
          if (ch == '|') escaped += '\\';
          escaped += ch == '\n' ? ' ' : ch;
        }
        cells.push_back(std::move(escaped));
      });
      if (!cells.empty()) rows.push_back(std::move(cells));
    };
    ForChildren(table, [&](const GumboNode* c) {
      std::string_view t = Tag(c);
      if (t == "tr") {
        row(c);
      } else if (t == "thead" || t == "tbody" || t == "tfoot") {
        ForChildren(c, [&](const GumboNode* r) {
          if (Tag(r) == "tr") row(r);
        });
      }
    });
    if (rows.empty()) return "";
    size_t cols = 0;
    for (const auto& r : rows) cols = std::max(cols, r.size());
    auto line = [&](const std::vector<std::string>& cells) {
      std::string out = "|";
      for (size_t i = 0; i < cols; ++i) out += " " + (i < cells.size() ? cells[i] : "") + " |";
      return out;
    };
    std::vector<std::string> lines{line(rows[0]), line(std::vector<std::string>(cols, "---"))};
    for (size_t i = 1; i < rows.size(); ++i) lines.push_back(line(rows[i]));
    return text::Join(lines, "\n");
  }

  std::string InlineOf(const GumboNode* n, int depth) {
    std::string out;
    ForChildren(n, [&](const GumboNode* c) { Inline(c, out, depth + 1); });
    return out;
  }

  // Wraps the content in delimiters, keeping its outer blanks outside them.
  static void Wrap(std::string& out, std::string inner, std::string_view delim) {
    size_t b = 0;
    while (b < inner.size() && IsWs(inner[b])) ++b;
    size_t e = inner.size();
    while (e > b && IsWs(inner[e - 1])) --e;
    if (b > 0) out += ' ';
    if (e > b) {
      out += delim;
      out.append(inner, b, e - b);
      out += delim;
    }
    if (e < inner.size() && e > b) out += ' ';
  }

  void Inline(const GumboNode* n, std::string& out, int depth) {
    if (n->type == GUMBO_NODE_TEXT || n->type == GUMBO_NODE_WHITESPACE || n->type == GUMBO_NODE_CDATA) {
      AppendCollapsed(out, n->v.text.text);
      return;
    }
    if (n->type != GUMBO_NODE_ELEMENT) return;
    std::string_view tag = Tag(n);
    if (kSkipped.contains(tag)) return;
    if (depth > kMaxDepth) {
      AppendCollapsed(out, TextContent(n));
      return;
    }
    if (tag == "br") {
      out += kBreak;
    } else if (tag == "img") {
      std::string_view src = Attribute(n, "src");
      if (src.empty()) return;
      std::string alt = CleanText(Attribute(n, "alt"));
      out += "![" + alt + "](" + std::string(src) + Title(n) + ")";
    } else if (tag == "a") {
      std::string inner = InlineOf(n, depth);
      std::string_view href = Attribute(n, "href");
      if (href.empty() || href.starts_with("javascript:")) {
        out += inner;
        return;
      }
      std::string text = OneLine(inner);
      if (text.empty()) return;
      if (!inner.empty() && IsWs(inner.front())) out += ' ';
      out += "[" + text + "](" + std::string(href) + Title(n) + ")";
      if (!inner.empty() && IsWs(inner.back())) out += ' ';
    } else if (tag == "em" || tag == "i" || tag == "cite" || tag == "dfn") {
      Wrap(out, InlineOf(n, depth), "*");
    } else if (tag == "strong" || tag == "b") {
      Wrap(out, InlineOf(n, depth), "**");
    } else if (tag == "del" || tag == "s" || tag == "strike") {
      Wrap(out, InlineOf(n, depth), "~~");
    } else if (tag == "code" || tag == "kbd" || tag == "samp" || tag == "tt") {
      std::string raw = TextContent(n);
      if (!raw.empty() && IsWs(raw.front())) out += ' ';
      out += CodeSpan(raw);
      if (!raw.empty() && IsWs(raw.back())) out += ' ';
    } else if (IsBlock(n)) {
      // A block inside inline content (a div in a link): keep it apart by blanks.
      out += ' ';
      out += InlineOf(n, depth);
      out += ' ';
    } else {
      ForChildren(n, [&](const GumboNode* c) { Inline(c, out, depth + 1); });
    }
  }

  static std::string Title(const GumboNode* n) {
    std::string title = CleanText(Attribute(n, "title"));
    if (title.empty()) return "";
    std::string out = " \"";
    for (char c : title) {
      if (c == '"') out += '\\';
      out += c;
    }
    return out + "\"";
  }
};

}  // namespace

navri::Result<std::string> HTMLToMarkdown(std::string_view html) {
  auto doc = ParseHTML(html);
  if (!doc) return Fail(doc.error());
  const GumboNode* root = doc->root();
  if (root == nullptr) return std::string();
  const GumboNode* body = root;
  ForChildren(root, [&](const GumboNode* c) {
    if (Tag(c) == "body") body = c;
  });
  Converter conv;
  return conv.Blocks(body, 0);
}

}  // namespace navri::tool::fetch
