#include "memory/history/builder.h"

#include <algorithm>
#include <exception>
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

}  // namespace

Builder::Builder(std::shared_ptr<summarize::Summarizer> summarizer, std::shared_ptr<search::Retriever> retriever,
                 TokenCache* tokens, facts::Timeline* timeline, BuilderConfig cfg)
    : summarizer_(std::move(summarizer)),
      retriever_(std::move(retriever)),
      tokens_(tokens),
      timeline_(timeline),
      cfg_(cfg) {}

template <class... Args>
void Builder::Debug(fmt::format_string<Args...> f, Args&&... args) const {
  if (debug_) debug_(fmt::format(f, std::forward<Args>(args)...));
}

Builder::Messages Builder::Rebuild(std::span<const Message* const> msgs, const ExchangeRef& ex) const {
  Messages out;
  out.push_back(Message{.Role = provider::kRoleUser, .Content = msgs[ex.user]->Content});
  for (const auto& t : ex.turns) {
    const Message& a = *msgs[t.assistant];
    out.push_back(Message{.Role = provider::kRoleAssistant, .Content = a.Content, .Reasoning = a.Reasoning,
                          .ToolCalls = a.ToolCalls});
    for (size_t r : t.results) {
      out.push_back(Message{.Role = provider::kRoleTool, .Content = msgs[r]->Content,
                            .ToolCallID = msgs[r]->ToolCallID});
    }
  }
  return out;
}

int Builder::ToolNotes(Messages& msgs, int64_t threshold, const std::vector<std::string>& protect) {
  std::unordered_map<std::string, std::string> names;
  for (const auto& m : msgs) {
    for (const auto& c : m.ToolCalls) names[c.ID] = c.Name;
  }
  int replaced = 0;
  for (auto& m : msgs) {
    if (m.Role != provider::kRoleTool) continue;
    if (std::find(protect.begin(), protect.end(), m.ToolCallID) != protect.end()) continue;
    if (tokens_->Count(m.Content) <= threshold) continue;
    auto it = names.find(m.ToolCallID);
    auto lines = 1 + std::count(m.Content.begin(), m.Content.end(), '\n');
    m.Content = fmt::format("[{}: результат ~{} строк, данные использованы в ответе выше]",
                            it == names.end() ? "tool" : it->second, lines);
    ++replaced;
  }
  return replaced;
}

Builder::Messages Builder::Squeeze(std::span<const Message* const> msgs, const ExchangeRef& ex, int64_t room) {
  const auto& tok = tokens_->tokenizer();
  std::vector<std::string> last_calls;
  if (!ex.turns.empty()) {
    for (const auto& c : msgs[ex.turns.back().assistant]->ToolCalls) last_calls.push_back(c.ID);
  }

  Messages m = Rebuild(msgs, ex);
  ToolNotes(m, cfg_.CompressThreshold, last_calls);
  if (tokens_->Estimated(m) <= room) {
    Debug("exchange compress: level 1 (compress tool results) sufficient");
    return m;
  }

  for (auto& x : m) {
    if (x.Role == provider::kRoleTool && tokens_->Count(x.Content) > cfg_.EmergencyCompressTo) {
      x.Content = tok.TruncateText(x.Content, cfg_.EmergencyCompressTo);
    }
  }
  if (tokens_->Estimated(m) <= room) {
    Debug("exchange compress: level 2 (truncate tool results) sufficient");
    return m;
  }

  const Message& user = *msgs[ex.user];
  Messages last{Message{.Role = provider::kRoleUser, .Content = user.Content}};
  if (!ex.turns.empty()) {
    const auto& t = ex.turns.back();
    const Message& a = *msgs[t.assistant];
    last.push_back(Message{.Role = provider::kRoleAssistant, .Content = a.Content, .Reasoning = a.Reasoning,
                           .ToolCalls = a.ToolCalls});
    for (size_t r : t.results) {
      last.push_back(Message{.Role = provider::kRoleTool,
                             .Content = tok.TruncateText(msgs[r]->Content, cfg_.EmergencyCompressTo),
                             .ToolCallID = msgs[r]->ToolCallID});
    }
  }
  if (tokens_->Estimated(last) <= room) {
    Debug("exchange compress: level 3 (last turn only), dropped {} intermediate turns",
          std::max<int64_t>(0, static_cast<int64_t>(ex.turns.size()) - 1));
    return last;
  }

  Debug("exchange compress: level 4 (user message only)");
  int64_t keep = room - 4;
  return Messages{Message{.Role = provider::kRoleUser, .Content = tok.TruncateText(user.Content, keep > 0 ? keep : 1)}};
}

