#include "provider/raw/stream_parser.h"

#include "base/json.h"
#include "base/text.h"

namespace navri::provider::raw {

namespace {

constexpr size_t kMaxTag = 20;

}  // namespace

void streamParser::Feed(std::string_view piece) {
  std::string joined;
  if (!pending_.empty()) {
    joined = pending_ + std::string(piece);
    pending_.clear();
    piece = joined;
  }
  size_t complete = httpapi::CompleteUTF8Prefix(piece);
  pending_.assign(piece.substr(complete));
  for (size_t i = 0; i < complete;) {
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
  }
}

void streamParser::handleTag() {
  if (tag_ == "think") {
    state_ = kThink;
  } else if (tag_ == "/think") {
    state_ = kText;
  } else if (tag_ == "tool_call") {
    toolCall_.clear();
    state_ = kToolCall;
  } else if (tag_ == "/tool_call") {
    finishToolCall();
    state_ = kText;
  } else {
    writeTagAsText();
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
  std::string name, args;
  if (!decodeToolCall(body, name, args)) return;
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
  if (!pending_.empty()) {
    std::string rest;
    rest.swap(pending_);
    for (char c : rest) feedRune(std::string_view(&c, 1));
  }
  if (state_ == kTag) flushTagBuf();
  return {std::move(content_), std::move(reasoning_), std::move(calls_)};
}

Result<bool> sseParser::Feed(std::string_view data) {
  return reader_.Feed(data, [this](std::string_view p) { return payload(p); });
}

bool sseParser::payload(std::string_view p) {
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
