#include "render/markdown.h"

#include <cmark-gfm-core-extensions.h>
#include <cmark-gfm-extension_api.h>
#include <cmark-gfm.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "base/text.h"
#include "term/controls.h"
#include "term/width.h"

namespace navri::render {

namespace {

using term::Style;
using Lines = std::vector<std::string>;

constexpr int kMaxDepth = 64;  // deeper nesting is laid out flat
constexpr int kTabWidth = 4;

// ---- inline layout -------------------------------------------------------

struct Piece {
  std::string text;
  Style style;
};

// A run of text without break opportunities.
struct Word {
  std::vector<Piece> pieces;
  int width = 0;
};

struct Item {
  enum Kind { kWord, kSpace, kBreak } kind;
  Word word;
  Style style;  // of a space
};

// Collects inline content as words, spaces and hard breaks.
class InlineBuilder {
 public:
  // Text that may break at its spaces; runs of white space count as one.
  void Text(std::string_view s, const Style& st) {
    size_t i = 0;
    while (i < s.size()) {
      char c = s[i];
      if (c == ' ' || c == '\n' || c == '\t' || c == '\r') {
        EndWord();
        if (items_.empty() || items_.back().kind != Item::kSpace) items_.push_back({Item::kSpace, {}, st});
        ++i;
        continue;
      }
      size_t j = i;
      while (j < s.size() && s[j] != ' ' && s[j] != '\n' && s[j] != '\t' && s[j] != '\r') ++j;
      Append(s.substr(i, j - i), st);
      i = j;
    }
  }
  // Text kept together on one row (inline code, heading markers).
  void Atomic(std::string_view s, const Style& st) { Append(s, st); }
  void Break() {
    EndWord();
    items_.push_back({Item::kBreak, {}, {}});
  }
  std::vector<Item> Take() {
    EndWord();
    return std::move(items_);
  }

 private:
  void Append(std::string_view s, const Style& st) {
    if (s.empty()) return;
    if (!cur_.pieces.empty() && cur_.pieces.back().style == st) {
      cur_.pieces.back().text.append(s);
    } else {
      cur_.pieces.push_back({std::string(s), st});
    }
    cur_.width += term::StringWidth(s);
  }
  void EndWord() {
    if (cur_.pieces.empty()) return;
    items_.push_back({Item::kWord, std::move(cur_), {}});
    cur_ = Word{};
  }
  std::vector<Item> items_;
  Word cur_;
};

std::string RenderPieces(const std::vector<Piece>& pieces) {
  std::string out;
  size_t i = 0;
  while (i < pieces.size()) {
    std::string run = pieces[i].text;
    size_t j = i + 1;
    while (j < pieces.size() && pieces[j].style == pieces[i].style) run += pieces[j++].text;
    out += pieces[i].style.Render(run);
    i = j;
  }
  return out;
}

// Greedy word wrap of inline items: fills one row after another.
class Wrapper {
 public:
  explicit Wrapper(int width) : width_(std::max(width, 1)) {}

  void Add(const Item& it) {
    if (it.kind == Item::kBreak) {
      Emit();
      space_ = false;
      return;
    }
    if (it.kind == Item::kSpace) {
      if (!line_.empty()) {
        space_ = true;
        space_style_ = it.style;
      }
      return;
    }
    AddWord(it.word);
    space_ = false;
  }

  Lines Take() {
    if (!line_.empty() || lines_.empty()) Emit();
    return std::move(lines_);
  }

 private:
  void Emit() {
    lines_.push_back(RenderPieces(line_));
    line_.clear();
    lw_ = 0;
  }

