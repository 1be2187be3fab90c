/*
 * Turns the text style settings of Markdown elements into terminal styles, and builds one preset
 * set of them. StylePrimitive::Over starts from the enclosing style and applies only what the
 * element sets: a parsed foreground or background colour, then each attribute that is true, so
 * anything left unset is inherited. ParseColor reads a hex colour through term::PaletteIndex or a
 * decimal index from 0 to 255; anything else yields -1, which leaves that colour unchanged.
 * SubtleStyle fills a StyleConfig field by field, including per-token colours for code
 * highlighting.
 */
#include "render/style.h"

#include <charconv>

namespace navri::render {

namespace {

// -1 stands for "no colour here", so an empty or unreadable value falls back to the enclosing
// colour instead of failing.
int ParseColor(const std::string& c) {
  if (c.empty()) return -1;
  if (c[0] == '#') return term::PaletteIndex(c);
  int v = -1;
  auto [p, ec] = std::from_chars(c.data(), c.data() + c.size(), v);
  // The whole string must parse and fit the 256-entry palette: "252" gives 252, "12a" stops at 'a'
  // and "300" is out of range, so both give -1.
  if (ec != std::errc() || p != c.data() + c.size() || v < 0 || v > 255) return -1;
  return v;
}

// Sets only the foreground colour. Callers add any attributes to the map entry afterwards.
StylePrimitive Colored(std::string color) {
  StylePrimitive p;
  p.Color = std::move(color);
  return p;
}

}  // namespace

term::Style StylePrimitive::Over(const term::Style& base) const {
  term::Style s = base;
  // The init-statement keeps each parsed value scoped to its own check. A negative result leaves
  // the base colour as it is.
  if (int fg = ParseColor(Color); fg >= 0) s = s.Fg(fg);
  if (int bg = ParseColor(BackgroundColor); bg >= 0) s = s.Bg(bg);
  if (Bold) s = s.Bold();
  if (Italic) s = s.Italic();
  if (Underline) s = s.Underline();
  if (CrossedOut) s = s.CrossedOut();
  if (Faint) s = s.Faint();
  return s;
}

// One assignment per element of the look: a table of values, long by nature
// and read top to bottom, so it stays in one piece.
StyleConfig SubtleStyle() {
  StyleConfig s;
  s.Document.BlockPrefix = "\n";
  s.Document.BlockSuffix = "\n";
  s.Document.Color = "252";
  s.Document.Margin = 2;

  s.BlockQuote.Indent = 1;
  s.BlockQuote.IndentToken = "│ ";

  s.List.LevelIndent = 4;

  s.Heading.BlockSuffix = "\n";
  s.Heading.Color = "252";
  s.Heading.Bold = true;
  s.H1.Prefix = " ";
  s.H1.Suffix = " ";
  s.H1.Color = "252";
  s.H1.Bold = true;
  s.H2.Prefix = "## ";
  s.H3.Prefix = "### ";
  s.H4.Prefix = "#### ";
  s.H5.Prefix = "##### ";
  s.H6.Prefix = "###### ";

  s.Strikethrough.CrossedOut = true;
  s.Emph.Color = "249";
  s.Strong.Color = "252";
  s.Strong.Bold = true;

  s.HorizontalRule.Color = "249";
  s.HorizontalRule.Prefix = "\n--------\n";

  s.Item.BlockPrefix = "• ";
  s.Enumeration.BlockPrefix = ". ";
  s.Task.Ticked = "[x] ";
  s.Task.Unticked = "[ ] ";

  s.Link.Color = "109";
  s.LinkText.Color = "249";
  s.Image.Color = "249";
  s.ImageText.Color = "249";

  s.Code.Prefix = " ";
  s.Code.Suffix = " ";
  s.Code.Color = "249";
  s.Code.BackgroundColor = "236";

  s.CodeBlock.Color = "249";
  s.CodeBlock.Margin = 2;
  auto& t = s.CodeBlock.Tokens;
  for (Token k : {Token::Text, Token::Operator}) t[k] = Colored("#b2b2b2");
  // Colored replaces the whole entry, so Italic has to be set after this assignment; in the other
  // order it would be lost.
  t[Token::Comment] = Colored("#767676");
  t[Token::Comment].Italic = true;
  t[Token::CommentPreproc] = Colored("#767676");
  for (Token k : {Token::Keyword, Token::KeywordReserved, Token::KeywordNamespace, Token::NameBuiltin, Token::NameTag,
                  Token::NameDecorator, Token::GenericSubheading}) {
    t[k] = Colored("#87afaf");
  }
  for (Token k : {Token::KeywordType, Token::NameAttribute, Token::NameClass}) t[k] = Colored("#afafd7");
  t[Token::Punctuation] = Colored("#8a8a8a");
  for (Token k : {Token::Name, Token::NameOther}) t[k] = Colored("#d0d0d0");
  t[Token::NameFunction] = Colored("#d0d0d0");
  t[Token::NameFunction].Bold = true;
  for (Token k : {Token::NameConstant, Token::NameException, Token::Literal, Token::LiteralNumber,
                  Token::LiteralStringEscape, Token::GenericDeleted}) {
    t[k] = Colored("#d7af5f");
  }
  for (Token k : {Token::LiteralDate, Token::LiteralString, Token::GenericInserted}) t[k] = Colored("#87af87");
  // operator[] default-constructs this entry, so only italic is set and the colour is inherited
  // from the code block.
  t[Token::GenericEmph].Italic = true;
  t[Token::GenericStrong].Bold = true;

  s.Table.Color = "249";
  s.Table.CenterSeparator = "┼";
  s.Table.ColumnSeparator = "│";
  s.Table.RowSeparator = "─";

  s.DefinitionDescription.BlockPrefix = "\n* ";
  return s;
}

}  // namespace navri::render
