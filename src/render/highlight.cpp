#include "render/highlight.h"

#include <dlfcn.h>
#include <unistd.h>

#include <filesystem>
#include <unordered_map>

#include "render/srchilite/plugin.h"

namespace navri::render {

namespace {

using PluginApi = srchilite_plugin::Api;

// Opens the highlighting module once, found from the program's own place.
// Without it code blocks stay plain.
const PluginApi* Plugin() {
  static const PluginApi* api = [] () -> const PluginApi* {
    // Installed, the module is in <prefix>/lib/navri beside <prefix>/bin;
    // in the build folder, beside the program. The path of the build that
    // made this program is the last resort (a test program runs elsewhere).
    std::vector<std::string> candidates;
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (!ec) {
      candidates.push_back((exe.parent_path().parent_path() / "lib" / "navri" / "libnavri_highlight.so").string());
      candidates.push_back((exe.parent_path() / "libnavri_highlight.so").string());
    }
#ifdef NAVRI_HIGHLIGHT_PLUGIN
    candidates.emplace_back(NAVRI_HIGHLIGHT_PLUGIN);
#endif
    for (const auto& path : candidates) {
      void* lib = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
      if (lib == nullptr) continue;
      auto entry = reinterpret_cast<const PluginApi* (*)()>(::dlsym(lib, "navri_highlight_api"));
      const PluginApi* got = entry ? entry() : nullptr;
      if (got != nullptr && got->version == srchilite_plugin::kApiVersion) return got;
      ::dlclose(lib);
    }
    return nullptr;
  }();
  return api;
}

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

}  // namespace

std::string LanguageFile(std::string_view lang) {
  const PluginApi* p = Plugin();
  return p ? p->language_file(lang) : std::string();
}

std::optional<std::vector<Pieces>> Tokenize(std::string_view lang, const std::vector<std::string>& lines) {
  const PluginApi* p = Plugin();
  if (p == nullptr) return std::nullopt;
  std::vector<Pieces> out;
  if (!p->tokenize(lang, lines, out)) return std::nullopt;
  return out;
}

std::optional<std::vector<std::string>> Highlight(std::string_view lang, const std::vector<std::string>& lines,
                                                  const CodeStyles& styles) {
  auto pieces = Tokenize(lang, lines);
  if (!pieces) return std::nullopt;
  auto style_of = [&](const std::string& elem) -> const term::Style& {
    auto e = Elements().find(elem);
    if (e == Elements().end()) return styles.base;
    auto t = styles.tokens.find(e->second);
    return t == styles.tokens.end() ? styles.base : t->second;
  };
  std::vector<std::string> out;
  out.reserve(pieces->size());
  LineBuilder builder;
  for (const auto& line : *pieces) {
    for (const auto& [elem, text] : line) builder.Add(style_of(elem), text);
    out.push_back(builder.Take());
  }
  return out;
}

}  // namespace navri::render
