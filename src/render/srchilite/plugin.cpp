// GNU source-highlight behind a plain entry point. Built as a module that the
// renderer opens the first time a code block needs colours: source-highlight
// brings Boost.Regex and ICU, whose loading would otherwise be paid by every
// start of the program, --version and the HTTP service included.
#include <srchilite/highlightrule.h>
#include <srchilite/highlightstate.h>
#include <srchilite/highlighttoken.h>
#include <srchilite/instances.h>
#include <srchilite/langdefmanager.h>
#include <srchilite/langmap.h>
#include <srchilite/matchingparameters.h>
#include <srchilite/settings.h>

#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "render/srchilite/plugin.h"

namespace navri::render::srchilite_plugin {

namespace {

// source-highlight keeps process-wide caches of its definitions.
std::mutex g_mu;
std::unordered_map<std::string, srchilite::HighlightStatePtr> g_states;
bool g_map_opened = false;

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

// Runs source-highlight's rules over a line the way its own highlighter
// does: at each position the first rule whose match is preceded by nothing
// but blanks wins, otherwise the nearest match; the prefix before it takes
// the state's default element; a match may enter a state, or leave some or
// all. Its highlighter searches every rule again after every token, each
// search running to the end of the line. Here each rule's last match is kept
// while it still lies ahead of the position, so a line costs about one
// search per rule and state.
class Driver {
 public:
  using Emit = std::function<void(const std::string& elem, const std::string& text)>;
  Driver(srchilite::HighlightStatePtr main, Emit emit) : main_(main), cur_(main), emit_(std::move(emit)) {}

  void Line(const std::string& s) {
    srchilite::MatchingParameters params;
    params.beginningOfLine = true;
    size_t pos = 0;
    const srchilite::HighlightState* memo_state = nullptr;
    // Every step either consumes text or changes state; the bound only
    // guards against a definition that does neither.
    for (size_t steps = 0; steps < 4 * s.size() + 64; ++steps) {
      if (memo_state != cur_.get()) {
        memo_.assign(cur_->getRuleList().size(), Memo{});
        memo_state = cur_.get();
      }
      auto [best, best_pre] = BestRule(s, pos, params);
      if (best < 0) {
        if (pos < s.size()) emit_(cur_->getDefaultElement(), s.substr(pos));
        return;
      }
      // The winner's match is consumed now; its rule searches again next time.
      Memo& won = memo_[static_cast<size_t>(best)];
      const srchilite::HighlightToken tok = std::move(won.token);
      won.valid = false;
      if (best_pre > 0) emit_(cur_->getDefaultElement(), s.substr(pos, best_pre));
      for (const auto& [elem, text] : tok.matched) emit_(elem, text);
      if (tok.matchedSize > 0) params.beginningOfLine = false;
      pos += best_pre + tok.matchedSize;
      if (Follow(tok)) continue;
      if (tok.matchedSize == 0) {
        // An empty match that changes nothing: step over one character.
        if (pos >= s.size()) return;
        emit_(cur_->getDefaultElement(), s.substr(pos, 1));
        ++pos;
        memo_state = nullptr;
      }
    }
    if (pos < s.size()) emit_(cur_->getDefaultElement(), s.substr(pos));
  }

 private:
  // The rule that wins at pos and how much text lies before its match
  // (-1: none matches the rest of the line).
  std::pair<int, size_t> BestRule(const std::string& s, size_t pos, const srchilite::MatchingParameters& params) {
    const srchilite::RuleList& rules = cur_->getRuleList();
    int best = -1;
    size_t best_pre = 0;
    for (size_t i = 0; i < rules.size(); ++i) {
      Memo& m = memo_[i];
      if (!m.valid || (m.matched && m.start < pos)) {
        srchilite::HighlightToken t;
        m.valid = true;
        m.matched = rules[i]->tryToMatch(s.begin() + static_cast<std::ptrdiff_t>(pos), s.end(), t, params);
        if (m.matched) {
          m.start = pos + t.prefix.size();
          m.token = std::move(t);
          m.token.rule = rules[i].get();
        }
      }
      if (!m.matched) continue;
      size_t pre = m.start - pos;
      bool blanks = s.find_first_not_of(" \t", pos) >= m.start;
      if (best < 0 || pre < best_pre || blanks) {
        best = static_cast<int>(i);
        best_pre = pre;
      }
      if (blanks) break;
    }
    return {best, best_pre};
  }

  // Enters or leaves states as the token's rule says; false when it says
  // neither.
  bool Follow(const srchilite::HighlightToken& tok) {
    if (srchilite::HighlightStatePtr next = NextState(tok)) {
      stack_.push_back(cur_);
      cur_ = next;
      return true;
    }
    int exit = tok.rule->getExitLevel();
    if (exit < 0) {
      stack_.clear();
      cur_ = main_;
      return true;
    }
    if (exit == 0) return false;
    for (int k = 0; k < exit && !stack_.empty(); ++k) {
      cur_ = stack_.back();
      stack_.pop_back();
    }
    return true;
  }

  struct Memo {
    bool valid = false;
    bool matched = false;
    size_t start = 0;
    srchilite::HighlightToken token;
  };

  srchilite::HighlightStatePtr NextState(const srchilite::HighlightToken& tok) {
    srchilite::HighlightStatePtr next = tok.rule->getNextState();
    if (tok.rule->isNested()) next = cur_;
    if (next && next->getNeedsReferenceReplacement()) {
      // A state whose delimiters refer to what the opening matched.
      if (next->getOriginalState()) next = next->getOriginalState();
      srchilite::HighlightStatePtr copy(new srchilite::HighlightState(*next));
      copy->setOriginalState(next);
      copy->replaceReferences(tok.matchedSubExps);
      return copy;
    }
    return next;
  }

  srchilite::HighlightStatePtr main_;
  srchilite::HighlightStatePtr cur_;
  std::vector<srchilite::HighlightStatePtr> stack_;
  std::vector<Memo> memo_;
  Emit emit_;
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

namespace {

// Runs the rules of lang over the lines, handing each piece to emit; false
// when the language is unknown or its definition cannot be used.
template <class Emit, class EndLine>
bool Run(std::string_view lang, const std::vector<std::string>& lines, Emit&& emit, EndLine&& end_line) {
  std::string file = LanguageFile(lang);
  if (file.empty()) return false;
  std::lock_guard lock(g_mu);
  srchilite::HighlightStatePtr state = StateFor(file);
  if (!state) return false;
  try {
    Driver driver(state, emit);
    for (const std::string& l : lines) {
      driver.Line(l);
      end_line();
    }
  } catch (...) {
    return false;  // a broken definition: the code stays plain
  }
  return true;
}

}  // namespace

bool TokenizeLines(std::string_view lang, const std::vector<std::string>& lines, std::vector<Pieces>& out) {
  out.assign(1, Pieces{});
  bool ok = Run(
      lang, lines,
      [&](const std::string& elem, const std::string& text) {
        if (text.empty()) return;
        Pieces& line = out.back();
        if (!line.empty() && line.back().first == elem) {
          line.back().second += text;
        } else {
          line.emplace_back(elem, text);
        }
      },
      [&] { out.emplace_back(); });
  if (!ok) return false;
  out.pop_back();
  return true;
}

}  // namespace navri::render::srchilite_plugin

extern "C" const navri::render::srchilite_plugin::Api* navri_highlight_api() {
  static const navri::render::srchilite_plugin::Api api{navri::render::srchilite_plugin::kApiVersion,
                                                       &navri::render::srchilite_plugin::LanguageFile,
                                                       &navri::render::srchilite_plugin::TokenizeLines};
  return &api;
}
