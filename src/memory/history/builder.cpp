/*
 * Assembles the message list sent with a request so that it fits a token budget. Build groups the
 * messages into exchanges and runs fixed steps over one Assembly, each step lowering its available
 * count. First condensation summaries are reserved, then the newest exchange is placed, squeezed
 * through FitResults and CutToolResult when too big. After that come the fact timeline,
 * transcripts of older exchanges the retriever ranks as relevant, and the other recent exchanges
 * with long results turned into notes. The output order is pins, timeline, relevant picks, recent
 * exchanges, newest.
 */
#include "memory/history/builder.h"

#include <algorithm>
#include <exception>
#include <numeric>
#include <unordered_map>

#include "base/text.h"

namespace navri::memory::history {

using provider::Message;
using summarize::ExchangeRef;

namespace {

// s cut to n bytes, with an ellipsis when it was longer (for debug lines).
std::string Clip(std::string_view s, size_t n) {
  if (s.size() <= n) return std::string(s);
  return std::string(s.substr(0, n)) + "…";
}

std::string Transcript(std::span<const Message* const> msgs, const ExchangeRef& ex) {
  std::string out;
  summarize::AppendTranscript(out, msgs, ex);
  return out;
}

// The assistant message of turn t and the tool results answering it, copied
// without the fields a request does not carry.
void AppendTurn(std::vector<Message>& out, std::span<const Message* const> msgs, const summarize::TurnRef& t) {
  // Indices in the turn point into msgs; only role, content, reasoning and tool calls are carried
  // over.
  const Message& a = *msgs[t.assistant];
  out.push_back(Message{.Role = provider::kRoleAssistant, .Content = a.Content, .Reasoning = a.Reasoning,
                        .ToolCalls = a.ToolCalls});
  for (size_t r : t.results) {
    // Each result keeps its call ID, which ToolNotes and FitResults use to find its tool name or
    // to protect it.
    out.push_back(Message{.Role = provider::kRoleTool, .Content = msgs[r]->Content, .ToolCallID = msgs[r]->ToolCallID});
  }
}

}  // namespace

// tokens and timeline are not owned; timeline may be null, while tokens is used without a check. A
// null summarizer or retriever turns its feature off.
Builder::Builder(std::shared_ptr<summarize::Summarizer> summarizer, std::shared_ptr<search::Retriever> retriever,
                 TokenCache* tokens, facts::Timeline* timeline, BuilderConfig cfg)
    : summarizer_(std::move(summarizer)),
      retriever_(std::move(retriever)),
      tokens_(tokens),
      timeline_(timeline),
      cfg_(cfg) {}

template <class... Args>
void Builder::Debug(fmt::format_string<Args...> f, Args&&... args) const {
  // Formats only when a debug sink is set, though the caller has already evaluated the arguments.
  if (debug_) debug_(fmt::format(f, std::forward<Args>(args)...));
}

Builder::Messages Builder::Rebuild(std::span<const Message* const> msgs, const ExchangeRef& ex) const {
  Messages out;
  // The user message is copied with its content only, followed by every turn in order.
  out.push_back(Message{.Role = provider::kRoleUser, .Content = msgs[ex.user]->Content});
  for (const auto& t : ex.turns) AppendTurn(out, msgs, t);
  return out;
}

int Builder::ToolNotes(Messages& msgs, int64_t threshold, const std::vector<std::string>& protect) {
  std::unordered_map<std::string, std::string> names;
  for (const auto& m : msgs) {
    // Maps every call ID in the list to its tool name, for the note text.
    for (const auto& c : m.ToolCalls) names[c.ID] = c.Name;
  }
  int replaced = 0;
  for (auto& m : msgs) {
    if (m.Role != provider::kRoleTool) continue;
    if (std::find(protect.begin(), protect.end(), m.ToolCallID) != protect.end()) continue;
    // Only results strictly above threshold tokens are replaced, and protected call IDs are
    // skipped.
    if (tokens_->Count(m.Content) <= threshold) continue;
    auto it = names.find(m.ToolCallID);
    const std::string content = summarize::DecodeToolResult(m.Content).Content;
    auto lines = 1 + std::count(content.begin(), content.end(), '\n');
    // Example: a 500-token result with 40 newlines, at threshold 300, becomes the ToolNote naming
    // the tool and ~41 lines; an unknown call ID is named "tool".
    m.Content = fmt::format(fmt::runtime(texts_->ToolNote), it == names.end() ? "tool" : it->second, lines);
    ++replaced;
  }
  return replaced;
}

std::string CutToolResult(const tokenizer::Tokenizer& tok, std::string_view message, int64_t max_tokens) {
  summarize::ToolOutput out = summarize::DecodeToolResult(message);
  // A message that DecodeToolResult does not read as a record is cut as plain text.
  if (!out.Record) return tok.TruncateText(message, max_tokens);
  // The record's own keys and quotes cost a few tokens of the allowance.
  std::string cut = tok.TruncateText(out.Content, std::max<int64_t>(max_tokens - 8, 1));
  // Example: with max_tokens 100 the content is cut to 92 tokens and put back into the record; the
  // allowance never drops below 1.
  return summarize::ReplaceToolResult(message, out, std::move(cut));
}

namespace {

// The largest cap such that the sizes, each cut to it, sum to at most target.
int64_t WaterLevel(std::vector<int64_t> sizes, int64_t target) {
  // Sorted ascending, each size either fits whole under the cap or the remaining target is shared
  // evenly. Example: sizes {500, 100, 300}, target 600: 100 fits (used 100), then 100 + 300*2 =
  // 700 > 600, so the cap is (600-100)/2 = 250, and 100+250+250 = 600. A negative share gives 0.
  std::sort(sizes.begin(), sizes.end());
  int64_t used = 0;
  for (size_t i = 0; i < sizes.size(); ++i) {
    auto rest = static_cast<int64_t>(sizes.size() - i);
    if (used + sizes[i] * rest > target) return std::max<int64_t>((target - used) / rest, 0);
    used += sizes[i];
  }
  // When everything fits, the largest size is the cap, so nothing is cut; no sizes give 0.
  return sizes.empty() ? 0 : sizes.back();
}

}  // namespace

bool Builder::FitResults(Messages& msgs, int64_t room, const std::vector<std::string>& protect) {
  const auto& tok = tokens_->tokenizer();
  std::vector<size_t> idx;
  std::vector<std::string> original;
  std::vector<int64_t> sizes;
  // After the loop, fixed is the estimate of everything except the token counts of the unprotected
  // results.
  int64_t fixed = tokens_->Estimated(msgs);
  for (size_t i = 0; i < msgs.size(); ++i) {
    const auto& m = msgs[i];
    if (m.Role != provider::kRoleTool) continue;
    if (std::find(protect.begin(), protect.end(), m.ToolCallID) != protect.end()) continue;
    idx.push_back(i);
    original.push_back(m.Content);
    sizes.push_back(tokens_->Count(m.Content));
    fixed -= sizes.back();
  }
  // Already fits: nothing is changed.
  if (fixed + std::accumulate(sizes.begin(), sizes.end(), int64_t{0}) <= room) return true;
  // There is nothing that may be cut, so the messages cannot be made to fit here.
  if (idx.empty()) return false;
  // No result is cut below EmergencyCompressTo tokens, or below 1 when that is not positive.
  const int64_t floor = std::max<int64_t>(cfg_.EmergencyCompressTo, 1);
  int64_t cap = std::max(WaterLevel(sizes, room - fixed), floor);
  // Cutting adds a marker and may change escapes, so the cap is lowered by
  // what a round overshoots until the messages fit or every result is at the floor.
  for (int round = 0; round < 6; ++round) {
    int cut = 0;
    for (size_t k = 0; k < idx.size(); ++k) {
      if (sizes[k] <= cap) {
        // Each round starts from the texts as they were on entry, so cuts never compound across
        // rounds.
        msgs[idx[k]].Content = original[k];
        continue;
      }
      msgs[idx[k]].Content = CutToolResult(tok, original[k], cap);
      ++cut;
    }
    int64_t over = tokens_->Estimated(msgs) - room;
    if (over <= 0) return true;
    // Stops when the cap is already at the floor or nothing was cut; the messages are then left in
    // their last cut state.
    if (cap == floor || cut == 0) return false;
    // The overshoot is spread over the results just cut, plus one token each: an overshoot of 30
    // with 3 results cut lowers the cap by 11.
    cap = std::max(cap - over / cut - 1, floor);
  }
  // After six rounds the last cut state is judged as it stands.
  return tokens_->Estimated(msgs) <= room;
}

Result<Builder::Messages> Builder::Squeeze(std::span<const Message* const> msgs, const ExchangeRef& ex, int64_t room,
                                           int64_t user_room, const Budget& budget) {
  // The IDs of the last turn's calls: level 1 keeps their results whole.
  std::vector<std::string> last_calls;
  if (!ex.turns.empty()) {
    for (const auto& c : msgs[ex.turns.back().assistant]->ToolCalls) last_calls.push_back(c.ID);
  }

  // The gathered results are cut, never replaced by notes: the model still
  // has to work from them.
  Messages m = Rebuild(msgs, ex);
  if (FitResults(m, room, last_calls)) {
    Debug("exchange compress: level 1 (compress tool results) sufficient");
    return m;
  }
  // Level 2 starts from m as level 1 left it, and may now cut the last turn's results too.
  if (FitResults(m, room, {})) {
    Debug("exchange compress: level 2 (truncate tool results) sufficient");
    return m;
  }

  const Message& user = *msgs[ex.user];
  // Level 3 drops the intermediate turns and keeps the request and the last turn.
  Messages last{Message{.Role = provider::kRoleUser, .Content = user.Content}};
  if (!ex.turns.empty()) AppendTurn(last, msgs, ex.turns.back());
  if (FitResults(last, room, {})) {
    Debug("exchange compress: level 3 (last turn only), dropped {} intermediate turns",
          std::max<int64_t>(0, static_cast<int64_t>(ex.turns.size()) - 1));
    return last;
  }

  Debug("exchange compress: level 4 (user message only)");
  Messages alone{Message{.Role = provider::kRoleUser, .Content = user.Content}};
  int64_t need = tokens_->Estimated(alone);
  // user_room is at least room, since it adds the whole slack while room adds only the part the
  // reply may lend.
  if (need <= std::max(room, user_room)) return alone;
  // A request is never cut: the user learns how far over the window it is.
  int64_t left = std::max<int64_t>(std::max(room, user_room) - 4, 0);
  // The reported input counts the system prompt and tools with the request; the 4 subtracted in
  // the message matches the 4 that ReservePins adds to a user message's count.
  int64_t input = budget.System + budget.Tools + need;
  return Fail(provider::NewContextOverflowError(input, budget.Total)
                  .WrapAs(fmt::format("message too long: ~{} tokens, the window leaves room for ~{}", need - 4,
                                      left)));
}

Result<std::vector<Message>> Builder::Build(const Context& ctx, std::span<const Message> messages,
                                            const Budget& budget, size_t pinned) {
  std::vector<const Message*> refs;
  refs.reserve(messages.size());
  // The pointers refer into messages, which must stay alive for the call.
  for (const auto& m : messages) refs.push_back(&m);
  return Build(ctx, refs, budget, pinned);
}

std::vector<std::string> Builder::RelevancePicks(const Context& ctx, std::span<const Message* const> msgs,
                                                 std::span<const ExchangeRef> older, const std::string& query) {
  std::vector<std::string> picks;
  // Without older exchanges or a retriever there are no picks, and the build goes on without them.
  if (older.empty()) {
    Debug("relevance search: skipped (no old exchanges)");
    return picks;
  }
  if (!retriever_) {
    Debug("relevance search: skipped (no retriever)");
    return picks;
  }
  std::vector<search::Candidate> cands;
  cands.reserve(older.size());
  for (size_t i = 0; i < older.size(); ++i) {
    std::string tr = Transcript(msgs, older[i]);
    // IDs are positions in older; the transcript serves as both content and summary.
    cands.push_back(search::Candidate{.ID = fmt::format("ex-{}", i), .Content = tr, .Summary = tr});
  }
  Debug("relevance search: query={}, candidates={}", text::Quote(Clip(query, 80)), cands.size());
  Result<std::vector<search::ScoredCandidate>> ranked = Fail("retriever failed");
  try {
    ranked = retriever_->Rank(ctx, query, cands, static_cast<int>(cfg_.RelevanceTopN));
  } catch (const std::exception& e) {
    // A throwing retriever is treated like a failing one: no picks, and no error for the caller.
    ranked = Fail(Errorf("retriever failed: {}", e.what()));
  }
  if (!ranked) {
    Debug("relevance search: error={}", ranked.error().Message());
    return picks;
  }
  for (const auto& r : *ranked) {
    Debug("relevance result: id={} score={:.3f} {}", r.Candidate.ID, r.Score, Clip(r.Candidate.Summary, 60));
  }
  for (const auto& r : *ranked) {
    // Ranked order is kept; a result below RelevanceMin is skipped, but later ones are still
    // checked.
    if (r.Score < cfg_.RelevanceMin) {
      Debug("relevance skip: id={} score={:.3f} < min={:.2f}", r.Candidate.ID, r.Score, cfg_.RelevanceMin);
      continue;
    }
    auto it = std::find_if(cands.begin(), cands.end(), [&](const auto& c) { return c.ID == r.Candidate.ID; });
    // An ID that names no candidate is ignored.
    if (it != cands.end()) picks.push_back(it->Summary.empty() ? it->Content : it->Summary);
  }
  Debug("relevance picks: {} из {} кандидатов", picks.size(), cands.size());
  return picks;
}

// One build: what is placed so far and the room left.
struct Builder::Assembly {
  std::span<const Message* const> msgs;
  std::vector<ExchangeRef> exs;
  size_t pinned = 0;  // condensation summaries at the head of exs
  size_t old = 0;     // older exchanges after them
  // Tokens still free; each placing step lowers it, and it may go negative.
  int64_t available = 0;
  Messages out;       // everything before the newest exchange
  // The newest exchange, held apart so it is appended last.
  Messages newest;
  int64_t relevance_tokens = 0, recency_tokens = 0;
  int inserted = 0, compressed = 0;
  // Starts at 1 for the newest exchange, which is always sent.
  size_t kept = 1;
};

Result<std::vector<Message>> Builder::Build(const Context& ctx, std::span<const Message* const> msgs,
                                            const Budget& budget, size_t pinned) {
  Assembly a{.msgs = msgs, .exs = summarize::GroupExchanges(msgs)};
  // Messages that form no exchange are copied unchanged, without any budget check.
  if (a.exs.empty()) {
    Messages out;
    out.reserve(msgs.size());
    for (const Message* m : msgs) out.push_back(*m);
    return out;
  }
  const size_t n = a.exs.size();
  // The newest exchange is never a pin.
  a.pinned = std::min(pinned, n - 1);
  const size_t k = static_cast<size_t>(std::max<int64_t>(cfg_.RecencyK, 0));
  // Example: 10 exchanges, 2 pins, RecencyK 3: old = 5, so exchanges 2 to 6 are relevance
  // candidates, 7 and 8 go through PlaceRecent and 9 is the newest.
  a.old = n - a.pinned > k ? n - a.pinned - k : 0;

  // The query is part of the newest exchange and is counted there, once.
  int64_t reserved = budget.System + budget.Tools + budget.MaxCompletion + budget.SafetyMargin;
  // May be negative; PlaceNewest decides whether the reply's slack still leaves room.
  a.available = budget.Total - reserved;
  if (debug_) {
    std::string name = "none";
    if (retriever_) {
      // The cast only serves to name the retriever in the debug line.
      auto* d = dynamic_cast<const search::Describer*>(retriever_.get());
      name = d ? d->Describe() : "unnamed";
    }
    Debug("context builder: retriever={}", name);
    Debug("context builder: exchanges={}, recency_k={}, relevance_top_n={}, relevance_min={:.2f}", n,
          cfg_.RecencyK, cfg_.RelevanceTopN, cfg_.RelevanceMin);
    Debug("context budget: total={}, system={}, tools={}, completion={}, safety={}, reserved={}, available={}",
          budget.Total, budget.System, budget.Tools, budget.MaxCompletion, budget.SafetyMargin, reserved,
          a.available);
  }
  // Pins are reserved first, so their room is taken before the newest exchange is measured.
  std::vector<Messages> pins = ReservePins(a);
  if (auto r = PlaceNewest(a, budget); !r) return Fail(r.error());
  // Pins lead the output, oldest first; a skipped pin is an empty list and adds nothing.
  for (auto& m : pins) std::move(m.begin(), m.end(), std::back_inserter(a.out));
  PlaceTimeline(a);
  Debug("context split: old={} exchanges, recent={} exchanges (last {})", a.old, n - a.pinned - a.old, cfg_.RecencyK);
  // The newest user message is the relevance query.
  PlaceRelevant(ctx, a, msgs[a.exs.back().user]->Content);
  PlaceRecent(a);
  std::move(a.newest.begin(), a.newest.end(), std::back_inserter(a.out));
  Debug("context assembled: messages={}, relevance_tokens=~{} ({} picks), recency_tokens=~{} ({}/{} exchanges), "
        "compressed_tools={}, remaining={}",
        a.out.size(), a.relevance_tokens, a.inserted, a.recency_tokens, a.kept, n - a.pinned - a.old, a.compressed,
        a.available);
  return std::move(a.out);
}

// The newest exchange first: it is always sent, squeezed when it must be. To
// keep it whole the reply may give up half its room; to keep the user's
// request whole, all of it down to the smallest reply.
Result<void> Builder::PlaceNewest(Assembly& a, const Budget& budget) {
  const int64_t slack =
      budget.MinCompletion > 0 ? std::max<int64_t>(budget.MaxCompletion - budget.MinCompletion, 0) : 0;
  const int64_t lend = std::min(slack, budget.MaxCompletion / 2);
  // Even with the whole slack, no token would be left for the request.
  if (a.available + slack < 1) {
    return Fail(Errorf("context budget exceeded: reserved {}, total {}", budget.Total - a.available, budget.Total));
  }
  a.newest = Rebuild(a.msgs, a.exs.back());
  int64_t cost = tokens_->Estimated(a.newest);
  // Continuing the example with available 500: a cost of 2000 is at most 2500, so the exchange
  // goes whole; a cost of 3000 is squeezed to fit 2500, with 3500 allowed for the request alone.
  if (a.available < cost && cost <= a.available + lend) {
    Debug("recency: last exchange needs ~{}, available={}, the reply gives up ~{}", cost, a.available,
          cost - a.available);
  } else if (a.available < cost) {
    Debug("recency: last exchange needs ~{}, available={} — compressing", cost, a.available);
    auto squeezed = Squeeze(a.msgs, a.exs.back(), a.available + lend, a.available + slack, budget);
    if (!squeezed) return Fail(squeezed.error());
    a.newest = std::move(*squeezed);
    cost = tokens_->Estimated(a.newest);
  }
  // available may go negative here; every later step then finds each cost above it and adds
  // nothing.
  a.available -= cost;
  a.recency_tokens += cost;
  return {};
}

// Summaries of condensed ranges are the only record of their part of the
// conversation, so they are placed before the newest exchange is cut: every
// one that fits beside the newest user message, the latest (which covers the
// most) first. They are sent oldest first, and stay put from one request to
// the next.
std::vector<Builder::Messages> Builder::ReservePins(Assembly& a) {
  std::vector<Messages> pins(a.pinned);
  // Room for the newest request, its count plus 4, is kept free of pins.
  const int64_t user = tokens_->Count(a.msgs[a.exs.back().user]->Content) + 4;
  // Goes from the latest pin back; a pin that does not fit is skipped, and an older, smaller one
  // may still go.
  for (size_t i = a.pinned; i-- > 0;) {
    Messages m = Rebuild(a.msgs, a.exs[i]);
    int64_t cost = tokens_->Estimated(m);
    if (a.available - user < cost) {
      Debug("condensed summary {} skipped: needs ~{}, available={}", i + 1, cost, a.available - user);
      continue;
    }
    // Stored at its own index so the output keeps them oldest first.
    pins[i] = std::move(m);
    a.available -= cost;
  }
  return pins;
}

void Builder::PlaceTimeline(Assembly& a) {
  if (timeline_ == nullptr || timeline_->Len() == 0) return;
  // The timeline's tokens plus 8 for the pair of messages that carry it.
  int64_t cost = timeline_->TotalTokens() + 8;
  if (a.available < cost) {
    Debug("timeline skipped: needs ~{} tokens, available={}", cost, a.available);
    return;
  }
  a.out.push_back(Message{.Role = provider::kRoleUser, .Content = timeline_->Render()});
  // The timeline goes in as a user message answered by the acknowledgement as the assistant.
  a.out.push_back(Message{.Role = provider::kRoleAssistant, .Content = std::string(texts_->Acknowledged)});
  Debug("timeline injected: {} facts, ~{} tokens", timeline_->Len(), timeline_->TotalTokens());
  a.available -= cost;
}

// Picks are inserted in rank order until one does not fit.
void Builder::PlaceRelevant(const Context& ctx, Assembly& a, const std::string& query) {
  // Only the older exchanges after the pins are candidates; pins and recent exchanges are sent by
  // other steps.
  auto older = std::span<const ExchangeRef>(a.exs).subspan(a.pinned, a.old);
  for (auto& text : RelevancePicks(ctx, a.msgs, older, query)) {
    // The cost counts the pick's text only.
    int64_t cost = tokens_->Count(text);
    if (a.available < cost) {
      Debug("relevance budget overflow: need ~{}, available={}, stopping", cost, a.available);
      break;
    }
    a.out.push_back(Message{.Role = provider::kRoleUser, .Content = std::string(texts_->PreviousContext) + text});
    a.out.push_back(Message{.Role = provider::kRoleAssistant, .Content = std::string(texts_->Acknowledged)});
    a.available -= cost;
    a.relevance_tokens += cost;
    ++a.inserted;
  }
}

// The other recent exchanges, oldest first, with long results as notes; one
// that does not fit is skipped and a later, smaller one may still go.
void Builder::PlaceRecent(Assembly& a) {
  const size_t n = a.exs.size();
  // Covers the recent exchanges except the newest (i + 1 < n).
  for (size_t i = a.pinned + a.old; i + 1 < n; ++i) {
    Messages m = Rebuild(a.msgs, a.exs[i]);
    // Long results become notes before the cost is taken, and they are counted even when the
    // exchange is then skipped.
    a.compressed += ToolNotes(m, cfg_.CompressThreshold, {});
    int64_t cost = tokens_->Estimated(m);
    if (a.available < cost) {
      Debug("recency: exchange {} needs ~{}, available={} — skipping", i - a.pinned - a.old, cost, a.available);
      continue;
    }
    std::move(m.begin(), m.end(), std::back_inserter(a.out));
    a.available -= cost;
    a.recency_tokens += cost;
    ++a.kept;
  }
  if (a.compressed > 0) {
    Debug("tool compression: {} tool result(s) compressed in non-last exchanges (threshold={} tokens)", a.compressed,
          cfg_.CompressThreshold);
  }
}

std::string Builder::EmergencyOverview(const Context& ctx, std::span<const Message* const> msgs, int64_t max_in,
                                       int64_t max_out) {
  std::string data;
  for (const auto& ex : summarize::GroupExchanges(msgs)) {
    for (const auto& t : ex.turns) {
      const auto& calls = msgs[t.assistant]->ToolCalls;
      for (size_t r : t.results) {
        const Message& m = *msgs[r];
        std::string content = summarize::DecodeToolResult(m.Content).Content;
        // Decoded results of 20 bytes or fewer are left out.
        if (content.size() <= 20) continue;
        std::string_view name = summarize::ToolNameFor(calls, m.ToolCallID);
        // Each result is headed by its tool name, or "tool" when its call is not found.
        data += fmt::format("--- {} ---\n{}\n\n", name.empty() ? "tool" : name, content);
      }
    }
  }
  if (data.empty()) {
    Debug("emergency overview: no tool data to summarize");
    return {};
  }
  Debug("emergency overview: tool_data_len={}, max_in={}, max_out={}", data.size(), max_in, max_out);
  // No summarizer gives "", just as no tool data does above and a failed or throwing summarizer
  // does below.
  if (!summarizer_) return {};
  Result<std::string> overview = Fail("summarizer failed");
  try {
    // max_in and max_out are passed to the summarizer as they are.
    overview = summarizer_->EmergencyOverview(ctx, data, max_in, max_out);
  } catch (const std::exception& e) {
    overview = Fail(Errorf("summarizer failed: {}", e.what()));
  }
  if (!overview) {
    Debug("emergency overview: error={}", overview.error().Message());
    return {};
  }
  Debug("emergency overview: ok, overview_tokens=~{}", tokens_->Count(*overview));
  return std::move(*overview);
}

}  // namespace navri::memory::history
