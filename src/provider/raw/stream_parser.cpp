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
    feedRune(piece.substr(i, n));
    i += n;
  }
}

void streamParser::feedRune(std::string_view ch) {
  const bool lt = ch == "<";
  switch (state_) {
    case kText:
      if (lt) {
        openTag();
      } else {
        writeContent(ch);
      }
      break;
    case kTag:
      if (ch == ">") {
        handleTag();
      } else {
        tag_.append(ch);
        if (tag_.size() > kMaxTag) flushTagBuf();
      }
      break;
    case kThink:
      if (lt) {
        openTag();
      } else {
        writeReasoning(ch);
      }
      break;
    case kToolCall:
      if (lt) {
        openTag();
      } else {
        toolCall_.append(ch);
      }
      break;
    case kHeader:
      if (lt) {
        openTag();
      } else {
        header_.append(ch);
        if (header_.size() > kMaxHeader) {
          // Not a header after all.
          inHeader_ = false;
          state_ = kText;
          writeContent(header_);
          header_.clear();
        }
      }
      break;
  }
}

void streamParser::handleTag() {
  if (tag_ == "think") {
    sawThink_ = true;
    state_ = kThink;
  } else if (tag_ == "/think") {
    if (!sawThink_ && !inHeader_ && recipient_.empty()) {
      // The answer so far was thinking; what the callback got cannot be
      // taken back, the reply keeps it apart.
      reasoning_ += content_;
      content_.clear();
    }
    sawThink_ = true;
    state_ = kText;
  } else if (tag_ == "tool_call") {
    toolCall_.clear();
    state_ = kToolCall;
  } else if (tag_ == "/tool_call") {
    finishToolCall();
    state_ = kText;
  } else if (!harmonyMarker()) {
    writeTagAsText();
  }
}

bool streamParser::harmonyMarker() {
  if (tag_.size() < 3 || tag_.front() != '|' || tag_.back() != '|') return false;
  if (tag_ == "|start|" || tag_ == "|channel|") {
    if (!inHeader_) header_.clear();
    inHeader_ = true;
    header_ += "<" + tag_ + ">";
    state_ = kHeader;
  } else if (tag_ == "|constrain|") {
    if (inHeader_) header_ += "<|constrain|>";
    state_ = inHeader_ ? kHeader : kText;
  } else if (tag_ == "|message|") {
    if (inHeader_) {
      beginHarmonyBody();
    } else {
      state_ = kText;
    }
  } else if (tag_ == "|end|" || tag_ == "|return|" || tag_ == "|call|") {
    if (!recipient_.empty()) finishToolCall();
    inHeader_ = false;
    state_ = kText;
  } else {
    return false;
  }
  return true;
}

void streamParser::beginHarmonyBody() {
  auto h = httpapi::ParseHarmonyHeader(header_);
  inHeader_ = false;
  header_.clear();
  if (!h.Recipient.empty()) {
    recipient_ = model::recovery::NormalizeToolName(h.Recipient);
    toolCall_.clear();
    state_ = kToolCall;
  } else {
    state_ = h.Channel == "analysis" ? kThink : kText;
  }
}

void streamParser::writeTagAsText() {
  std::string t = "<" + tag_ + ">";
  if (!reasoning_.empty() && content_.empty()) {
    writeReasoning(t);
    state_ = kThink;
  } else if (!toolCall_.empty()) {
    toolCall_ += t;
    state_ = kToolCall;
  } else {
    writeContent(t);
    state_ = kText;
  }
}

void streamParser::flushTagBuf() {
  std::string t = "<" + tag_;
  tag_.clear();
  writeContent(t);
  state_ = kText;
}

void streamParser::finishToolCall() {
  std::string body(text::TrimSpace(toolCall_));
  toolCall_.clear();
  std::string recipient;
  recipient.swap(recipient_);
  std::string name, args;
  if (!recipient.empty()) {
    // A harmony message to a tool: its body is the arguments.
    if (!IsValidJSON(body)) return;
    name = std::move(recipient);
    args = std::move(body);
  } else if (!decodeToolCall(body, name, args)) {
    ToolCall call;
    if (!model::recovery::DecodeFunctionCall(body, tools_, call)) return;
    name = std::move(call.Name);
    args = std::move(call.Arguments);
  }
  calls_.push_back({callID(name, calls_.size()), std::move(name), std::move(args)});
}

void streamParser::writeContent(std::string_view s) {
  content_.append(s);
  if (!cb_) return;
  for (size_t i = 0; i < s.size();) {
    auto n = static_cast<size_t>(text::DecodeRune(s, i).size);
    cb_(ChatDelta{std::string(s.substr(i, n)), false});
    i += n;
  }
}

void streamParser::writeReasoning(std::string_view s) {
  reasoning_.append(s);
  if (!cb_) return;
  for (size_t i = 0; i < s.size();) {
    auto n = static_cast<size_t>(text::DecodeRune(s, i).size);
    cb_(ChatDelta{std::string(s.substr(i, n)), true});
    i += n;
  }
}

parsedReply streamParser::Finalize() {
  for (char c : carry_.Rest()) feedRune(std::string_view(&c, 1));
  if (state_ == kTag) flushTagBuf();
  // A server stops at <|call|> without sending it.
  if (state_ == kToolCall && !recipient_.empty()) finishToolCall();
  return {std::move(content_), std::move(reasoning_), std::move(calls_)};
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
  if (auto u = j.find("usage"); u != j.end() && !u->is_null()) {
    if (!u->is_object()) return true;
    usage = httpapi::Usage::FromJSON(*u);
  }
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
  if (finish) stopReason_ = std::move(*finish);
  if (usage) usage_ = *usage;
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
  resp.StopReason = stopReason(std::move(stopReason_), reply.ToolCalls);
  resp.ToolCalls = std::move(reply.ToolCalls);
  resp.Usage = usage_.ToProviderUsage();
  return resp;
}

}  // namespace navri::provider::raw
