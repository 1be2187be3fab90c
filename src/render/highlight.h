#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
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

// The lines of code in syntax colours; nullopt when the language is
// unknown or its definition cannot be used.
std::optional<std::vector<std::string>> Highlight(std::string_view lang, const std::vector<std::string>& lines,
                                                  const CodeStyles& styles);

}  // namespace navri::render
