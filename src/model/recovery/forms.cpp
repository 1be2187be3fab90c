/*
 * Recognises tool calls written in the text forms listed in forms.h, either while a reply is still
 * arriving or once it is complete. FindCallForm finds the next opener, or a cut-off prefix of one,
 * and MatchCallForm dispatches on that opener to a matcher. A matcher returns kPartial while more
 * text could still complete the form, kText with a span to skip, or a result from Judged, which
 * normalises names and accepts the form only if every call names an offered tool. Bodies are
 * decoded as JSON call objects, as bare JSON arguments, or as XML function blocks whose parameter
 * values are typed by the tool's schema. Nothing is kept between calls: the caller advances by the
 * returned End and calls again.
 */
#include "model/recovery/forms.h"

#include <algorithm>

#include "base/json.h"
#include "base/text.h"
#include "model/recovery/recovery.h"

namespace navri::model::recovery {

namespace {

using provider::ToolCall;
using provider::ToolDefinition;
using Tools = std::vector<ToolDefinition>;

constexpr std::string_view kToolCallOpen = "<tool_call>";
constexpr std::string_view kToolCallClose = "</tool_call>";
constexpr std::string_view kFunctionOpen = "<function=";
constexpr std::string_view kFunctionClose = "</function>";
constexpr std::string_view kParamOpen = "<parameter=";
constexpr std::string_view kParamClose = "</parameter>";
constexpr std::string_view kMistral = "[TOOL_CALLS]";
constexpr std::string_view kArgs = "[ARGS]";
constexpr std::string_view kCallID = "[CALL_ID]";
constexpr std::string_view kChannel = "<|channel|>";
constexpr std::string_view kStart = "<|start|>";
constexpr std::string_view kMessage = "<|message|>";
constexpr std::string_view kCallEnd = "<|call|>";
constexpr std::string_view kStrippedTo = "to=functions.";

// Every opener starts with '<', '[' or 't', the only characters that FindCallForm stops at.
constexpr std::string_view kOpeners[] = {kToolCallOpen, kFunctionOpen, kMistral, kChannel, kStart, kStrippedTo};

// A harmony header longer than this is not a header.
constexpr size_t kMaxHeader = 256;

// Names are compared exactly, so they must be normalised first.
bool Offered(const Tools& tools, std::string_view name) {
  return std::any_of(tools.begin(), tools.end(), [&](const ToolDefinition& t) { return t.Name == name; });
}

// Only space, newline, carriage return and tab are skipped; at the end of the text this returns
// text.size().
size_t SkipSpaces(std::string_view text, size_t pos) {
  while (pos < text.size() && (text[pos] == ' ' || text[pos] == '\n' || text[pos] == '\r' || text[pos] == '\t')) {
    ++pos;
  }
  return pos;
}

// A partial result carries no span; the caller must wait for more text rather than advance.
CallForm Partial() { return CallForm{.State = CallForm::kPartial}; }

CallForm Text(size_t start, size_t end) { return CallForm{.State = CallForm::kText, .Start = start, .End = end}; }

// Waits for more text, or at the end of the reply takes the rest as text.
CallForm Unfinished(std::string_view text, size_t start, bool ended) {
  // Once the reply has ended, everything from start to the end becomes text, so a cut-off call is
  // shown instead of being held back forever.
  return ended ? Text(start, text.size()) : Partial();
}

// A complete form: a call when every call in it names an offered tool.
CallForm Judged(size_t start, size_t end, std::vector<ToolCall> calls, const Tools& tools) {
  // An empty list, for example from `<tool_call></tool_call>` or from a body that failed to
  // decode, is text.
  if (calls.empty()) return Text(start, end);
  for (auto& c : calls) {
    // Names are normalised in place before the check, so "functions.read" matches an offered
    // "read" and leaves in Calls as "read".
    c.Name = NormalizeToolName(c.Name);
    // A single unoffered call makes the whole form text, so a block holding one known and one
    // unknown call yields no calls.
    if (!Offered(tools, c.Name)) return Text(start, end);
  }
  return CallForm{.State = CallForm::kCall, .Start = start, .End = end, .Calls = std::move(calls)};
}

// The position after the bracket that closes the one at pos, or npos.
size_t MatchingBracket(std::string_view text, size_t pos) {
  if (text[pos] == '{') {
    // FindMatchingBrace reports failure as -1; here it becomes npos.
    long end = FindMatchingBrace(text, pos);
    return end < 0 ? std::string_view::npos : static_cast<size_t>(end);
  }
  // An array: the same walk with square brackets, strings skipped.
  int depth = 0;
  bool in_string = false, escaped = false;
  // Callers use this only where text[pos] is '{' or '['. Inside quotes a ']' does not count, so
  // `["]"]` closes at its last character.
  for (size_t i = pos; i < text.size(); ++i) {
    char c = text[i];
    if (escaped) {
      escaped = false;
    } else if (in_string && c == '\\') {
      escaped = true;
    } else if (c == '"') {
      in_string = !in_string;
    } else if (!in_string && c == '[') {
      ++depth;
    } else if (!in_string && c == ']' && --depth == 0) {
      return i + 1;
    }
  }
  return std::string_view::npos;
}

// {"name": ..., "arguments": ...} as a call; "parameters" serves when there
// are no "arguments". False for anything else.
bool JSONCall(const Json& j, std::string_view object_text, ToolCall& call) {
  if (!j.is_object()) return false;
  auto name = j.find("name");
  // A missing, non-string or empty name rejects the object.
  if (name == j.end() || !name->is_string() || name->get_ref<const std::string&>().empty()) return false;
  call.Name = name->get<std::string>();
  // Arguments are taken from RawMember on the object's text, not from the parsed j; when both
  // members are missing the arguments are "{}".
  auto args = RawMember(object_text, "arguments");
  if (!args) args = RawMember(object_text, "parameters");
  call.Arguments = args ? std::string(*args) : "{}";
  return true;
}

// One or more call objects, and nothing else, in text.
std::vector<ToolCall> JSONCalls(std::string_view text) {
  std::vector<ToolCall> calls;
  // The text may hold only call objects separated by whitespace. Any other character, an unclosed
  // brace or a rejected object discards every call, and empty text gives an empty list.
  for (size_t pos = SkipSpaces(text, 0); pos < text.size(); pos = SkipSpaces(text, pos)) {
    if (text[pos] != '{') return {};
    size_t end = MatchingBracket(text, pos);
    if (end == std::string_view::npos) return {};
    std::string_view object = text.substr(pos, end - pos);
    ToolCall call;
    // Parsing without exceptions yields a discarded value on bad JSON, which fails the is_object
    // test in JSONCall.
    if (!JSONCall(Json::parse(object.begin(), object.end(), nullptr, false), object, call)) return {};
    calls.push_back(std::move(call));
    pos = end;
  }
  return calls;
}

// The schema type of a tool's parameter, "" when the schema does not say.
std::string ParamType(const Tools& tools, std::string_view tool, std::string_view param) {
  for (const auto& t : tools) {
    if (t.Name != tool) continue;
    // The first tool with that name decides, and its schema is parsed again on every lookup.
    // Example: properties {"n":{"type":"integer"}} gives "integer" for n.
    Json schema = Json::parse(t.Parameters.begin(), t.Parameters.end(), nullptr, false);
    if (!schema.is_object() || !schema.contains("properties") || !schema["properties"].is_object()) return "";
    const Json& props = schema["properties"];
    auto p = props.find(std::string(param));
    if (p == props.end() || !p->is_object()) return "";
    return GetString(*p, "type");
  }
  return "";
}

// A parameter value as the schema types it; text when it does not parse.
OrderedJson TypedValue(std::string_view value, const std::string& type) {
  if (type.empty() || type == "string") return std::string(value);
  // Example: type "integer" turns "42" into the number 42, while "abc" stays the string "abc".
  OrderedJson j = OrderedJson::parse(value.begin(), value.end(), nullptr, false);
  // A value that parses as a JSON string keeps its raw text, quotes included, so `"x"` stays
  // `"x"`.
  if (j.is_discarded() || j.is_string()) return std::string(value);
  return j;
}

// The value of one <parameter=...>: the template puts it on lines of its own.
std::string_view ParamValue(std::string_view v) {
  // Only one leading and one trailing newline are removed: "\nabc\n\n" becomes "abc\n".
  if (v.starts_with('\n')) v.remove_prefix(1);
  if (v.ends_with('\n')) v.remove_suffix(1);
  return v;
}

// Several Qwen3-Coder function blocks, one call each.
std::vector<ToolCall> FunctionCalls(std::string_view text, const Tools& tools) {
  std::vector<ToolCall> calls;
  size_t pos = SkipSpaces(text, 0);
  while (pos < text.size()) {
    // Each block runs to the next </function>, or to the end of the text when there is none; any
    // block that fails to decode discards all calls.
    size_t close = text.find(kFunctionClose, pos);
    size_t end = close == std::string_view::npos ? text.size() : close + kFunctionClose.size();
    ToolCall call;
    if (!DecodeFunctionCall(text.substr(pos, end - pos), tools, call)) return {};
    calls.push_back(std::move(call));
    pos = SkipSpaces(text, end);
  }
  return calls;
}

CallForm MatchTagged(std::string_view text, size_t pos, const Tools& tools, bool ended) {
  size_t body = pos + kToolCallOpen.size();
  size_t close = text.find(kToolCallClose, body);
  // An unclosed block is partial while the reply is still arriving; once it has ended, the body
  // runs to the end of the text.
  if (close == std::string_view::npos && !ended) return Partial();
  size_t end = close == std::string_view::npos ? text.size() : close + kToolCallClose.size();
  // std::min keeps npos from reaching substr when the block is unclosed.
  std::string_view inner = text::TrimSpace(text.substr(body, std::min(close, text.size()) - body));
  // The XML path is taken only when the body starts with "<function="; any other body must be JSON
  // call objects.
  auto calls = inner.starts_with(kFunctionOpen) ? FunctionCalls(inner, tools) : JSONCalls(inner);
  return Judged(pos, end, std::move(calls), tools);
}

CallForm MatchFunction(std::string_view text, size_t pos, const Tools& tools, bool ended) {
  size_t close = text.find(kFunctionClose, pos);
  if (close == std::string_view::npos && !ended) return Partial();
  size_t end = close == std::string_view::npos ? text.size() : close + kFunctionClose.size();
  ToolCall call;
  // A bare function block that fails to decode is skipped as text through end.
  if (!DecodeFunctionCall(text.substr(pos, end - pos), tools, call)) return Text(pos, end);
  return Judged(pos, end, {std::move(call)}, tools);
}

// A JSON object at pos that holds the arguments of a call named name.
CallForm ObjectArguments(std::string_view text, size_t start, size_t pos, std::string name, const Tools& tools,
                         bool ended) {
  // start is where the span to cut begins, which may lie before the opener; pos is where the
  // arguments should begin.
  if (pos >= text.size()) return Unfinished(text, start, ended);
  // A character other than '{' ends the text span at pos, so the scan resumes at that character.
  if (text[pos] != '{') return Text(start, pos);
  size_t end = MatchingBracket(text, pos);
  if (end == std::string_view::npos) return Unfinished(text, start, ended);
  std::string_view args = text.substr(pos, end - pos);
  if (!IsValidJSON(args)) return Text(start, end);
  // The call gets an empty identifier; KnownToolCalls assigns identifiers later.
  return Judged(start, end, {{"", std::move(name), std::string(args)}}, tools);
}

CallForm MatchMistral(std::string_view text, size_t pos, const Tools& tools, bool ended) {
  size_t p = SkipSpaces(text, pos + kMistral.size());
  if (p >= text.size()) return Unfinished(text, pos, ended);
  if (text[p] == '[') {
    size_t end = MatchingBracket(text, p);
    if (end == std::string_view::npos) return Unfinished(text, pos, ended);
    std::string_view array = text.substr(p, end - p);
    Json j = Json::parse(array.begin(), array.end(), nullptr, false);
    std::vector<ToolCall> calls;
    // A non-array or unparsable array leaves calls empty, which Judged turns into text.
    if (j.is_array()) {
      for (const auto& item : j) {
        ToolCall call;
        std::string object = DumpJSON(item);
        if (!JSONCall(item, object, call)) return Text(pos, end);
        calls.push_back(std::move(call));
      }
    }
    return Judged(pos, end, std::move(calls), tools);
  }
  // The name ends at '[', '{', a space or a newline: "[TOOL_CALLS]read[ARGS]{...}" gives "read",
  // and so does "[TOOL_CALLS]read{...}".
  size_t name_end = text.find_first_of("[{ \n", p);
  if (name_end == std::string_view::npos) return Unfinished(text, pos, ended);
  std::string name(text.substr(p, name_end - p));
  size_t q = name_end;
  // "[ARGS]" or "[CALL_ID]" cut by the end of the text so far.
  for (std::string_view tag : {kArgs, kCallID}) {
    std::string_view rest = text.substr(q);
    // If the text ends inside a tag, as with "read[AR", the form waits for more text.
    if (rest.size() < tag.size() && tag.starts_with(rest)) return Unfinished(text, pos, ended);
  }
  if (text.substr(q).starts_with(kCallID)) {
    // The call identifier is skipped by jumping straight to the following [ARGS].
    q = text.find(kArgs, q);
    if (q == std::string_view::npos) return Unfinished(text, pos, ended);
  }
  if (text.substr(q).starts_with(kArgs)) q += kArgs.size();
  return ObjectArguments(text, pos, SkipSpaces(text, q), std::move(name), tools, ended);
}

// The recipient of a harmony header ("to=NAME"), "" when it has none.
std::string_view Recipient(std::string_view header) {
  size_t to = header.find("to=");
  if (to == std::string_view::npos) return {};
  std::string_view rest = header.substr(to + 3);
  // Example: "<|channel|>commentary to=functions.read <|constrain|>json" gives "functions.read",
  // which Judged later normalises.
  return rest.substr(0, rest.find_first_of(" <\n"));
}

CallForm MatchHarmony(std::string_view text, size_t pos, size_t opener, const Tools& tools, bool ended) {
  size_t msg = text.find(kMessage, pos);
  // A header with no <|message|>, or one longer than kMaxHeader bytes, is not a call.
  if (msg == std::string_view::npos || msg - pos > kMaxHeader) {
    // The form waits only while the reply is still arriving and the remaining text could still fit
    // a header; 300 unmarked bytes after the opener become text.
    if (msg == std::string_view::npos && !ended && text.size() - pos <= kMaxHeader) return Partial();
    // Only the opener itself becomes text, so the scan resumes just after it and can still find a
    // later opener inside the header.
    return Text(pos, pos + opener);
  }
  std::string_view name = Recipient(text.substr(pos, msg - pos));
  if (name.empty()) return Text(pos, pos + opener);
  CallForm f =
      ObjectArguments(text, pos, SkipSpaces(text, msg + kMessage.size()), std::string(name), tools, ended);
  // A <|call|> placed directly after the arguments is consumed into the span so it is not left
  // behind as text.
  if (f.State == CallForm::kCall && text.substr(f.End).starts_with(kCallEnd)) f.End += kCallEnd.size();
  return f;
}

// "to=functions.NAME json{...}" left when a server drops the special tokens;
// the words "assistant" and "commentary" in front belong to the call.
CallForm MatchStripped(std::string_view text, size_t pos, const Tools& tools, bool ended) {
  // Skipping only "to=" keeps the "functions." prefix in the name; Judged removes it through
  // NormalizeToolName.
  size_t name_start = pos + 3;
  // The search starts after the whole prefix so that the dot in it does not end the name.
  size_t name_end = text.find_first_of(" <\n{", pos + kStrippedTo.size());
  if (name_end == std::string_view::npos) return Unfinished(text, pos, ended);
  size_t q = SkipSpaces(text, name_end);
  while (q < text.size() && text[q] >= 'a' && text[q] <= 'z') ++q;  // the content type, "json"
  q = SkipSpaces(text, q);
  size_t start = pos;
  for (std::string_view word : {"commentary ", "assistant"}) {
    // The words are tested in this order: "assistantcommentary to=functions.read json{...}" moves
    // start back over both.
    if (text.substr(0, start).ends_with(word)) start -= word.size();
  }
  return ObjectArguments(text, start, q, std::string(text.substr(name_start, name_end - name_start)), tools, ended);
}

}  // namespace

std::string NormalizeToolName(std::string_view name) {
  name = text::TrimSpace(name);
  // Example: "read<|channel|>commentary" becomes "read", and "  functions.read " becomes "read";
  // at most one "functions." prefix is removed.
  if (size_t special = name.find("<|"); special != std::string_view::npos) name = name.substr(0, special);
  name = text::TrimSpace(name);
  if (name.starts_with("functions.")) name.remove_prefix(10);
  return std::string(name);
}

void NormalizeToolNames(std::vector<ToolCall>& calls) {
  for (auto& c : calls) c.Name = NormalizeToolName(c.Name);
}

size_t FindCallForm(std::string_view text, size_t pos) {
  for (size_t i = text.find_first_of("<[t", pos); i != std::string_view::npos; i = text.find_first_of("<[t", i + 1)) {
    std::string_view rest = text.substr(i);
    for (std::string_view opener : kOpeners) {
      // The second test matches a tail shorter than an opener that begins it, such as a final
      // "<tool_" or even a single trailing "t", so a caller that is still streaming can hold it
      // back.
      if (rest.starts_with(opener) || (rest.size() < opener.size() && opener.starts_with(rest))) return i;
    }
  }
  return std::string_view::npos;
}

CallForm MatchCallForm(std::string_view text, size_t pos, const Tools& tools, bool ended) {
  std::string_view rest = text.substr(pos);
  if (rest.starts_with(kToolCallOpen)) return MatchTagged(text, pos, tools, ended);
  if (rest.starts_with(kFunctionOpen)) return MatchFunction(text, pos, tools, ended);
  if (rest.starts_with(kMistral)) return MatchMistral(text, pos, tools, ended);
  if (rest.starts_with(kChannel)) return MatchHarmony(text, pos, kChannel.size(), tools, ended);
  if (rest.starts_with(kStart)) return MatchHarmony(text, pos, kStart.size(), tools, ended);
  if (rest.starts_with(kStrippedTo)) return MatchStripped(text, pos, tools, ended);
  // A prefix of an opener cut by the end of the text so far.
  return Unfinished(text, pos, ended);
}

bool DecodeFunctionCall(std::string_view body, const Tools& tools, ToolCall& call) {
  body = text::TrimSpace(body);
  if (!body.starts_with(kFunctionOpen)) return false;
  size_t gt = body.find('>');
  if (gt == std::string_view::npos) return false;
  // The name runs to the first '>' and keeps its decoration; the normalised tool is used only to
  // look up the schema, and Judged normalises the stored name later.
  std::string name(text::TrimSpace(body.substr(kFunctionOpen.size(), gt - kFunctionOpen.size())));
  if (name.empty()) return false;
  std::string tool = NormalizeToolName(name);
  OrderedJson args = OrderedJson::object();
  for (size_t p = body.find(kParamOpen, gt); p != std::string_view::npos; p = body.find(kParamOpen, p)) {
    size_t key_end = body.find('>', p);
    // A parameter tag with no '>' fails the whole call.
    if (key_end == std::string_view::npos) return false;
    std::string key(text::TrimSpace(body.substr(p + kParamOpen.size(), key_end - p - kParamOpen.size())));
    // A missing closing tag ends the value at the next parameter or the end.
    size_t close = body.find(kParamClose, key_end);
    size_t next = std::min({close, body.find(kParamOpen, key_end), body.find(kFunctionClose, key_end), body.size()});
    // A repeated key overwrites the earlier value; because args is an OrderedJson, keys otherwise
    // keep the order they were written in.
    args[key] = TypedValue(ParamValue(body.substr(key_end + 1, next - key_end - 1)), ParamType(tools, tool, key));
    // After a closing tag the scan skips past it; otherwise it resumes at the next parameter or at
    // </function>.
    p = next == close ? close + kParamClose.size() : next;
  }
  call.Name = std::move(name);
  // With no parameters, args is an empty object.
  call.Arguments = DumpJSON(args);
  return true;
}

}  // namespace navri::model::recovery
