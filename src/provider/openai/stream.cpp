/*
 * Reads a streamed chat completion and shares its text handling with the blocking path. sseParser
 * takes body bytes through its SSEReader. For each chunk, payload decodes it, sends reasoning to
 * the callback, passes content to content() and adds tool-call deltas to ToolCallTable. content()
 * runs each piece through thinkFilter, which splits think tags and harmony markers into visible
 * text, thought and call text. It then passes visible text through CallHold, which keeps tool
 * calls written as text off the screen, and has repetitionDetector check for a loop that ends the
 * stream. Finish flushes these stages in order and builds the ChatResponse.
 */
#include "provider/openai/stream.h"

#include <algorithm>
#include <array>

#include "base/json.h"
#include "base/text.h"
#include "model/recovery/forms.h"

namespace navri::provider::openai {

namespace {

// kMaxTag: the longest tag name, in bytes, read before the '<' is taken as plain text.
constexpr size_t kMaxTag = 20;
// The repetition check ignores text shorter than kRepeatMinBytes, looks at no more than the last
// kRepeatLines lines and judges no fewer than kRepeatMinLines.
constexpr size_t kRepeatMinBytes = 500;
constexpr size_t kRepeatLines = 30;
constexpr size_t kRepeatMinLines = 10;
// kCheckEvery: content must grow by more than this many bytes between repetition checks.
constexpr size_t kCheckEvery = 200;
// A harmony header longer than this is not a header.
constexpr size_t kMaxHeader = 256;
// Held text up to this size is judged on every piece; beyond, only when it
// has grown by a quarter, so that a long call is not scanned once per token.
constexpr size_t kSmallHold = 4096;

size_t RuneLen(std::string_view s, size_t i) { return static_cast<size_t>(text::DecodeRune(s, i).size); }

bool SeparatorLine(std::string_view line) {
  // Blank lines and common separators are left out of the repetition check, so separators between
  // different blocks do not count as repeats.
  return line.empty() || line == "***" || line == "---" || line == "```" || line == "--------";
}

// Fewer than 3 distinct lines in 10 among those collected.
bool looping(std::vector<std::string_view>& lines) {
  if (lines.size() < kRepeatMinLines) return false;
  // Sorts the caller's vector in place to count distinct lines. Example: 30 lines with 8 distinct
  // give 80 < 90, a loop; 9 distinct give 90 < 90, which is not.
  std::sort(lines.begin(), lines.end());
  size_t distinct = static_cast<size_t>(std::unique(lines.begin(), lines.end()) - lines.begin());
  return distinct * 10 < 3 * lines.size();
}

}  // namespace

void thinkFilter::Process(std::string_view piece, Parts& out) {
  std::string joined;
  // joined keeps the carried bytes plus piece alive for the rest of this call, since piece then
  // points into it.
  piece = carry_.Take(piece, joined);

  size_t i = 0;
  while (i < piece.size()) {
    if (!in_tag_) {
      // Outside a tag, text up to the next '<' is emitted in one step.
      size_t lt = piece.find('<', i);
      if (lt == std::string_view::npos) {
        emit(piece.substr(i), out);
        return;
      }
      emit(piece.substr(i, lt - i), out);
      in_tag_ = true;
      tag_.clear();
      i = lt + 1;
      continue;
    }
    // Tag text is taken a whole character at a time, so tag_ never holds half a character.
    size_t n = RuneLen(piece, i);
    if (piece[i] == '>') {
      in_tag_ = false;
      CloseTag(out);
      tag_.clear();
    } else {
      tag_.append(piece.substr(i, n));
      // An over-long name is given back as text with its '<'; the rest of the piece is then read
      // outside a tag.
      if (tag_.size() > kMaxTag) FlushTagTo(out);
    }
    i += n;
  }
}

void thinkFilter::CloseTag(Parts& out) {
  if (tag_ == "think") {
    think_ = true;
    saw_think_ = true;
  } else if (tag_ == "/think") {
    // A lone close means everything shown so far was thinking. The visible text of this call moves
    // to Thought, and LoneClose tells the caller to move what it showed earlier. It counts only
    // when no think tag was seen before, and never inside harmony.
    if (!think_ && !saw_think_ && harmony_ == Harmony::kNone) {
      out.Thought += out.Visible;
      out.Visible.clear();
      out.LoneClose = true;
    }
    think_ = false;
    saw_think_ = true;
  } else if (!HarmonyMarker(out)) {
    // An unknown tag such as "<b>" is passed on unchanged.
    emit("<", out);
    emit(tag_, out);
    emit(">", out);
  }
}

bool thinkFilter::HarmonyMarker(Parts& out) {
  // Only names of the form |x| with at least one character between the bars are considered; others
  // fall back to plain text.
  if (tag_.size() < 3 || tag_.front() != '|' || tag_.back() != '|') return false;
  if (tag_ == "|start|" || tag_ == "|channel|") {
    // A |start| or |channel| inside a header extends it; one outside a header starts a fresh one.
    if (harmony_ != Harmony::kHeader) header_.clear();
    harmony_ = Harmony::kHeader;
    header_ += "<" + tag_ + ">";
  } else if (tag_ == "|constrain|") {
    // |constrain| and |message| outside a header are swallowed without effect.
    if (harmony_ == Harmony::kHeader) header_ += "<|constrain|>";
  } else if (tag_ == "|message|") {
    if (harmony_ == Harmony::kHeader) BeginBody(out);
  } else if (tag_ == "|end|" || tag_ == "|return|" || tag_ == "|call|") {
    // The end markers close the body; text after them goes back to think_ routing.
    harmony_ = Harmony::kNone;
  } else {
    return false;
  }
  return true;
}

void thinkFilter::BeginBody(Parts& out) {
  auto h = httpapi::ParseHarmonyHeader(header_);
  // A recipient makes the body a tool call, so a fixed header naming that recipient is written
  // into Call before the body.
  if (!h.Recipient.empty()) {
    body_ = Dest::kCall;
    out.Call += "<|channel|>commentary to=" + h.Recipient + " <|constrain|>json<|message|>";
  } else {
    // Any channel other than analysis is treated as answer text.
    body_ = h.Channel == "analysis" ? Dest::kThought : Dest::kVisible;
  }
  harmony_ = Harmony::kBody;
  header_.clear();
}

void thinkFilter::emit(std::string_view s, Parts& out) {
  switch (harmony_) {
    case Harmony::kHeader:
      header_.append(s);
      // Example: "<|channel|>" followed by 300 bytes without "<|message|>" passes kMaxHeader, and
      // the collected header, markers included, is emitted again as ordinary text.
      if (header_.size() > kMaxHeader) {
        // Not a header after all: the text is ordinary text.
        harmony_ = Harmony::kNone;
        std::string h;
        h.swap(header_);
        emit(h, out);
      }
      return;
    case Harmony::kBody:
      if (body_ == Dest::kThought) {
        out.Thought.append(s);
        return;
      }
      if (body_ == Dest::kCall) {
        out.Call.append(s);
        return;
      }
      break;
    case Harmony::kNone:
      break;
  }
  (think_ ? out.Thought : out.Visible).append(s);
}

void thinkFilter::FlushTagTo(Parts& out) {
  emit("<", out);
  emit(tag_, out);
  tag_.clear();
  in_tag_ = false;
}

void thinkFilter::Flush(Parts& out) {
  if (in_tag_) {
    FlushTagTo(out);
  }
  // Bytes of a character still cut at the end are emitted as they are, so nothing is lost.
  emit(carry_.Rest(), out);
}

bool IsRepeating(std::string_view text) {
  // Unlike repetitionDetector, this scans the text afresh on every call.
  if (text.size() < kRepeatMinBytes) return false;
  std::vector<std::string_view> lines;
  lines.reserve(kRepeatLines);
  size_t end = text.size();
  for (;;) {
    // Walks the lines backwards from the end; the last line counts even without a line feed.
    size_t nl = end == 0 ? std::string_view::npos : text.rfind('\n', end - 1);
    size_t start = nl == std::string_view::npos ? 0 : nl + 1;
    std::string_view line = text::TrimSpace(text.substr(start, end - start));
    if (!SeparatorLine(line)) {
      lines.push_back(line);
      if (lines.size() == kRepeatLines) break;
    }
    if (nl == std::string_view::npos) break;
    end = nl;
  }
  return looping(lines);
}

bool repetitionDetector::Check(std::string_view text) {
  // Split only what arrived since the last call into complete lines.
  for (size_t nl = text.find('\n', scanned_); nl != std::string_view::npos; nl = text.find('\n', nl + 1)) {
    std::string_view line = text::TrimSpace(text.substr(line_start_, nl - line_start_));
    if (!SeparatorLine(line)) {
      // Only the newest kRepeatLines complete lines are kept.
      if (kept_.size() == kRepeatLines) kept_.erase(kept_.begin());
      kept_.push_back({static_cast<size_t>(line.data() - text.data()), line.size()});
    }
    line_start_ = nl + 1;
  }
  scanned_ = text.size();
  if (text.size() < kRepeatMinBytes) return false;

  std::vector<std::string_view> lines;
  lines.reserve(kRepeatLines);
  // The unfinished last line is judged with the kept ones, newest first.
  std::string_view last = text::TrimSpace(text.substr(line_start_));
  if (!SeparatorLine(last)) lines.push_back(last);
  for (auto it = kept_.rbegin(); it != kept_.rend() && lines.size() < kRepeatLines; ++it) {
    lines.push_back(text.substr(it->pos, it->len));
  }
  return looping(lines);
}

void CallHold::Process(std::string_view visible, std::string& shown) {
  if (tools_.empty()) {
    shown.append(visible);
    return;
  }
  if (held_.empty()) {
    // A piece with none of these characters goes straight to shown without a scan; once text is
    // held, every piece is appended to it so order is kept.
    if (visible.find_first_of("<[t") == std::string_view::npos) {
      shown.append(visible);
      return;
    }
    scan(visible, false, shown);
    return;
  }
  held_.append(visible);
  // Example: with judged_ at 8000 bytes, held text is scanned again only once it reaches 10000
  // bytes and the new piece contains '>', '}' or ']'.
  bool due = held_.size() <= kSmallHold ||
             (held_.size() >= judged_ + judged_ / 4 && visible.find_first_of(">}]") != std::string_view::npos);
  if (!due) return;
  std::string text;
  // held_ is emptied before the scan because scan refills it with any form still partial.
  text.swap(held_);
  scan(text, false, shown);
}

void CallHold::Finish(std::string& shown) {
  if (held_.empty()) return;
  std::string text;
  text.swap(held_);
  // ended is passed to the matcher because no more text will come.
  scan(text, true, shown);
}

void CallHold::scan(std::string_view text, bool ended, std::string& shown) {
  size_t pos = 0;
  for (;;) {
    size_t open = model::recovery::FindCallForm(text, pos);
    if (open == std::string_view::npos) {
      shown.append(text.substr(pos));
      return;
    }
    shown.append(text.substr(pos, open - pos));
    auto form = model::recovery::MatchCallForm(text, open, tools_, ended);
    // A partial form and everything after it are held, and their size is recorded as judged_ for
    // the growth rule in Process.
    if (form.State == model::recovery::CallForm::kPartial) {
      held_.assign(text.substr(open));
      judged_ = held_.size();
      return;
    }
    // Text that only looked like a call is shown; a form in any other state is left out of shown.
    if (form.State == model::recovery::CallForm::kText) shown.append(text.substr(open, form.End - open));
    pos = form.End;
  }
}

bool ToolCallTable::StartsNew(const partialCall& c, const ToolDelta& d) const {
  // Differing ids always mean a new call.
  if (!d.ID.empty() && !c.ID.empty()) return d.ID != c.ID;
  // No id to tell by: a name after complete arguments is the next call.
  return !d.Name.empty() && !c.Name.empty() && !c.Arguments.empty() && IsValidJSON(c.Arguments);
}

void ToolCallTable::Add(ToolDelta d) {
  size_t at = SIZE_MAX;
  if (d.HasIndex) {
    if (auto it = by_index_.find(d.Index); it != by_index_.end()) at = it->second;
  } else {
    at = last_;
  }
  // An unknown index opens a new call, as does a delta that StartsNew judges to be the next call.
  if (at == SIZE_MAX || StartsNew(calls_[at], d)) {
    calls_.push_back({});
    at = calls_.size() - 1;
    bytes_ += sizeof(partialCall);
  }
  bytes_ += d.ID.size() + d.Name.size() + d.Arguments.size();
  // An index reused by a new call is remapped to it, so that its later deltas extend the newest
  // call.
  if (d.HasIndex) by_index_[d.Index] = at;
  last_ = at;
  partialCall& c = calls_[at];
  // Id and name are replaced only by non-empty values, while arguments are appended. Example:
  // {index 0, id "a", name "f", arguments "{\"x\""} then {index 0, arguments ":1}"} give one call
  // f with {"x":1}.
  if (!d.ID.empty()) c.ID = std::move(d.ID);
  if (!d.Name.empty()) c.Name = std::move(d.Name);
  c.Arguments += d.Arguments;
}

std::vector<ToolCall> ToolCallTable::Calls() const {
  std::vector<ToolCall> out;
  for (const auto& c : calls_) {
    // Slots that got only empty deltas are dropped.
    if (c.ID.empty() && c.Name.empty() && c.Arguments.empty()) continue;
    out.push_back({c.ID, c.Name, c.Arguments});
  }
  FillCallIDs(out);
  return out;
}

void FillCallIDs(std::vector<ToolCall>& calls) {
  for (size_t i = 0; i < calls.size(); ++i) {
    if (!calls[i].ID.empty()) continue;
    // The tool message answers the call by this id, so it must be unique.
    for (size_t n = i;; ++n) {
      // Example: for [no id, "call_0"], the first call tries call_0, finds it taken and gets
      // call_1; the search starts at the call's own position.
      std::string id = fmt::format("call_{}", n);
      if (std::none_of(calls.begin(), calls.end(), [&](const ToolCall& o) { return o.ID == id; })) {
        calls[i].ID = std::move(id);
        break;
      }
    }
  }
}

void SplitContent(std::string& content, std::string& reasoning) {
  // Harmony output is split by a full thinkFilter pass; call text stays in content after the
  // visible text, and thought is added to any reasoning the server sent.
  if (content.find("<|channel|>") != std::string::npos || content.find("<|start|>") != std::string::npos) {
    thinkFilter f;
    thinkFilter::Parts parts;
    f.Process(content, parts);
    f.Flush(parts);
    content = parts.Visible + parts.Call;
    reasoning += parts.Thought;
    return;
  }
  // Think blocks are taken out only when the server sent no reasoning of its own.
  if (reasoning.empty() && content.find("<think>") != std::string::npos) {
    auto blocks = httpapi::ExtractThinkBlocks(content);
    reasoning = std::move(blocks.Thinking);
    content = std::move(blocks.Text);
  }
  httpapi::SplitLoneClose(content, reasoning);
}

Result<bool> sseParser::Feed(std::string_view data) {
  return reader_.Feed(data, [this](std::string_view p) { return payload(p); });
}

namespace {

// Reads an optional string member: absent and null leave out unchanged.
// Some servers send arguments as an object, which is kept as its JSON text.
bool ReadString(const Json& j, const char* key, std::string& out, bool allow_object = false) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return true;
  if (allow_object && it->is_object()) {
    out = DumpJSON(*it);
    return true;
  }
  if (!it->is_string()) return false;
  out = it->get_ref<const std::string&>();
  return true;
}

// The has flags tell an absent member from an empty one.
struct streamChunk {
  bool hasChoice = false;
  std::string Content, Reasoning, ReasoningContent;
  std::vector<ToolDelta> ToolCalls;
  bool hasFinish = false;
  std::string FinishReason;
  bool hasUsage = false;
  httpapi::Usage Usage;
};

bool DecodeToolDelta(const Json& tc, ToolDelta& t) {
  // A null entry gives an empty delta.
  if (tc.is_null()) return true;
  if (!tc.is_object()) return false;
  if (auto idx = tc.find("index"); idx != tc.end() && !idx->is_null()) {
    if (!idx->is_number_integer()) return false;
    t.HasIndex = true;
    t.Index = idx->get<int64_t>();
  }
  // The type member is read only so that its type is checked.
  if (!ReadString(tc, "id", t.ID) || !ReadString(tc, "type", t.Type)) return false;
  auto f = tc.find("function");
  if (f == tc.end() || f->is_null()) return true;
  return f->is_object() && ReadString(*f, "name", t.Name) && ReadString(*f, "arguments", t.Arguments, true);
}

// The delta of the first choice.
bool DecodeDelta(const Json& d, streamChunk& c) {
  if (d.is_null()) return true;
  if (!d.is_object()) return false;
  std::string role;
  if (!ReadString(d, "role", role) || !ReadString(d, "content", c.Content) ||
      !ReadString(d, "reasoning", c.Reasoning) || !ReadString(d, "reasoning_content", c.ReasoningContent)) {
    return false;
  }
  auto tcs = d.find("tool_calls");
  if (tcs == d.end() || tcs->is_null()) return true;
  if (!tcs->is_array()) return false;
  for (const auto& tc : *tcs) {
    ToolDelta t;
    if (!DecodeToolDelta(tc, t)) return false;
    c.ToolCalls.push_back(std::move(t));
  }
  return true;
}

// The chunk as the wire types allow it; false when a member has the wrong type.
bool DecodeChunk(const Json& j, streamChunk& c) {
  if (j.is_null()) return true;
  if (!j.is_object()) return false;
  // A usage member of the wrong type refuses the chunk; an object is read by Usage::In.
  if (auto u = j.find("usage"); u != j.end() && !u->is_null() && !u->is_object()) return false;
  if (auto usage = httpapi::Usage::In(j)) {
    c.hasUsage = true;
    c.Usage = *usage;
  }
  auto choices = j.find("choices");
  if (choices == j.end() || choices->is_null()) return true;
  if (!choices->is_array()) return false;
  for (const auto& ch : *choices) {
    // Every choice must be an object or null, but only the first is read; a null first choice
    // still counts as a choice with nothing in it.
    if (!ch.is_object() && !ch.is_null()) return false;
  }
  if (choices->empty()) return true;
  const Json& choice = (*choices)[0];
  c.hasChoice = true;
  if (choice.is_null()) return true;
  if (auto f = choice.find("finish_reason"); f != choice.end() && !f->is_null()) {
    if (!f->is_string()) return false;
    c.hasFinish = true;
    c.FinishReason = f->get<std::string>();
  }
  auto d = choice.find("delta");
  return d == choice.end() || DecodeDelta(*d, c);
}

void RestoreChunk(streamChunk& c) {
  httpapi::RestoreRawBytes(c.Content);
  httpapi::RestoreRawBytes(c.Reasoning);
  httpapi::RestoreRawBytes(c.ReasoningContent);
  for (auto& t : c.ToolCalls) {
    httpapi::RestoreRawBytes(t.ID);
    httpapi::RestoreRawBytes(t.Name);
    httpapi::RestoreRawBytes(t.Arguments);
  }
}

}  // namespace