  void AddWord(const Word& w) {
    int sep = (space_ && !line_.empty()) ? 1 : 0;
    if (lw_ + sep + w.width <= width_) {
      if (sep) {
        // The space takes the look of its words only when both sides share it
        // (a struck-through phrase stays struck through between its words).
        bool same = space_style_ == w.pieces.front().style && space_style_ == line_.back().style;
        line_.push_back({" ", same ? space_style_ : Style()});
      }
      line_.insert(line_.end(), w.pieces.begin(), w.pieces.end());
      lw_ += sep + w.width;
    } else if (w.width <= width_) {
      if (!line_.empty()) Emit();
      line_ = w.pieces;
      lw_ = w.width;
    } else {
      if (!line_.empty()) Emit();
      CutLongWord(w);
    }
  }

  // A word longer than a row is cut by characters.
  void CutLongWord(const Word& w) {
    for (const Piece& p : w.pieces) {
      for (size_t i = 0; i < p.text.size();) {
        text::Rune r = text::DecodeRune(p.text, i);
        int cw = term::RuneWidth(r.value);
        if (lw_ > 0 && lw_ + cw > width_) Emit();
        std::string_view ch = std::string_view(p.text).substr(i, static_cast<size_t>(r.size));
        if (!line_.empty() && line_.back().style == p.style) {
          line_.back().text.append(ch);
        } else {
          line_.push_back({std::string(ch), p.style});
        }
        lw_ += cw;
        i += static_cast<size_t>(r.size);
      }
    }
  }

  int width_;
  Lines lines_;
  std::vector<Piece> line_;
  int lw_ = 0;  // columns taken on line_
  bool space_ = false;
  Style space_style_;
};

// Greedy word wrap of inline items at width columns.
Lines WrapItems(const std::vector<Item>& items, int width) {
  Wrapper w(width);
  for (const Item& it : items) w.Add(it);
  return w.Take();
}

// A reset directly followed by the style that was just reset is dropped, so
// pieces laid side by side in one look form one run.
void JoinRuns(std::string_view line, std::string& out) {
  std::string_view open;  // the sequence in force
  size_t i = 0;
  while (i < line.size()) {
    if (line[i] == '\x1b') {
      size_t len = term::EscapeLength(line, i);
      std::string_view seq = line.substr(i, len);
      if (seq == term::kReset && !open.empty() && line.compare(i + len, open.size(), open) == 0) {
        i += len + open.size();
        continue;
      }
      open = seq == term::kReset ? std::string_view() : seq;
      out.append(seq);
      i += len;
      continue;
    }
    out.push_back(line[i++]);
  }
}

// ---- cmark helpers -------------------------------------------------------

bool TypeIs(cmark_node* n, const char* name) { return std::strcmp(cmark_node_get_type_string(n), name) == 0; }

// Text of the tree is taken only through these two: the parser has decoded
// character references by now, so "&#27;" is a real ESC here and is removed.
std::string Literal(cmark_node* n) {
  const char* s = cmark_node_get_literal(n);
  return s ? term::StripControls(s) : "";
}

std::string Url(cmark_node* n) {
  const char* s = cmark_node_get_url(n);
  return s ? term::StripControls(s) : "";
}

std::string ExpandTabs(std::string_view line) {
  std::string out;
  int col = 0;
  for (size_t i = 0; i < line.size();) {
    if (line[i] == '\t') {
      int n = kTabWidth - col % kTabWidth;
      out.append(static_cast<size_t>(n), ' ');
      col += n;
      ++i;
      continue;
    }
    text::Rune r = text::DecodeRune(line, i);
    out.append(line.substr(i, static_cast<size_t>(r.size)));
    col += term::RuneWidth(r.value);
    i += static_cast<size_t>(r.size);
  }
  return out;
}

Lines SplitLines(std::string_view s) {
  Lines out;
  for (std::string_view l : text::Split(s, "\n")) out.emplace_back(l);
  return out;
}

std::string Repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out.append(s);
  return out;
}

void PlainText(cmark_node* n, std::string& out) {
  for (cmark_node* c = cmark_node_first_child(n); c; c = cmark_node_next(c)) {
    switch (cmark_node_get_type(c)) {
      case CMARK_NODE_TEXT:
      case CMARK_NODE_CODE:
      case CMARK_NODE_HTML_INLINE:
        out += Literal(c);
        break;
      case CMARK_NODE_SOFTBREAK:
      case CMARK_NODE_LINEBREAK:
        out += " ";
        break;
      default:
        PlainText(c, out);
    }
  }
}

// ---- block layout --------------------------------------------------------

class Layout {
 public:
  Layout(const StyleConfig& s, const CodeStyles& code) : s_(s), code_(code) {}

