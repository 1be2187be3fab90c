#include <fmt/format.h>

#include "base/text.h"
#include "provider/message_json.h"
#include "store/store.h"
#include "store/time.h"

namespace navri::store {

namespace {

constexpr size_t kTitleRunes = 80;

Json SummaryJSON(const Summary& s) {
  return Json{{"id", s.ID},
              {"start", s.Start},
              {"end", s.End},
              {"text", s.Text},
              {"summary_tokens", s.SummaryTokens},
              {"original_tokens", s.OriginalTokens},
              {"created_at", UnixMillis(s.CreatedAt)}};
}

Json FactJSON(const Fact& f) {
  return Json{{"type", f.Type}, {"content", f.Content}, {"at", UnixMillis(f.At)}, {"exchange", f.ExchangeID}};
}

Summary SummaryFrom(const Json& j) {
  return Summary{.ID = GetInt(j, "id"),
                 .Start = GetInt(j, "start"),
                 .End = GetInt(j, "end"),
                 .Text = GetString(j, "text"),
                 .SummaryTokens = GetInt(j, "summary_tokens"),
                 .OriginalTokens = GetInt(j, "original_tokens"),
                 .CreatedAt = FromUnixMillis(GetInt(j, "created_at"))};
}

Fact FactFrom(const Json& j) {
  return Fact{.Type = GetString(j, "type"),
              .Content = GetString(j, "content"),
              .At = FromUnixMillis(GetInt(j, "at")),
              .ExchangeID = GetInt(j, "exchange")};
}

}  // namespace

std::string EncodeState(const MemoryState& s) {
  Json summaries = Json::array();
  for (const auto& x : s.Summaries) summaries.push_back(SummaryJSON(x));
  Json facts = Json::array();
  for (const auto& f : s.Timeline) facts.push_back(FactJSON(f));
  Json j{{"version", kStateVersion},
         {"summaries", std::move(summaries)},
         {"timeline", std::move(facts)},
         {"input_tokens", s.InputTokens},
         {"extra", s.Extra.is_object() ? s.Extra : Json::object()}};
  return DumpJSON(j);
}

Result<MemoryState> DecodeState(std::string_view text) {
  MemoryState s;
  if (text.empty()) return s;  // nothing saved yet
  auto j = ParseJSON(text);
  if (!j) return Fail(j.error().Wrap("memory state"));
  if (!j->is_object()) return Fail(Error("memory state: not an object"));
  int64_t version = GetInt(*j, "version");
  if (version > kStateVersion) {
    return Fail(Errorf("memory state version {} is newer than this navri reads ({}); upgrade navri", version,
                       kStateVersion));
  }
  if (auto it = j->find("summaries"); it != j->end() && it->is_array()) {
    for (const auto& x : *it) s.Summaries.push_back(SummaryFrom(x));
  }
  if (auto it = j->find("timeline"); it != j->end() && it->is_array()) {
    for (const auto& x : *it) s.Timeline.push_back(FactFrom(x));
  }
  s.InputTokens = GetInt(*j, "input_tokens");
  if (auto it = j->find("extra"); it != j->end() && it->is_object()) s.Extra = *it;
  return s;
}

// Tool-call arguments are kept as the exact text the model wrote, so a
// resumed conversation sends the server the same bytes as before.
std::string EncodeMessage(const provider::Message& m) {
  OrderedJson j;
  j["role"] = m.Role;
  j["content"] = m.Content;
  if (!m.Reasoning.empty()) j["reasoning"] = m.Reasoning;
  if (!m.ToolCalls.empty()) {
    OrderedJson calls = OrderedJson::array();
    for (const auto& c : m.ToolCalls) {
      calls.push_back(OrderedJson{{"id", c.ID}, {"name", c.Name}, {"arguments", c.Arguments}});
    }
    j["tool_calls"] = std::move(calls);
  }
  if (!m.ToolCallID.empty()) j["tool_call_id"] = m.ToolCallID;
  return DumpJSON(j);
}

Result<provider::Message> DecodeMessage(std::string_view text) {
  auto j = ParseJSON(text);
  if (!j) return Fail(j.error().Wrap("message"));
  auto m = provider::MessageFromJSON(*j);
  if (!m) return Fail(m.error().Wrap("message"));
  return m;
}

NotFoundError::NotFoundError(std::string id) : ID(std::move(id)) {
  message = fmt::format("session {} not found", text::Quote(ID));
}

UnavailableError::UnavailableError(const Error& cause) {
  message = "session store unavailable: " + cause.Message();
  this->cause = cause.node();
}

Error Unavailable(const Error& cause) {
  if (cause.As<UnavailableError>() != nullptr) return cause;
  return Error::Make<UnavailableError>(cause);
}

std::string AgeText(TimePoint t, TimePoint now) {
  using namespace std::chrono_literals;
  auto d = now - t;
  if (d < 1min) return "just now";
  if (d < 1h) return fmt::format("{}m ago", std::chrono::duration_cast<std::chrono::minutes>(d).count());
  if (d < 24h) return fmt::format("{}h ago", std::chrono::duration_cast<std::chrono::hours>(d).count());
  auto days = std::chrono::duration_cast<std::chrono::hours>(d).count() / 24;
  return fmt::format("{}d ago", days);
}

std::string SizeText(int64_t bytes) {
  if (bytes < 1024) return fmt::format("{} B", bytes);
  if (bytes < 1024 * 1024) return fmt::format("{} KB", (bytes + 512) / 1024);
  return fmt::format("{:.1f} MB", static_cast<double>(bytes) / (1024.0 * 1024.0));
}

std::string PickLine(const SessionInfo& s, TimePoint now) {
  std::string title = s.Title.empty() ? "(untitled)" : s.Title;
  return fmt::format("{}  {}  · {} · {} · {} message{}, {}", s.ID.substr(0, 8), title, AgeText(s.UpdatedAt, now),
                     s.Model, s.MessageCount, s.MessageCount == 1 ? "" : "s", SizeText(s.Bytes));
}

std::string TitleFrom(std::string_view request) {
  std::string_view line = text::TrimSpace(request);
  if (size_t nl = line.find('\n'); nl != std::string_view::npos) line = text::TrimSpace(line.substr(0, nl));
  std::string title = text::SanitizeUTF8(line);
  for (char& c : title) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
  }
  return text::CutRunes(title, kTitleRunes);
}

}  // namespace navri::store