Result<bool> sseParser::payload(std::string_view p) {
  streamChunk c;
  bool mapped = false;
  // Parsed without exceptions, so invalid JSON gives a discarded value.
  Json j = Json::parse(p.begin(), p.end(), nullptr, false);
  if (j.is_discarded()) {
    auto m = httpapi::MapRawBytes(p);
    // Valid UTF-8 that still does not parse, like mapped text that does not, is skipped, and the
    // stream goes on.
    if (!m) return true;
    j = Json::parse(m->begin(), m->end(), nullptr, false);
    if (j.is_discarded()) return true;
    mapped = true;
  }
  // An error object sent in the stream ends it with that error.
  if (auto err = httpapi::PayloadError(j)) return Fail(*err);
  // A chunk with a member of the wrong type is skipped whole.
  if (!DecodeChunk(j, c)) return true;
  // Raw bytes are restored only after decoding, so a character cut between chunks meets its other
  // half in the accumulated strings.
  if (mapped) RestoreChunk(c);

  // A chunk without choices can still carry usage.
  if (!c.hasChoice) {
    if (c.hasUsage) usage_.Update(c.Usage);
    return true;
  }
  // Within a chunk, reasoning wins over reasoning_content.
  const std::string& thinking = !c.Reasoning.empty() ? c.Reasoning : c.ReasoningContent;
  if (!thinking.empty()) {
    reasoning_ += thinking;
    send(thinking, true);
  }
  if (!c.Content.empty() && !content(c.Content)) {
    stop_reason_ = "repetition_loop";
    // False stops the reader with no error, so Finish still returns the text read so far with this
    // stop reason.
    return false;
  }
  for (auto& t : c.ToolCalls) calls_.Add(std::move(t));
  if (c.hasFinish) stop_reason_ = c.FinishReason;
  if (c.hasUsage) usage_.Update(c.Usage);
  return true;
}