  // Child blocks, one blank line between them unless tight.
  Lines Blocks(cmark_node* parent, int width, const Style& base, bool tight, int depth) {
    Lines out;
    bool first = true;
    for (cmark_node* c = cmark_node_first_child(parent); c; c = cmark_node_next(c)) {
      Lines b = Block(c, width, base, depth);
      if (!first && !tight) out.emplace_back();
      out.insert(out.end(), std::make_move_iterator(b.begin()), std::make_move_iterator(b.end()));
      first = false;
    }
    return out;
  }

  Lines Block(cmark_node* n, int width, const Style& base, int depth) {
    width = std::max(width, 1);
    if (depth > kMaxDepth) {
      std::string t;
      PlainText(n, t);
      InlineBuilder b;
      b.Text(t, base);
      return WrapItems(b.Take(), width);
    }
    if (TypeIs(n, "table")) return Table(n, width, base);
    switch (cmark_node_get_type(n)) {
      case CMARK_NODE_PARAGRAPH: {
        InlineBuilder b;
        Inlines(n, base, b, depth);
        return WrapItems(b.Take(), width);
      }
      case CMARK_NODE_HEADING: return Heading(n, width, base, depth);
      case CMARK_NODE_BLOCK_QUOTE: {
        int tw = term::StringWidth(s_.BlockQuote.IndentToken);
        std::string token = Repeat(s_.BlockQuote.IndentToken, s_.BlockQuote.Indent);
        Lines inner = Blocks(n, width - tw * s_.BlockQuote.Indent, base, false, depth + 1);
        std::string bare = token;
        while (!bare.empty() && bare.back() == ' ') bare.pop_back();
        for (std::string& l : inner) l = base.Render(l.empty() ? bare : token) + l;
        return inner;
      }
      case CMARK_NODE_LIST: return List(n, width, base, depth);
      case CMARK_NODE_CODE_BLOCK: return CodeBlock(n);
      case CMARK_NODE_THEMATIC_BREAK: {
        std::string rule(text::TrimSpace(s_.HorizontalRule.Prefix));
        return {s_.HorizontalRule.Over(base).Render(rule)};
      }
      case CMARK_NODE_HTML_BLOCK: {
        std::string lit = Literal(n);
        while (!lit.empty() && lit.back() == '\n') lit.pop_back();
        Lines out;
        for (const std::string& l : SplitLines(lit)) out.push_back(base.Render(l));
        return out;
      }
      default: return Blocks(n, width, base, false, depth + 1);
    }
  }

 private:
  Lines Heading(cmark_node* n, int width, const Style& base, int depth) {
    const StyleBlock* levels[] = {&s_.H1, &s_.H2, &s_.H3, &s_.H4, &s_.H5, &s_.H6};
    int level = std::clamp(cmark_node_get_heading_level(n), 1, 6);
    const StyleBlock& h = *levels[level - 1];
    Style st = h.Over(s_.Heading.Over(base));
    InlineBuilder b;
    b.Atomic(h.Prefix, st);
    Inlines(n, st, b, depth);
    b.Atomic(h.Suffix, st);
    return WrapItems(b.Take(), width);
  }

