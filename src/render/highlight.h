#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "render/style.h"
#include "term/style.h"

namespace navri::render {

// The looks of the token classes in a code block.
struct CodeStyles {
  term::Style base;                      // text outside any token, and unknown tokens
  std::map<Token, term::Style> tokens;
};

// The language definition file of GNU source-highlight for a code fence's
// language name ("go", "Python", "c++", "ts"), or "" when there is none.
std::string LanguageFile(std::string_view lang);

// The pieces of each line with source-highlight's element names
// ("keyword", "string", "normal"...), adjacent pieces of one element joined;
// nullopt when the language is unknown or its definition cannot be used.
using Pieces = std::vector<std::pair<std::string, std::string>>;
std::optional<std::vector<Pieces>> Tokenize(std::string_view lang, const std::vector<std::string>& lines);

// The lines of code in syntax colours; nullopt when the language is
// unknown or its definition cannot be used.
std::optional<std::vector<std::string>> Highlight(std::string_view lang, const std::vector<std::string>& lines,
                                                  const CodeStyles& styles);

}  // namespace navri::render