// A content piece through the filter and the hold; false when the answer
// has fallen into a loop.
bool sseParser::content(const std::string& piece) {
  // The parts are reused across pieces and must be emptied, since the filter appends to them.
  parts_.Visible.clear();
  parts_.Thought.clear();
  parts_.Call.clear();
  parts_.LoneClose = false;
  filter_.Process(piece, parts_);
  if (parts_.LoneClose) {
    // What was shown as the answer was thinking; it cannot be taken back
    // from the screen, but the response keeps it apart.
    reasoning_ += content_;
    content_.clear();
    // The detector holds offsets into content_, which was just cleared, so it and last_check_
    // start over; held text belongs to the thinking too and is dropped.
    hold_.Drop();
    detector_ = repetitionDetector{};
    last_check_ = 0;
  }
  if (!parts_.Visible.empty()) {
    content_ += parts_.Visible;
    shown_.clear();
    hold_.Process(parts_.Visible, shown_);
    send(shown_, false);
  }
  // Call text from a harmony body is kept in the content but never sent to the callback.
  content_ += parts_.Call;
  if (!parts_.Thought.empty()) {
    reasoning_ += parts_.Thought;
    send(parts_.Thought, true);
  }
  // Example: with last_check_ at 1000, the detector runs once content_ passes 1200 bytes.
  if (content_.size() - last_check_ > kCheckEvery) {
    if (detector_.Check(content_)) return false;
    last_check_ = content_.size();
  }
  return true;
}

Result<ChatResponse> sseParser::Finish() {
  // A body that ended without "[DONE]" still has its last line read; a reader already stopped is
  // not read again.
  if (!reader_.Stopped()) {
    auto r = reader_.Finish([this](std::string_view p) { return payload(p); });
    if (!r) return Fail(r.error());
  }
  thinkFilter::Parts rest;
  // Text still inside the filter, such as an open tag or a cut character, goes straight into the
  // response without the hold.
  filter_.Flush(rest);
  content_ += rest.Visible;
  content_ += rest.Call;
  reasoning_ += rest.Thought;
  // Held text that turned out not to be a call is shown, so nothing the
  // answer holds stays hidden.
  shown_.clear();
  hold_.Finish(shown_);
  send(shown_, false);

  ChatResponse resp;
  resp.Content = std::move(content_);
  resp.Reasoning = std::move(reasoning_);
  resp.StopReason = std::move(stop_reason_);
  resp.Usage = usage_.ToProviderUsage();
  // The stop reason is the last finish_reason seen, or "repetition_loop" when the detector ended
  // the stream.
  resp.ToolCalls = calls_.Calls();
  return resp;
}

}  // namespace navri::provider::openai