  Lines List(cmark_node* n, int width, const Style& base, int depth) {
    bool ordered = cmark_node_get_list_type(n) == CMARK_ORDERED_LIST;
    bool tight = cmark_node_get_list_tight(n) != 0;
    int number = cmark_node_get_list_start(n);
    Lines out;
    bool first_item = true;
    for (cmark_node* item = cmark_node_first_child(n); item; item = cmark_node_next(item), ++number) {
      std::string marker;
      Style marker_style = base;
      if (TypeIs(item, "tasklist")) {
        marker = cmark_gfm_extensions_get_tasklist_item_checked(item) ? s_.Task.Ticked : s_.Task.Unticked;
        marker_style = s_.Task.Over(base);
      } else if (ordered) {
        marker = std::to_string(number) + s_.Enumeration.BlockPrefix;
        marker_style = s_.Enumeration.Over(base);
      } else {
        marker = s_.Item.BlockPrefix;
        marker_style = s_.Item.Over(base);
      }
      int mw = term::StringWidth(marker);
      Lines lines;
      bool first_child = true;
      for (cmark_node* c = cmark_node_first_child(item); c; c = cmark_node_next(c)) {
        bool nested = cmark_node_get_type(c) == CMARK_NODE_LIST;
        int indent = nested ? std::max(s_.List.LevelIndent, mw) : mw;
        Lines b = Block(c, width - indent, base, depth + 1);
        if (!first_child && !tight) lines.emplace_back();
        for (std::string& l : b) lines.push_back(l.empty() ? l : std::string(static_cast<size_t>(indent), ' ') + l);
        first_child = false;
      }
      std::string shown = marker_style.Render(marker);
      if (lines.empty()) {
        lines.push_back(shown);
      } else {
        // The marker takes the place of the first line's indentation.
        std::string& l0 = lines.front();
        size_t lead = 0;
        while (lead < l0.size() && lead < static_cast<size_t>(mw) && l0[lead] == ' ') ++lead;
        l0 = shown + l0.substr(lead);
      }
      if (!first_item && !tight) out.emplace_back();
      out.insert(out.end(), std::make_move_iterator(lines.begin()), std::make_move_iterator(lines.end()));
      first_item = false;
    }
    return out;
  }

  Lines CodeBlock(cmark_node* n) {
    std::string code = Literal(n);
    if (!code.empty() && code.back() == '\n') code.pop_back();
    Lines src;
    for (const std::string& l : SplitLines(code)) src.push_back(ExpandTabs(l));
    std::string info = cmark_node_get_fence_info(n) ? cmark_node_get_fence_info(n) : "";
    std::string lang(text::TrimSpace(info));
    if (size_t sp = lang.find_first_of(" \t{"); sp != std::string::npos) lang.resize(sp);
    std::optional<Lines> colored;
    if (!lang.empty()) colored = Highlight(lang, src, code_);
    Lines out;
    std::string margin(static_cast<size_t>(std::max(0, s_.CodeBlock.Margin)), ' ');
    for (size_t i = 0; i < src.size(); ++i) {
      std::string l = colored ? (*colored)[i] : code_.base.Render(src[i]);
      out.push_back(l.empty() ? l : margin + l);
    }
    return out;
  }

  using Cells = std::vector<std::vector<Item>>;
  // A table's cells as inline items, every row as wide as the widest.
  struct TableRows {
    std::vector<Cells> rows;
    std::vector<bool> header;
    size_t cols = 0;
  };

  TableRows TableCells(cmark_node* n, const Style& st) {
    TableRows t;
    for (cmark_node* r = cmark_node_first_child(n); r; r = cmark_node_next(r)) {
      Cells cells;
      for (cmark_node* c = cmark_node_first_child(r); c; c = cmark_node_next(c)) {
        InlineBuilder b;
        Inlines(c, st, b, 0);
        cells.push_back(b.Take());
      }
      t.cols = std::max(t.cols, cells.size());
      t.rows.push_back(std::move(cells));
      t.header.push_back(cmark_gfm_extensions_get_table_row_is_header(r) != 0);
    }
    for (auto& r : t.rows) r.resize(t.cols);
    return t;
  }

