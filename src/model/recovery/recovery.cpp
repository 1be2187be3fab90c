/*
 * Three scanners pull tool calls out of reply text: each collects calls together with their spans
 * and then cuts the spans out. ChannelToolCalls and EmbeddedToolCalls are the profile fallbacks
 * that need no tool list; KnownToolCalls drives FindCallForm and MatchCallForm from forms.cpp over
 * the complete reply. AddCall numbers identifiers by each call's position in the result, and cut
 * depends on spans being recorded in ascending order. FindMatchingBrace is shared with forms.cpp.
 */
#include "model/recovery/recovery.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/json.h"
#include "base/text.h"
#include "model/recovery/forms.h"

namespace navri::model::recovery {

namespace {

// Only the commentary channel with "to=" directly after it is matched.
constexpr std::string_view kChannel = "<|channel|>commentary to=";
constexpr std::string_view kMessage = "<|message|>";
constexpr std::string_view kNameKey = "\"name\"";

struct Span {
  size_t start, end;
};

void AddCall(Found& f, std::string name, std::string args) {
  // Example: the second call found, named read, gets "recovered_read_1".
  std::string id = fmt::format("recovered_{}_{}", name, f.Calls.size());
  f.Calls.push_back({std::move(id), std::move(name), std::move(args)});
}

void record(Found& f, std::vector<Span>& spans, std::string name, std::string args, Span span) {
  AddCall(f, std::move(name), std::move(args));
  spans.push_back(span);
}

// The text with every span cut out, trimmed.
std::string cut(std::string_view text, const std::vector<Span>& spans) {
  std::string out(text);
  // Erasing from the last span backwards keeps the offsets of earlier spans valid; this relies on
  // the spans being in ascending order.
  for (auto it = spans.rbegin(); it != spans.rend(); ++it) out.erase(it->start, it->end - it->start);
  // Because the result is trimmed, whitespace left around removed calls disappears.
  return std::string(text::TrimSpace(out));
}

}  // namespace

long FindMatchingBrace(std::string_view text, size_t pos) {
  int depth = 0;
  bool in_string = false;
  bool escaped = false;
  // Quotes switch string mode and a backslash escapes only inside strings, so braces within
  // strings are ignored: `{"a":"}"}` closes at its last character. Text that ends before the
  // braces balance gives -1.
  for (size_t i = pos; i < text.size(); ++i) {
    char c = text[i];
    if (escaped) {
      escaped = false;
    } else if (in_string && c == '\\') {
      escaped = true;
    } else if (c == '"') {
      in_string = !in_string;
    } else if (!in_string) {
      if (c == '{') {
        ++depth;
      } else if (c == '}') {
        if (depth == 1) return static_cast<long>(i + 1);
        --depth;
      }
    }
  }
  return -1;
}

Found ChannelToolCalls(std::string_view text) {
  Found f;
  if (text.empty() || text.find(kChannel) == std::string_view::npos) {
    f.Text = std::string(text);
    return f;
  }
  std::vector<Span> spans;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t start = text.find(kChannel, pos);
    if (start == std::string_view::npos) break;
    size_t name_start = start + kChannel.size();
    // The name ends at a space, '<' or newline; an empty name is skipped with pos already moved
    // forward.
    size_t name_end = text.find_first_of(" <\n", name_start);
    if (name_end == std::string_view::npos) name_end = text.size();
    pos = name_end;
    if (name_end == name_start) continue;
    size_t msg = text.find(kMessage, name_end);
    if (msg == std::string_view::npos) continue;
    size_t body = msg + kMessage.size();
    size_t brace = body;
    while (brace < text.size() && text[brace] == ' ') ++brace;
    // Whatever fails after this point, the next search begins after the message marker.
    pos = body;
    if (brace >= text.size() || text[brace] != '{') continue;
    long end = FindMatchingBrace(text, brace);
    if (end < 0) continue;
    std::string_view object = text.substr(brace, static_cast<size_t>(end) - brace);
    pos = static_cast<size_t>(end);
    if (!IsValidJSON(object)) continue;
    record(f, spans, std::string(text.substr(name_start, name_end - name_start)), std::string(object),
           {start, static_cast<size_t>(end)});
  }
  f.Text = spans.empty() ? std::string(text) : cut(text, spans);
  return f;
}

Found EmbeddedToolCalls(std::string_view text) {
  Found f;
  if (text.empty()) return f;
  // The scan and the cut both use the copy without "CallCheck"; when nothing is found, the
  // original text, marker included, is returned.
  std::string work = text::ReplaceAll(text, "CallCheck", "");
  std::vector<Span> spans;
  size_t pos = 0;
  while (pos < work.size()) {
    size_t key = work.find(kNameKey, pos);
    if (key == std::string::npos) break;
    // The nearest '{' before the "name" key opens the candidate object, and it must lie at or
    // after pos so that a brace from consumed text is not reused; the check on key 0 avoids
    // underflow.
    size_t brace = key == 0 ? std::string::npos : work.rfind('{', key - 1);
    if (brace == std::string::npos || brace < pos) {
      pos = key + kNameKey.size();
      continue;
    }
    long end = FindMatchingBrace(work, brace);
    if (end < 0) {
      pos = key + kNameKey.size();
      continue;
    }
    std::string_view object = std::string_view(work).substr(brace, static_cast<size_t>(end) - brace);
    pos = static_cast<size_t>(end);
    Json j = Json::parse(object.begin(), object.end(), nullptr, false);
    if (j.is_discarded() || !j.is_object()) continue;
    auto name = j.find("name");
    // Objects without a usable name are dropped, but pos has already moved past them.
    if (name == j.end() || !name->is_string() || name->get_ref<const std::string&>().empty()) continue;
    auto args = RawMember(object, "arguments");
    record(f, spans, name->get<std::string>(), args ? std::string(*args) : "{}", {brace, static_cast<size_t>(end)});
  }
  if (spans.empty()) {
    f.Text = std::string(text);
    return f;
  }
  f.Text = cut(work, spans);
  return f;
}

Found KnownToolCalls(std::string_view text, const std::vector<provider::ToolDefinition>& tools) {
  Found f;
  std::vector<Span> spans;
  // An empty tools list skips the loop, so the text comes back unchanged.
  for (size_t pos = 0; !tools.empty() && pos < text.size();) {
    size_t open = FindCallForm(text, pos);
    if (open == std::string_view::npos) break;
    // Passing ended as true judges forms that lack a closing tag on what they hold, so no partial
    // result comes back here.
    CallForm form = MatchCallForm(text, open, tools, true);
    if (form.State != CallForm::kCall) {
      // The max guarantees progress when a text span ends at or before the opener.
      pos = std::max(form.End, open + 1);
      continue;
    }
    for (auto& c : form.Calls) AddCall(f, std::move(c.Name), std::move(c.Arguments));
    // The span starts at form.Start, which lies before the opener when a stripped header takes in
    // the words in front of it.
    spans.push_back({form.Start, form.End});
    pos = form.End;
  }
  f.Text = spans.empty() ? std::string(text) : cut(text, spans);
  return f;
}

}  // namespace navri::model::recovery
