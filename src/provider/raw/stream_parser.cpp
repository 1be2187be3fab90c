#include "provider/raw/stream_parser.h"

#include "base/json.h"
#include "base/text.h"
#include "model/recovery/forms.h"

namespace navri::provider::raw {

namespace {

constexpr size_t kMaxTag = 20;
// A harmony header longer than this is not a header.
constexpr size_t kMaxHeader = 256;

}  // namespace

void streamParser::Feed(std::string_view piece) {
  std::string joined;
  piece = carry_.Take(piece, joined);
  for (size_t i = 0; i < piece.size();) {
    auto n = static_cast<size_t>(text::DecodeRune(piece, i).size);
    FeedRune(piece.substr(i, n));
    i += n;
  }
}

void streamParser::FeedRune(std::string_view ch) {
  const bool lt = ch == "<";
  switch (state_) {
    case kText:
      if (lt) {
        OpenTag();
      } else {
        WriteContent(ch);
      }
      break;
    case kTag:
      if (ch == ">") {
        HandleTag();
      } else {
        tag_.append(ch);
        if (tag_.size() > kMaxTag) FlushTagBuf();
      }
      break;
    case kThink:
      if (lt) {
        OpenTag();
      } else {
        WriteReasoning(ch);
      }
      break;
    case kToolCall:
      if (lt) {
        OpenTag();
      } else {
        tool_call_.append(ch);
      }
      break;
    case kHeader:
      if (lt) {
        OpenTag();
      } else {
        header_.append(ch);
        if (header_.size() > kMaxHeader) {
          // Not a header after all.
          in_header_ = false;
          state_ = kText;
          WriteContent(header_);
          header_.clear();
        }
      }
      break;
  }
}

void streamParser::HandleTag() {
  if (tag_ == "think") {
    saw_think_ = true;
    state_ = kThink;
  } else if (tag_ == "/think") {
    if (!saw_think_ && !in_header_ && recipient_.empty()) {
      // The answer so far was thinking; what the callback got cannot be
      // taken back, the reply keeps it apart.
      reasoning_ += content_;
      content_.clear();
    }
    saw_think_ = true;
    state_ = kText;
  } else if (tag_ == "tool_call") {
    tool_call_.clear();
    state_ = kToolCall;
  } else if (tag_ == "/tool_call") {
    FinishToolCall();
    state_ = kText;
  } else if (!HarmonyMarker()) {
    WriteTagAsText();
  }
}

bool streamParser::HarmonyMarker() {
  if (tag_.size() < 3 || tag_.front() != '|' || tag_.back() != '|') return false;
  if (tag_ == "|start|" || tag_ == "|channel|") {
    if (!in_header_) header_.clear();
    in_header_ = true;
    header_ += "<" + tag_ + ">";
    state_ = kHeader;
  } else if (tag_ == "|constrain|") {
    if (in_header_) header_ += "<|constrain|>";
    state_ = in_header_ ? kHeader : kText;
  } else if (tag_ == "|message|") {
    if (in_header_) {
      BeginHarmonyBody();
    } else {
      state_ = kText;
    }
  } else if (tag_ == "|end|" || tag_ == "|return|" || tag_ == "|call|") {
    if (!recipient_.empty()) FinishToolCall();
    in_header_ = false;
    state_ = kText;
  } else {
    return false;
  }
  return true;
}

void streamParser::BeginHarmonyBody() {
  auto h = httpapi::ParseHarmonyHeader(header_);
  in_header_ = false;
  header_.clear();
  if (!h.Recipient.empty()) {
    recipient_ = model::recovery::NormalizeToolName(h.Recipient);
    tool_call_.clear();
    state_ = kToolCall;
  } else {
    state_ = h.Channel == "analysis" ? kThink : kText;
  }
}

void streamParser::WriteTagAsText() {
  std::string t = "<" + tag_ + ">";
  if (!reasoning_.empty() && content_.empty()) {
    WriteReasoning(t);
    state_ = kThink;
  } else if (!tool_call_.empty()) {
    tool_call_ += t;
    state_ = kToolCall;
  } else {
    WriteContent(t);
    state_ = kText;
  }
}

void streamParser::FlushTagBuf() {
  std::string t = "<" + tag_;
  tag_.clear();
  WriteContent(t);
  state_ = kText;
}

void streamParser::FinishToolCall() {
  std::string body(text::TrimSpace(tool_call_));
  tool_call_.clear();
  std::string recipient;
  recipient.swap(recipient_);
  std::string name, args;
  if (!recipient.empty()) {
    // A harmony message to a tool: its body is the arguments.
    if (!IsValidJSON(body)) return;
    name = std::move(recipient);
    args = std::move(body);
  } else if (!DecodeToolCall(body, name, args)) {
    ToolCall call;
    if (!model::recovery::DecodeFunctionCall(body, tools_, call)) return;
    name = std::move(call.Name);
    args = std::move(call.Arguments);
  }
  calls_.push_back({CallID(name, calls_.size()), std::move(name), std::move(args)});
  calls_bytes_ += sizeof(ToolCall) + calls_.back().ID.size() + calls_.back().Name.size() + calls_.back().Arguments.size();
}

void streamParser::WriteContent(std::string_view s) {
  content_.append(s);
  if (!cb_) return;
  for (size_t i = 0; i < s.size();) {
    auto n = static_cast<size_t>(text::DecodeRune(s, i).size);
    cb_(ChatDelta{std::string(s.substr(i, n)), false});
    i += n;
  }
}

void streamParser::WriteReasoning(std::string_view s) {
  reasoning_.append(s);
  if (!cb_) return;
  for (size_t i = 0; i < s.size();) {
    auto n = static_cast<size_t>(text::DecodeRune(s, i).size);
    cb_(ChatDelta{std::string(s.substr(i, n)), true});
    i += n;
  }
}

parsedReply streamParser::Finalize() {
  for (char c : carry_.Rest()) FeedRune(std::string_view(&c, 1));
  if (state_ == kTag) FlushTagBuf();
  // A server stops at <|call|> without sending it.
  if (state_ == kToolCall && !recipient_.empty()) FinishToolCall();
  return {std::move(content_), std::move(reasoning_), std::move(calls_)};
}

httpapi::AnswerSize streamParser::Size() const {
  size_t calls = tool_call_.size() + calls_bytes_;
  // A tag or header being read is text until it is known to be more.
  return {content_.size() + tag_.size() + header_.size(), reasoning_.size(), calls};
}

Result<bool> sseParser::Feed(std::string_view data) {
  return reader_.Feed(data, [this](std::string_view p) { return payload(p); });
}

Result<bool> sseParser::payload(std::string_view p) {
  bool mapped = false;
  Json j = Json::parse(p.begin(), p.end(), nullptr, false);
  if (j.is_discarded()) {
    auto m = httpapi::MapRawBytes(p);
    if (!m) return true;
    j = Json::parse(m->begin(), m->end(), nullptr, false);
    if (j.is_discarded()) return true;
    mapped = true;
  }
  if (!j.is_object()) return true;
  if (auto err = httpapi::PayloadError(j)) return Fail(*err);
  std::optional<httpapi::Usage> usage;
  if (auto u = j.find("usage"); u != j.end() && !u->is_null() && !u->is_object()) return true;
  usage = httpapi::Usage::In(j);
  std::string content;
  std::optional<std::string> finish;
  auto choices = j.find("choices");
  if (choices != j.end() && !choices->is_null()) {
    if (!choices->is_array()) return true;
    if (!choices->empty() && !(*choices)[0].is_null()) {
      const Json& choice = (*choices)[0];
      if (!choice.is_object()) return true;
      if (auto f = choice.find("finish_reason"); f != choice.end() && !f->is_null()) {
        if (!f->is_string()) return true;
        finish = f->get<std::string>();
      }
      if (auto d = choice.find("delta"); d != choice.end() && !d->is_null()) {
        if (!d->is_object()) return true;
        if (auto c = d->find("content"); c != d->end() && !c->is_null()) {
          if (!c->is_string()) return true;
          content = c->get<std::string>();
        }
      }
    }
  }
  if (mapped) httpapi::RestoreRawBytes(content);
  parser_.Feed(content);
  if (finish) stop_reason_ = std::move(*finish);
  if (usage) usage_.Update(*usage);
  return true;
}

Result<ChatResponse> sseParser::Finish() {
  if (!reader_.Stopped()) {
    auto r = reader_.Finish([this](std::string_view p) { return payload(p); });
    if (!r) return Fail(r.error());
  }
  parsedReply reply = parser_.Finalize();
  ChatResponse resp;
  resp.Content = std::string(text::TrimSpace(reply.Content));
  resp.Reasoning = std::string(text::TrimSpace(reply.Reasoning));
  resp.StopReason = StopReason(std::move(stop_reason_), reply.ToolCalls);
  resp.ToolCalls = std::move(reply.ToolCalls);
  resp.Usage = usage_.ToProviderUsage();
  return resp;
}

}  // namespace navri::provider::raw