  // Natural column widths, the widest narrowed first until the table fits.
  static std::vector<int> ColumnWidths(const TableRows& t, int width) {
    std::vector<int> w(t.cols, 0);
    for (const auto& r : t.rows) {
      for (size_t j = 0; j < t.cols; ++j) w[j] = std::max(w[j], term::StringWidth(WrapItems(r[j], 1 << 20).front()));
    }
    // Each cell has a space on both sides, columns are joined by one separator.
    int avail = width - 3 * static_cast<int>(t.cols) + 1;
    int total = 0;
    for (int x : w) total += x;
    while (total > avail) {
      auto widest = std::max_element(w.begin(), w.end());
      if (*widest <= 1) break;
      --*widest;
      --total;
    }
    return w;
  }

  // One row's lines: each cell wrapped to its column and aligned in it.
  static void TableRow(const Cells& row, const std::vector<int>& w, const uint8_t* align, const std::string& colsep,
                       Lines& out) {
    size_t cols = w.size();
    std::vector<Lines> cells(cols);
    size_t height = 1;
    for (size_t j = 0; j < cols; ++j) {
      cells[j] = WrapItems(row[j], w[j]);
      height = std::max(height, cells[j].size());
    }
    for (size_t k = 0; k < height; ++k) {
      std::string line;
      for (size_t j = 0; j < cols; ++j) {
        std::string cell = k < cells[j].size() ? cells[j][k] : "";
        int pad = std::max(0, w[j] - term::StringWidth(cell));
        char a = align ? static_cast<char>(align[j]) : 0;
        int left = a == 'r' ? pad : a == 'c' ? pad / 2 : 0;
        bool last = j + 1 == cols;
        if (j > 0) line += colsep;
        line.append(static_cast<size_t>(left) + 1, ' ');
        line += cell;
        if (!last) line += std::string(static_cast<size_t>(pad - left + 1), ' ');
      }
      while (!line.empty() && line.back() == ' ') line.pop_back();
      out.push_back(line);
    }
  }

  Lines Table(cmark_node* n, int width, const Style& base) {
    Style st = s_.Table.Over(base);
    TableRows t = TableCells(n, st);
    if (t.cols == 0) return {};
    const uint8_t* align = cmark_gfm_extensions_get_table_alignments(n);
    std::vector<int> w = ColumnWidths(t, width);
    std::string colsep = st.Render(s_.Table.ColumnSeparator);
    Lines out;
    for (size_t i = 0; i < t.rows.size(); ++i) {
      TableRow(t.rows[i], w, align, colsep, out);
      // A rule under the last header row.
      if (t.header[i] && (i + 1 == t.rows.size() || !t.header[i + 1])) {
        std::string sep;
        for (size_t j = 0; j < t.cols; ++j) {
          if (j > 0) sep += s_.Table.CenterSeparator;
          sep += Repeat(s_.Table.RowSeparator, w[j] + 2);
        }
        out.push_back(st.Render(sep));
      }
    }
    return out;
  }

  void Inlines(cmark_node* parent, const Style& st, InlineBuilder& b, int depth) {
    for (cmark_node* c = cmark_node_first_child(parent); c; c = cmark_node_next(c)) Inline(c, st, b, depth);
  }

