#include "render/highlight.h"

#include <srchilite/formatter.h>
#include <srchilite/formattermanager.h>
#include <srchilite/formatterparams.h>
#include <srchilite/instances.h>
#include <srchilite/langdefmanager.h>
#include <srchilite/langmap.h>
#include <srchilite/settings.h>
#include <srchilite/sourcehighlighter.h>

#include <mutex>
#include <unordered_map>

namespace navri::render {

namespace {

// source-highlight keeps process-wide caches of its definitions.
std::mutex g_mu;
std::unordered_map<std::string, srchilite::HighlightStatePtr> g_states;
bool g_map_opened = false;

// source-highlight's element names by token class.
const std::unordered_map<std::string, Token>& Elements() {
  static const std::unordered_map<std::string, Token> m = {
      {"normal", Token::Text},          {"keyword", Token::Keyword},         {"type", Token::KeywordType},
      {"usertype", Token::NameClass},   {"classname", Token::NameClass},     {"string", Token::LiteralString},
      {"regexp", Token::LiteralString}, {"specialchar", Token::LiteralStringEscape},
      {"comment", Token::Comment},      {"todo", Token::Comment},            {"number", Token::LiteralNumber},
      {"preproc", Token::CommentPreproc}, {"symbol", Token::Operator},       {"cbracket", Token::Punctuation},
      {"function", Token::NameFunction}, {"predef_var", Token::NameBuiltin}, {"predef_func", Token::NameBuiltin},
      {"variable", Token::Name},        {"vardef", Token::Name},             {"label", Token::NameConstant},
      {"url", Token::LiteralString},    {"date", Token::LiteralDate},        {"time", Token::LiteralDate},
      {"file", Token::Name},            {"ip", Token::LiteralNumber},        {"name", Token::Name},
      {"italics", Token::GenericEmph},  {"bold", Token::GenericStrong},      {"underline", Token::GenericEmph},
      {"fixed", Token::Text},           {"argument", Token::Name},           {"optionalargument", Token::Name},
      {"math", Token::Literal},         {"oldfile", Token::GenericDeleted},  {"newfile", Token::GenericInserted},
      {"difflines", Token::GenericSubheading}, {"selector", Token::NameTag}, {"property", Token::NameAttribute},
      {"attribute", Token::NameAttribute}, {"value", Token::Literal},        {"atom", Token::NameConstant},
      {"meta", Token::NameDecorator},   {"path", Token::LiteralString},      {"error", Token::NameException},
      {"warning", Token::NameException}, {"subst", Token::NameBuiltin},      {"redef", Token::NameBuiltin},
      {"code", Token::Text},            {"markup", Token::NameTag},          {"section", Token::GenericSubheading},
  };
  return m;
}

// Names that models write after a code fence but source-highlight's map
// does not know.
const std::unordered_map<std::string, std::string>& Aliases() {
  static const std::unordered_map<std::string, std::string> m = {
      {"c++", "cpp"},     {"golang", "go"},   {"rust", "rs"},     {"ts", "js"},       {"typescript", "js"},
      {"tsx", "js"},      {"jsx", "js"},      {"mjs", "js"},      {"cjs", "js"},      {"node", "js"},
      {"python3", "py"},  {"py3", "py"},      {"patch", "diff"},  {"make", "makefile"}, {"mk", "makefile"},
      {"toml", "ini"},    {"shell", "sh"},    {"bash", "sh"},     {"console", "sh"},  {"shellscript", "sh"},
      {"kt", "java"},     {"kotlin", "java"}, {"jsonc", "json"},  {"objective-c", "c"}, {"objc", "c"},
  };
  return m;
}

// Joins adjacent pieces of one look, so a line carries few escape codes.
class LineBuilder {
 public:
  void Add(const term::Style& style, const std::string& s) {
    if (s.empty()) return;
    if (!pending_.empty() && !(style == style_)) Flush();
    style_ = style;
    pending_ += s;
  }
  std::string Take() {
    Flush();
    return std::exchange(line_, {});
  }

 private:
  void Flush() {
    if (pending_.empty()) return;
    line_ += style_.Render(pending_);
    pending_.clear();
  }
  term::Style style_;
  std::string pending_;
  std::string line_;
};

class TokenFormatter : public srchilite::Formatter {
 public:
  TokenFormatter(LineBuilder* out, term::Style style) : out_(out), style_(style) {}
  void format(const std::string& s, const srchilite::FormatterParams*) override { out_->Add(style_, s); }

 private:
  LineBuilder* out_;
  term::Style style_;
};

srchilite::HighlightStatePtr StateFor(const std::string& file) {
  auto it = g_states.find(file);
  if (it != g_states.end()) return it->second;
  srchilite::HighlightStatePtr state;
  try {
    state = srchilite::Instances::getLangDefManager()->getHighlightState(srchilite::Settings::retrieveDataDir(), file);
  } catch (...) {
    state.reset();  // a broken definition: the code stays plain
  }
  g_states[file] = state;
  return state;
}

}  // namespace

std::string LanguageFile(std::string_view lang) {
  std::string name;
  for (char c : lang) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '#' || c == '_' || c == '-';
    // The name only selects an entry of the map; it never becomes a path.
    if (!ok) return "";
    name.push_back(c);
  }
  if (name.empty()) return "";
  if (auto it = Aliases().find(name); it != Aliases().end()) name = it->second;
  std::lock_guard lock(g_mu);
  try {
    srchilite::LangMap* map = srchilite::Instances::getLangMap();
    if (!g_map_opened) {
      map->open();
      g_map_opened = true;
    }
    return map->getMappedFileName(name);
  } catch (...) {
    return "";
  }
}

std::optional<std::vector<std::string>> Highlight(std::string_view lang, const std::vector<std::string>& lines,
                                                  const CodeStyles& styles) {
  std::string file = LanguageFile(lang);
  if (file.empty()) return std::nullopt;
  std::lock_guard lock(g_mu);
  srchilite::HighlightStatePtr state = StateFor(file);
  if (!state) return std::nullopt;

  LineBuilder builder;
  auto style_of = [&](Token t) {
    auto it = styles.tokens.find(t);
    return it == styles.tokens.end() ? styles.base : it->second;
  };
  srchilite::FormatterManager formatters(srchilite::FormatterPtr(new TokenFormatter(&builder, styles.base)));
  for (const auto& [elem, token] : Elements()) {
    formatters.addFormatter(elem, srchilite::FormatterPtr(new TokenFormatter(&builder, style_of(token))));
  }
  srchilite::FormatterParams params;
  std::vector<std::string> out;
  out.reserve(lines.size());
  try {
    srchilite::SourceHighlighter h(state);
    h.setFormatterManager(&formatters);
    h.setFormatterParams(&params);
    h.setOptimize(true);
    for (const std::string& line : lines) {
      h.highlightParagraph(line);
      out.push_back(builder.Take());
    }
  } catch (...) {
    return std::nullopt;
  }
  return out;
}

}  // namespace navri::render