Result<std::vector<Message>> Builder::Build(const Context& ctx, std::span<const Message> messages,
                                            const Budget& budget) {
  std::vector<const Message*> refs;
  refs.reserve(messages.size());
  for (const auto& m : messages) refs.push_back(&m);
  return Build(ctx, refs, budget);
}

Result<std::vector<Message>> Builder::Build(const Context& ctx, std::span<const Message* const> msgs,
                                            const Budget& budget) {
  auto exs = summarize::GroupExchanges(msgs);
  if (exs.empty()) {
    Messages out;
    out.reserve(msgs.size());
    for (const Message* m : msgs) out.push_back(*m);
    return out;
  }

  const std::string& query = msgs[exs.back().user]->Content;
  int64_t reserved = tokens_->Count(query) + budget.System + budget.Tools + budget.MaxCompletion + budget.SafetyMargin;
  int64_t available = budget.Total - reserved;

  if (debug_) {
    std::string name = "none";
    if (retriever_) {
      auto* d = dynamic_cast<const search::Describer*>(retriever_.get());
      name = d ? d->Describe() : "unnamed";
    }
    Debug("context builder: retriever={}", name);
    Debug("context builder: exchanges={}, recency_k={}, relevance_top_n={}, relevance_min={:.2f}", exs.size(),
          cfg_.RecencyK, cfg_.RelevanceTopN, cfg_.RelevanceMin);
    Debug("context budget: total={}, system={}, tools={}, completion={}, safety={}, reserved={}, available={}",
          budget.Total, budget.System, budget.Tools, budget.MaxCompletion, budget.SafetyMargin, reserved, available);
  }
  if (available < 1) return Fail(Errorf("context budget exceeded: reserved {}, total {}", reserved, budget.Total));

  Messages out;

  if (timeline_ != nullptr && timeline_->Len() > 0) {
    int64_t cost = timeline_->TotalTokens() + 8;
    if (available < cost) {
      Debug("timeline skipped: needs ~{} tokens, available={}", cost, available);
    } else {
      out.push_back(Message{.Role = provider::kRoleUser, .Content = timeline_->Render()});
      out.push_back(Message{.Role = provider::kRoleAssistant, .Content = std::string(kAcknowledged)});
      Debug("timeline injected: {} facts, ~{} tokens", timeline_->Len(), timeline_->TotalTokens());
      available -= cost;
    }
  }

  const size_t n = exs.size();
  const size_t old = n > static_cast<size_t>(std::max<int64_t>(cfg_.RecencyK, 0))
                         ? n - static_cast<size_t>(std::max<int64_t>(cfg_.RecencyK, 0))
                         : 0;
  Debug("context split: old={} exchanges, recent={} exchanges (last {})", old, n - old, cfg_.RecencyK);

  // Older exchanges worth bringing back, in rank order.
  std::vector<std::string> picks;
  if (old == 0) {
    Debug("relevance search: skipped (no old exchanges)");
  } else if (!retriever_) {
    Debug("relevance search: skipped (no retriever)");
  } else {
    std::vector<search::Candidate> cands;
    cands.reserve(old);
    for (size_t i = 0; i < old; ++i) {
      std::string tr = Transcript(msgs, exs[i]);
      cands.push_back(search::Candidate{.ID = fmt::format("ex-{}", i), .Content = tr, .Summary = tr});
    }
    Debug("relevance search: query={}, candidates={}", text::Quote(Clip(query, 80)), cands.size());
    Result<std::vector<search::ScoredCandidate>> ranked = Fail("retriever failed");
    try {
      ranked = retriever_->Rank(ctx, query, cands, static_cast<int>(cfg_.RelevanceTopN));
    } catch (const std::exception& e) {
      ranked = Fail(Errorf("retriever failed: {}", e.what()));
    }
    if (!ranked) {
      Debug("relevance search: error={}", ranked.error().Message());
    } else {
      for (const auto& r : *ranked) {
        Debug("relevance result: id={} score={:.3f} {}", r.Candidate.ID, r.Score, Clip(r.Candidate.Summary, 60));
      }
      for (const auto& r : *ranked) {
        if (r.Score < cfg_.RelevanceMin) {
          Debug("relevance skip: id={} score={:.3f} < min={:.2f}", r.Candidate.ID, r.Score, cfg_.RelevanceMin);
          continue;
        }
        auto it = std::find_if(cands.begin(), cands.end(), [&](const auto& c) { return c.ID == r.Candidate.ID; });
        if (it != cands.end()) picks.push_back(it->Summary.empty() ? it->Content : it->Summary);
      }
      Debug("relevance picks: {} из {} кандидатов", picks.size(), cands.size());
    }
  }

  int64_t relevance_tokens = 0;
  int inserted = 0;
  for (auto& text : picks) {
    int64_t cost = tokens_->Count(text);
    if (available < cost) {
      Debug("relevance budget overflow: need ~{}, available={}, stopping", cost, available);
      break;
    }
    out.push_back(Message{.Role = provider::kRoleUser, .Content = std::string(kPreviousContext) + text});
    out.push_back(Message{.Role = provider::kRoleAssistant, .Content = std::string(kAcknowledged)});
    available -= cost;
    relevance_tokens += cost;
    ++inserted;
  }

  // The newest exchange first: it is always sent, squeezed when it must be.
  Messages newest = Rebuild(msgs, exs.back());
  int64_t newest_cost = tokens_->Estimated(newest);
  if (available < newest_cost) {
    Debug("recency: last exchange needs ~{}, available={} — compressing", newest_cost, available);
    newest = Squeeze(msgs, exs.back(), available);
    newest_cost = tokens_->Estimated(newest);
  }
  available -= newest_cost;
  int64_t recency_tokens = newest_cost;
  size_t kept = 1;

  int compressed = 0;
  for (size_t i = old; i + 1 < n; ++i) {
    Messages m = Rebuild(msgs, exs[i]);
    compressed += ToolNotes(m, cfg_.CompressThreshold, {});
    int64_t cost = tokens_->Estimated(m);
    if (available < cost) {
      Debug("recency: exchange {} needs ~{}, available={} — skipping", i - old, cost, available);
      continue;
    }
    std::move(m.begin(), m.end(), std::back_inserter(out));
    available -= cost;
    recency_tokens += cost;
    ++kept;
  }
  if (compressed > 0) {
    Debug("tool compression: {} tool result(s) compressed in non-last exchanges (threshold={} tokens)", compressed,
          cfg_.CompressThreshold);
  }
  std::move(newest.begin(), newest.end(), std::back_inserter(out));

  Debug("context assembled: messages={}, relevance_tokens=~{} ({} picks), recency_tokens=~{} ({}/{} exchanges), "
        "compressed_tools={}, remaining={}",
        out.size(), relevance_tokens, inserted, recency_tokens, kept, n - old, compressed, available);
  return out;
}

std::string Builder::EmergencyOverview(const Context& ctx, std::span<const Message* const> msgs, int64_t maxIn,
                                       int64_t maxOut) {
  std::string data;
  for (const auto& ex : summarize::GroupExchanges(msgs)) {
    for (const auto& t : ex.turns) {
      const auto& calls = msgs[t.assistant]->ToolCalls;
      for (size_t r : t.results) {
        const Message& m = *msgs[r];
        if (m.Content.size() <= 20) continue;
        std::string_view name = summarize::ToolNameFor(calls, m.ToolCallID);
        data += fmt::format("--- {} ---\n{}\n\n", name.empty() ? "tool" : name, m.Content);
      }
    }
  }
  if (data.empty()) {
    Debug("emergency overview: no tool data to summarize");
    return {};
  }
  Debug("emergency overview: tool_data_len={}, max_in={}, max_out={}", data.size(), maxIn, maxOut);
  if (!summarizer_) return {};
  Result<std::string> overview = Fail("summarizer failed");
  try {
    overview = summarizer_->EmergencyOverview(ctx, data, maxIn, maxOut);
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
