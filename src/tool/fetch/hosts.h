#pragma once

#include <string>

namespace navri::tool::fetch {

// The outside services the web tools speak to, in one place.
struct ServiceHosts {
  std::string github = "github.com";
  std::string github_raw = "raw.githubusercontent.com";
  std::string gist = "gist.github.com";
  std::string gist_raw = "gist.githubusercontent.com";
  // DuckDuckGo's HTML-only results page.
  std::string search = "html.duckduckgo.com";
  // Where its result links lead first: /l/?uddg=<target>.
  std::string search_links = "duckduckgo.com";
};

// Named in the User-Agent of fetched pages.
inline constexpr const char* kProjectURL = "https://github.com/navri/navri";

}  // namespace navri::tool::fetch
