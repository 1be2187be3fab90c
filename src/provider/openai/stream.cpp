#include "provider/openai/stream.h"

#include <algorithm>
#include <array>

#include "base/json.h"
#include "base/text.h"

namespace navri::provider::openai {

namespace {

constexpr size_t kMaxTag = 20;
constexpr size_t kRepeatMinBytes = 500;
constexpr size_t kRepeatLines = 30;
constexpr size_t kRepeatMinLines = 10;
constexpr size_t kCheckEvery = 200;

size_t runeLen(std::string_view s, size_t i) { return static_cast<size_t>(text::DecodeRune(s, i).size); }

bool separatorLine(std::string_view line) {
  return line.empty() || line == "***" || line == "---" || line == "```" || line == "--------";
}

// Fewer than 3 distinct lines in 10 among those collected.
bool looping(std::vector<std::string_view>& lines) {
  if (lines.size() < kRepeatMinLines) return false;
  std::sort(lines.begin(), lines.end());
  size_t distinct = static_cast<size_t>(std::unique(lines.begin(), lines.end()) - lines.begin());
  return distinct * 10 < 3 * lines.size();
}

}  // namespace

void thinkFilter::Process(std::string_view piece, Parts& out) {
  std::string joined;
  if (!pending_.empty()) {
    joined = pending_ + std::string(piece);
    pending_.clear();
    piece = joined;
  }
  size_t complete = httpapi::CompleteUTF8Prefix(piece);
  pending_.assign(piece.substr(complete));
  piece = piece.substr(0, complete);

  size_t i = 0;
  while (i < piece.size()) {
    if (!inTag_) {
      size_t lt = piece.find('<', i);
      if (lt == std::string_view::npos) {
        emit(piece.substr(i), out);
        return;
      }
      emit(piece.substr(i, lt - i), out);
      inTag_ = true;
      tag_.clear();
      i = lt + 1;
      continue;
    }
    size_t n = runeLen(piece, i);
    if (piece[i] == '>') {
      inTag_ = false;
      if (tag_ == "think") {
        think_ = true;
      } else if (tag_ == "/think") {
        think_ = false;
      } else {
        emit("<", out);
        emit(tag_, out);
        emit(">", out);
      }
      tag_.clear();
    } else {
      tag_.append(piece.substr(i, n));
      if (tag_.size() > kMaxTag) flushTagTo(out);
    }
    i += n;
  }
}

void thinkFilter::flushTagTo(Parts& out) {
  emit("<", out);
  emit(tag_, out);
  tag_.clear();
  inTag_ = false;
}

void thinkFilter::Flush(Parts& out) {
  if (inTag_) {
    flushTagTo(out);
  }
  if (!pending_.empty()) {
    emit(pending_, out);
    pending_.clear();
  }
}

bool isRepeating(std::string_view text) {
  if (text.size() < kRepeatMinBytes) return false;
  std::vector<std::string_view> lines;
  lines.reserve(kRepeatLines);
  size_t end = text.size();
  for (;;) {
    size_t nl = end == 0 ? std::string_view::npos : text.rfind('\n', end - 1);
    size_t start = nl == std::string_view::npos ? 0 : nl + 1;
    std::string_view line = text::TrimSpace(text.substr(start, end - start));
    if (!separatorLine(line)) {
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
    std::string_view line = text::TrimSpace(text.substr(lineStart_, nl - lineStart_));
    if (!separatorLine(line)) {
      if (kept_.size() == kRepeatLines) kept_.erase(kept_.begin());
      kept_.push_back({static_cast<size_t>(line.data() - text.data()), line.size()});
    }
    lineStart_ = nl + 1;
  }
  scanned_ = text.size();
  if (text.size() < kRepeatMinBytes) return false;

  std::vector<std::string_view> lines;
  lines.reserve(kRepeatLines);
  std::string_view last = text::TrimSpace(text.substr(lineStart_));
  if (!separatorLine(last)) lines.push_back(last);
  for (auto it = kept_.rbegin(); it != kept_.rend() && lines.size() < kRepeatLines; ++it) {
    lines.push_back(text.substr(it->pos, it->len));
  }
  return looping(lines);
}

Result<bool> sseParser::Feed(std::string_view data) {
  return reader_.Feed(data, [this](std::string_view p) { return payload(p); });
}

namespace {

// Reads an optional string member: absent and null leave out unchanged.
bool readString(const Json& j, const char* key, std::string& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get_ref<const std::string&>();
  return true;
}

struct toolDelta {
  int64_t Index = 0;
  std::string ID, Type, Name, Arguments;
};

struct streamChunk {
  bool hasChoice = false;
  std::string Content, Reasoning, ReasoningContent;
  std::vector<toolDelta> ToolCalls;
  bool hasFinish = false;
  std::string FinishReason;
  bool hasUsage = false;
  httpapi::Usage Usage;
};

// The chunk as the wire types allow it; false when a member has the wrong type.
bool decodeChunk(const Json& j, streamChunk& c) {
  if (j.is_null()) return true;
  if (!j.is_object()) return false;
  if (auto u = j.find("usage"); u != j.end() && !u->is_null()) {
    if (!u->is_object()) return false;
    c.hasUsage = true;
    c.Usage = httpapi::Usage::FromJSON(*u);
  }
  auto choices = j.find("choices");
  if (choices == j.end() || choices->is_null()) return true;
  if (!choices->is_array()) return false;
  for (const auto& ch : *choices) {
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
  if (d == choice.end() || d->is_null()) return true;
  if (!d->is_object()) return false;
  std::string role;
  if (!readString(*d, "role", role) || !readString(*d, "content", c.Content) ||
      !readString(*d, "reasoning", c.Reasoning) || !readString(*d, "reasoning_content", c.ReasoningContent)) {
    return false;
  }
  auto tcs = d->find("tool_calls");
  if (tcs == d->end() || tcs->is_null()) return true;
  if (!tcs->is_array()) return false;
  for (const auto& tc : *tcs) {
    toolDelta t;
    if (tc.is_null()) {
      c.ToolCalls.push_back(t);
      continue;
    }
    if (!tc.is_object()) return false;
    if (auto idx = tc.find("index"); idx != tc.end() && !idx->is_null()) {
      if (!idx->is_number_integer()) return false;
      t.Index = idx->get<int64_t>();
    }
    if (!readString(tc, "id", t.ID) || !readString(tc, "type", t.Type)) return false;
    if (auto f = tc.find("function"); f != tc.end() && !f->is_null()) {
      if (!f->is_object() || !readString(*f, "name", t.Name) || !readString(*f, "arguments", t.Arguments)) {
        return false;
      }
    }
    c.ToolCalls.push_back(std::move(t));
  }
  return true;
}

void restoreChunk(streamChunk& c) {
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

bool sseParser::payload(std::string_view p) {
  streamChunk c;
  bool mapped = false;
  Json j = Json::parse(p.begin(), p.end(), nullptr, false);
  if (j.is_discarded()) {
    auto m = httpapi::MapRawBytes(p);
    if (!m) return true;
    j = Json::parse(m->begin(), m->end(), nullptr, false);
    if (j.is_discarded()) return true;
    mapped = true;
  }
  if (!decodeChunk(j, c)) return true;
  if (mapped) restoreChunk(c);

  if (!c.hasChoice) {
    if (c.hasUsage) usage_ = c.Usage;
    return true;
  }
  const std::string& thinking = !c.Reasoning.empty() ? c.Reasoning : c.ReasoningContent;
  if (!thinking.empty()) {
    reasoning_ += thinking;
    send(thinking, true);
  }
  if (!c.Content.empty()) {
    parts_.Visible.clear();
    parts_.Thought.clear();
    filter_.Process(c.Content, parts_);
    if (!parts_.Visible.empty()) {
      content_ += parts_.Visible;
      send(parts_.Visible, false);
    }
    if (!parts_.Thought.empty()) {
      reasoning_ += parts_.Thought;
      send(parts_.Thought, true);
    }
    if (content_.size() - lastCheck_ > kCheckEvery) {
      if (detector_.Check(content_)) {
        stopReason_ = "repetition_loop";
        return false;
      }
      lastCheck_ = content_.size();
    }
  }
  for (auto& t : c.ToolCalls) {
    auto [it, created] = calls_.try_emplace(t.Index);
    partialCall& e = it->second;
    if (created) {
      e.ID = std::move(t.ID);
      e.Type = std::move(t.Type);
      e.Name = std::move(t.Name);
    } else {
      if (!t.ID.empty()) e.ID = std::move(t.ID);
      if (!t.Name.empty()) e.Name = std::move(t.Name);
    }
    e.Arguments += t.Arguments;
  }
  if (c.hasFinish) stopReason_ = c.FinishReason;
  if (c.hasUsage) usage_ = c.Usage;
  return true;
}

Result<ChatResponse> sseParser::Finish() {
  if (!reader_.Stopped()) {
    auto r = reader_.Finish([this](std::string_view p) { return payload(p); });
    if (!r) return Fail(r.error());
  }
  thinkFilter::Parts rest;
  filter_.Flush(rest);
  content_ += rest.Visible;
  reasoning_ += rest.Thought;

  ChatResponse resp;
  resp.Content = std::move(content_);
  resp.Reasoning = std::move(reasoning_);
  resp.StopReason = std::move(stopReason_);
  resp.Usage = usage_.ToProviderUsage();
  const auto n = static_cast<int64_t>(calls_.size());
  for (int64_t i = 0; i < n; ++i) {
    auto it = calls_.find(i);
    if (it == calls_.end()) continue;
    resp.ToolCalls.push_back({it->second.ID, it->second.Name, it->second.Arguments});
  }
  return resp;
}

}  // namespace navri::provider::openai
