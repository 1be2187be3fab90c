#pragma once

// The entry point of the highlighting module (plugin.cpp), shared by the
// module and the renderer that opens it. Both are built by the same compiler
// from this tree, so the table may carry C++ types.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace navri::render::srchilite_plugin {

using Pieces = std::vector<std::pair<std::string, std::string>>;

inline constexpr int kApiVersion = 1;

struct Api {
  int version;
  // The language definition file for a fence's language name, or "".
  std::string (*language_file)(std::string_view lang);
  // Pieces of each line with source-highlight's element names; false when the
  // language is unknown or its definition cannot be used.
  bool (*tokenize)(std::string_view lang, const std::vector<std::string>& lines, std::vector<Pieces>& out);
};

std::string LanguageFile(std::string_view lang);
bool TokenizeLines(std::string_view lang, const std::vector<std::string>& lines, std::vector<Pieces>& out);

}  // namespace navri::render::srchilite_plugin

extern "C" const navri::render::srchilite_plugin::Api* navri_highlight_api();