  void Inline(cmark_node* n, const Style& st, InlineBuilder& b, int depth) {
    if (depth > kMaxDepth) {
      std::string t;
      PlainText(n, t);
      b.Text(t.empty() ? Literal(n) : t, st);
      return;
    }
    if (TypeIs(n, "strikethrough")) {
      Inlines(n, s_.Strikethrough.Over(st), b, depth + 1);
      return;
    }
    switch (cmark_node_get_type(n)) {
      case CMARK_NODE_TEXT:
      case CMARK_NODE_HTML_INLINE: b.Text(Literal(n), s_.Text.Over(st)); break;
      case CMARK_NODE_SOFTBREAK: b.Text(" ", st); break;
      case CMARK_NODE_LINEBREAK: b.Break(); break;
      case CMARK_NODE_CODE: b.Atomic(s_.Code.Prefix + Literal(n) + s_.Code.Suffix, s_.Code.Over(st)); break;
      case CMARK_NODE_EMPH: Inlines(n, s_.Emph.Over(st), b, depth + 1); break;
      case CMARK_NODE_STRONG: Inlines(n, s_.Strong.Over(st), b, depth + 1); break;
      case CMARK_NODE_LINK: {
        std::string url = Url(n);
        std::string label;
        PlainText(n, label);
        // An address shown as its own text (autolinks) is written once.
        bool same = label == url || "mailto:" + label == url || "http://" + label == url || "https://" + label == url;
        if (label.empty() || same) {
          if (label.empty()) label = url;
          b.Text(label, s_.Link.Over(st));
          break;
        }
        Inlines(n, s_.LinkText.Over(st), b, depth + 1);
        if (!url.empty()) {
          b.Text(" ", st);
          b.Text(url, s_.Link.Over(st));
        }
        break;
      }
      case CMARK_NODE_IMAGE: {
        std::string url = Url(n);
        Inlines(n, s_.ImageText.Over(st), b, depth + 1);
        if (!url.empty()) {
          b.Text(" ", st);
          b.Text(url, s_.Image.Over(st));
        }
        break;
      }
      default: Inlines(n, st, b, depth + 1);
    }
  }

  const StyleConfig& s_;
  const CodeStyles& code_;
};

struct ParserDeleter {
  void operator()(cmark_parser* p) const { cmark_parser_free(p); }
};
struct NodeDeleter {
  void operator()(cmark_node* n) const { cmark_node_free(n); }
};

constexpr const char* kExtensions[] = {"table", "strikethrough", "tasklist", "autolink"};

}  // namespace

MarkdownRenderer::MarkdownRenderer(StyleConfig style, int word_wrap) : style_(std::move(style)), wrap_(word_wrap) {
  code_.base = style_.CodeBlock.Over(Style());
  for (const auto& [token, prim] : style_.CodeBlock.Tokens) code_.tokens[token] = prim.Over(code_.base);
}

Result<std::unique_ptr<MarkdownRenderer>> MarkdownRenderer::New(StyleConfig style, int word_wrap) {
  if (word_wrap < 1) return Fail(Errorf("word wrap width {} is not positive", word_wrap));
  cmark_gfm_core_extensions_ensure_registered();
  for (const char* ext : kExtensions) {
    if (cmark_find_syntax_extension(ext) == nullptr) return Fail(Errorf("markdown extension {} not available", ext));
  }
  return std::unique_ptr<MarkdownRenderer>(new MarkdownRenderer(std::move(style), word_wrap));
}

Result<std::string> MarkdownRenderer::Render(std::string_view markdown) const {
  // Raw control characters go before parsing too: a carriage return would
  // otherwise end a line.
  std::string src = term::StripControls(markdown);
  std::unique_ptr<cmark_parser, ParserDeleter> parser(cmark_parser_new(CMARK_OPT_DEFAULT));
  if (!parser) return Fail(Error("create markdown parser"));
  for (const char* ext : kExtensions) cmark_parser_attach_syntax_extension(parser.get(), cmark_find_syntax_extension(ext));
  cmark_parser_feed(parser.get(), src.data(), src.size());
  std::unique_ptr<cmark_node, NodeDeleter> doc(cmark_parser_finish(parser.get()));
  if (!doc) return Fail(Error("parse markdown"));

  const StyleBlock& d = style_.Document;
  Style base = d.Over(Style());
  int margin = std::max(0, d.Margin);
  Layout layout(style_, code_);
  Lines lines = layout.Blocks(doc.get(), wrap_ - 2 * margin, base, false, 0);

  std::string out = d.BlockPrefix;
  size_t size = out.size() + d.BlockSuffix.size();
  for (const std::string& l : lines) size += l.size() + static_cast<size_t>(margin) + 1;
  out.reserve(size);
  for (const std::string& l : lines) {
    if (!l.empty()) {
      out.append(static_cast<size_t>(margin), ' ');
      JoinRuns(l, out);
    }
    out += '\n';
  }
  out += d.BlockSuffix;
  return out;
}

}  // namespace navri::render
