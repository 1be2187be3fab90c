#pragma once

#include <map>
#include <string>

#include "term/style.h"

namespace navri::render {

// How one Markdown element looks. Colours are palette indices ("252") or
// exact palette colours in hex ("#87afaf"); empty means inherited.
struct StylePrimitive {
  std::string BlockPrefix;
  std::string BlockSuffix;
  std::string Prefix;
  std::string Suffix;
  std::string Color;
  std::string BackgroundColor;
  bool Bold = false;
  bool Italic = false;
  bool Underline = false;
  bool CrossedOut = false;
  bool Faint = false;

  // This element's look laid over the look it sits in.
  term::Style Over(const term::Style& base) const;
};

struct StyleBlock : StylePrimitive {
  int Margin = 0;
  int Indent = 0;
  std::string IndentToken;
};

struct StyleList : StyleBlock {
  int LevelIndent = 0;
};

struct StyleTask : StylePrimitive {
  std::string Ticked;
  std::string Unticked;
};

struct StyleTable : StyleBlock {
  std::string CenterSeparator;
  std::string ColumnSeparator;
  std::string RowSeparator;
};

// Token classes of syntax highlighting in code blocks.
enum class Token {
  Text, Operator, Comment, CommentPreproc, Keyword, KeywordReserved, KeywordNamespace, KeywordType,
  NameBuiltin, NameTag, NameDecorator, NameAttribute, NameClass, Name, NameOther, NameFunction,
  NameConstant, NameException, Punctuation, Literal, LiteralNumber, LiteralStringEscape, LiteralDate,
  LiteralString, GenericDeleted, GenericInserted, GenericSubheading, GenericEmph, GenericStrong,
};

struct StyleCodeBlock : StyleBlock {
  std::map<Token, StylePrimitive> Tokens;
};

// The style set of the renderer: one entry per Markdown element.
struct StyleConfig {
  StyleBlock Document;
  StyleBlock BlockQuote;
  StyleBlock Paragraph;
  StyleList List;
  StyleBlock Heading;
  StyleBlock H1, H2, H3, H4, H5, H6;
  StylePrimitive Text;
  StylePrimitive Strikethrough;
  StylePrimitive Emph;
  StylePrimitive Strong;
  StylePrimitive HorizontalRule;  // Prefix is the rule's text
  StylePrimitive Item;
  StylePrimitive Enumeration;
  StyleTask Task;
  StylePrimitive Link;
  StylePrimitive LinkText;
  StylePrimitive Image;
  StylePrimitive ImageText;
  StylePrimitive Code;
  StyleCodeBlock CodeBlock;
  StyleTable Table;
  StylePrimitive DefinitionDescription;
};

// The muted colour scheme of the chat's answers.
StyleConfig SubtleStyle();

}  // namespace navri::render
