#include "memory/history/store.h"

#include <algorithm>
#include <exception>

#include "memory/search/hybrid.h"
#include "memory/search/keyword.h"

namespace navri::memory::history {

using provider::Message;

namespace {

constexpr int64_t kTimelineTokens = 1500;

// The overflow error with the store's own wording.
Error Overflow(std::string message, int64_t input, int64_t window) {
  return provider::NewContextOverflowError(input, window).WrapAs(std::move(message));
}

int64_t LastUserPosition(std::span<const Message* const> view) {
  for (size_t i = view.size(); i-- > 0;) {
    if (view[i]->Role == provider::kRoleUser) return static_cast<int64_t>(i);
  }
  return -1;
}

}  // namespace

std::unique_ptr<Store> NewStore(StoreConfig cfg, tokenizer::Tokenizer tok, log::Logger logger,
                                std::shared_ptr<provider::Provider> provider, std::string model,
                                std::shared_ptr<embedding::Provider> embedder, BuilderConfig bcfg) {
  std::shared_ptr<summarize::Summarizer> sum;
  if (provider) sum = std::make_shared<summarize::LLMSummarizer>(std::move(provider), std::move(model));
  std::shared_ptr<search::Retriever> retriever;
  if (embedder) {
    retriever = search::NewHybrid(std::move(embedder), 0.7f, 0.3f);
  } else {
    retriever = std::make_shared<search::KeywordRetriever>();
  }
  if (bcfg.RecencyK <= 0) bcfg.RecencyK = 3;
  if (bcfg.RelevanceTopN < 1) bcfg.RelevanceTopN = 3;
  if (bcfg.CompressThreshold < 1) bcfg.CompressThreshold = 100;
  if (bcfg.EmergencyCompressTo < 1) bcfg.EmergencyCompressTo = 50;
  if (cfg.CondenseThresholdPct < 1) cfg.CondenseThresholdPct = 75;
  return std::unique_ptr<Store>(new Store(cfg, tok, std::move(logger), std::move(sum), std::move(retriever), bcfg));
}

Store::Store(StoreConfig cfg, tokenizer::Tokenizer tok, log::Logger logger,
             std::shared_ptr<summarize::Summarizer> summarizer, std::shared_ptr<search::Retriever> retriever,
             BuilderConfig bcfg)
    : cfg_(cfg),
      tok_(tok),
      tokens_(tok),
      logger_(std::move(logger)),
      sum_(summarizer),
      timeline_(tok, kTimelineTokens),
      builder_(std::move(summarizer), std::move(retriever), &tokens_, &timeline_, bcfg) {}

template <class... Args>
void Store::Debug(fmt::format_string<Args...> f, Args&&... args) const {
  if (debugFn_) debugFn_(fmt::format(f, std::forward<Args>(args)...));
}

void Store::Append(Message message) {
  entries_.push_back(MessageEntry{.Message = std::move(message),
                                  .Index = static_cast<int64_t>(entries_.size()),
                                  .Timestamp = std::chrono::system_clock::now(),
                                  .CondensedBy = 0});
  entryTokens_.push_back(-1);
}

void Store::SetMessages(std::vector<Message> messages) {
  entries_.clear();
  entryTokens_.clear();
  condensations_.clear();
  pairs_.clear();
  nextCondenseID_ = 0;
  lastExtracted_ = 0;
  nextExchangeID_ = 0;
  timeline_.Clear();
  if (timeline_.MaxTokens() <= 0) timeline_.SetMaxTokens(kTimelineTokens);
  entries_.reserve(messages.size());
  for (auto& m : messages) Append(std::move(m));
}

void Store::SetDebug(DebugFunc fn) {
  debugFn_ = fn;
  builder_.SetDebug(std::move(fn));
}

std::vector<Message> Store::OriginalMessages() const {
  std::vector<Message> out;
  out.reserve(entries_.size());
  for (const auto& e : entries_) out.push_back(e.Message);
  return out;
}

const Condensation* Store::FindCondensation(int64_t id) const {
  for (const auto& c : condensations_) {
    if (c.ID == id) return &c;
  }
  return nullptr;
}

std::vector<const Message*> Store::EffectiveRefs() const {
  std::vector<const Message*> refs;
  refs.reserve(entries_.size() + 2 * condensations_.size());
  std::vector<bool> met(static_cast<size_t>(nextCondenseID_) + 1, false);
  for (const auto& e : entries_) {
    if (e.CondensedBy == 0) {
      refs.push_back(&e.Message);
      continue;
    }
    auto id = static_cast<size_t>(e.CondensedBy);
    if (id < met.size() && met[id]) continue;
    if (id < met.size()) met[id] = true;
    if (const Condensation* c = FindCondensation(e.CondensedBy)) {
      const auto& pair = pairs_[static_cast<size_t>(c - condensations_.data())];
      refs.push_back(&pair[0]);
      refs.push_back(&pair[1]);
    }
  }
  return refs;
}

std::vector<Message> Store::EffectiveMessages() const {
  std::vector<Message> out;
  for (const Message* m : EffectiveRefs()) out.push_back(*m);
  return out;
}

int64_t Store::EntryTokens(size_t i) {
  if (entryTokens_[i] < 0) entryTokens_[i] = tokens_.Message(entries_[i].Message);
  return entryTokens_[i];
}

// CountMessagesTokens of the effective view, from counts kept per entry.
int64_t Store::EffectiveTokens() {
  int64_t total = 0;
  std::vector<bool> met(static_cast<size_t>(nextCondenseID_) + 1, false);
  for (size_t i = 0; i < entries_.size(); ++i) {
    const auto& e = entries_[i];
    if (e.CondensedBy == 0) {
      total += EntryTokens(i);
      continue;
    }
    auto id = static_cast<size_t>(e.CondensedBy);
    if (id < met.size() && met[id]) continue;
    if (id < met.size()) met[id] = true;
    if (const Condensation* c = FindCondensation(e.CondensedBy)) {
      const auto& pair = pairs_[static_cast<size_t>(c - condensations_.data())];
      total += tokens_.Message(pair[0]) + tokens_.Message(pair[1]);
    }
  }
  return total;
}

// Walks the entries counting the effective messages each produces, and stops
// at the entry where the count reaches pos.
int64_t Store::EntryIndexOf(int64_t pos) const {
  const auto n = static_cast<int64_t>(entries_.size());
  if (condensations_.empty()) return std::min(pos, n);
  int64_t count = 0;
  std::vector<bool> met(static_cast<size_t>(nextCondenseID_) + 1, false);
  for (int64_t i = 0; i < n; ++i) {
    const auto& e = entries_[static_cast<size_t>(i)];
    if (e.CondensedBy == 0) {
      count += 1;
    } else {
      auto id = static_cast<size_t>(e.CondensedBy);
      if (id < met.size() && !met[id]) {
        met[id] = true;
        count += 2;
      }
    }
    if (count >= pos) return i + 1;
  }
  return n;
}

bool Store::HasUncondensedOld() const {
  auto view = EffectiveRefs();
  int64_t p = LastUserPosition(view);
  if (p <= 2) return false;
  int64_t end = EntryIndexOf(p);
  for (const auto& e : entries_) {
    if (e.CondensedBy == 0 && e.Index < end) return true;
  }
  return false;
}

void Store::Condense(std::string summary, int64_t start, int64_t end) {
  if (start >= end || start < 0 || end > static_cast<int64_t>(entries_.size())) return;
  Condensation c{.ID = ++nextCondenseID_,
                 .StartIndex = start,
                 .EndIndex = end,
                 .Summary = std::move(summary),
                 .SummaryTokens = 0,
                 .OriginalTokens = 0,
                 .CreatedAt = std::chrono::system_clock::now()};
  c.SummaryTokens = tokens_.Count(c.Summary);
  for (int64_t i = start; i < end; ++i) {
    auto& e = entries_[static_cast<size_t>(i)];
    c.OriginalTokens += tokens_.Count(e.Message.Content) + 4;
    e.CondensedBy = c.ID;
  }
  pairs_.push_back({Message{.Role = provider::kRoleUser, .Content = std::string(kCondensedPrefix) + c.Summary},
                    Message{.Role = provider::kRoleAssistant, .Content = std::string(kCondensedReply)}});
  condensations_.push_back(std::move(c));
}

Result<void> Store::CondenseOld(const Context& ctx) {
  auto view = EffectiveRefs();
  int64_t p = LastUserPosition(view);
  if (p <= 0) return {};
  auto before = std::span<const Message* const>(view).subspan(0, static_cast<size_t>(p));
  auto exs = summarize::GroupExchanges(before);
  if (exs.empty()) return {};
  std::string text;
  for (const auto& ex : exs) {
    summarize::AppendTranscript(text, before, ex);
    text += "\n\n";
  }
  if (!sum_) return Fail("condense: empty summary");
  int64_t maxIn = cfg_.ContextSize * 80 / 100;
  if (maxIn < 1) maxIn = 8192;
  Result<std::string> summary = Fail("summarizer failed");
  try {
    summary = sum_->CondenseHistory(ctx, text, maxIn, cfg_.SummarizeMaxTokens);
  } catch (const std::exception& e) {
    summary = Fail(Errorf("summarizer failed: {}", e.what()));
  }
  if (!summary) return Fail(summary.error().Wrap("condense"));
  if (summary->empty()) return Fail("condense: empty summary");
  int64_t end = EntryIndexOf(p);
  if (end <= 0) return {};
  int64_t start = 0;
  for (const auto& e : entries_) {
    if (e.CondensedBy == 0) {
      start = e.Index;
      break;
    }
  }
  Debug("condense: entries [{}, {}), summary_tokens=~{}", start, end, tokens_.Count(*summary));
  Condense(std::move(*summary), start, end);
  return {};
}

Result<void> Store::Summarize(const Context& ctx) { return CondenseOld(ctx); }

void Store::ExtractFacts() {
  if (lastExtracted_ >= entries_.size()) return;
  std::vector<const Message*> part;
  part.reserve(entries_.size() - lastExtracted_);
  for (size_t i = lastExtracted_; i < entries_.size(); ++i) part.push_back(&entries_[i].Message);
  lastExtracted_ = entries_.size();
  for (const auto& ref : summarize::GroupExchanges(part)) {
    auto facts = extractor_.Extract(summarize::ToExchange(part, ref), nextExchangeID_);
    timeline_.Add(facts);
    ++nextExchangeID_;
  }
  if (timeline_.Len() > 0) Debug("timeline: {} facts, ~{} tokens", timeline_.Len(), timeline_.TotalTokens());
}

int64_t Store::RawCompletion() const {
  auto c = static_cast<int64_t>(static_cast<double>(cfg_.ContextSize) * cfg_.MaxCompletionRatio);
  c = std::min<int64_t>(c, 4096);
  if (cfg_.ContextSize <= 32768) c = std::min(c, cfg_.ContextSize / 6);
  return c;
}

int64_t Store::MaxCompletion() const { return std::max(RawCompletion(), cfg_.MinCompletionTokens); }

int64_t Store::SafetyMargin() const { return std::max<int64_t>(cfg_.ContextSize * cfg_.SafetyMarginPct / 100, 200); }

// The reply limit left by a measured input: at most cap, with the margin taken on the input.
int64_t Store::ReplyLimit(int64_t cap, int64_t input) const {
  return std::min(cap, cfg_.ContextSize - input - std::max<int64_t>(input * cfg_.SafetyMarginPct / 100, 200));
}

Result<ContextResult> Store::BuildContext(const Context& ctx, const ContextRequest& req) {
  ExtractFacts();

  if (sum_ && entries_.size() > 5) {
    int64_t tokens = EffectiveTokens();
    int64_t threshold = cfg_.ContextSize * cfg_.CondenseThresholdPct / 100;
    if (tokens >= threshold && HasUncondensedOld()) {
      Debug("proactive condensation: tokens={} >= threshold={}", tokens, threshold);
      if (auto r = CondenseOld(ctx); !r) Debug("proactive condensation failed: {}", r.error().Message());
    }
  }

  auto view = EffectiveRefs();
  Budget budget{.Total = cfg_.ContextSize,
                .System = tokens_.Count(req.System),
                .Tools = tokens_.ToolDefs(req.ToolDefs),
                .MaxCompletion = MaxCompletion(),
                .SafetyMargin = SafetyMargin()};
  auto built = builder_.Build(ctx, view, budget);
  if (!built) return Fail(built.error());

  int64_t input = budget.System + budget.Tools + tokens_.Messages(*built);
  lastInputTokens_.store(input, std::memory_order_relaxed);
  int64_t maxTokens = ReplyLimit(budget.MaxCompletion, input);
  if (maxTokens < cfg_.MinCompletionTokens) {
    return Fail(Overflow(fmt::format("context overflow: input ~{} tokens, context size {}, no room for completion",
                                     input, cfg_.ContextSize),
                         input, cfg_.ContextSize));
  }
  Debug("build context: entries={}, effective={}, trimmed={}, input_tokens=~{}, max_tokens={}", entries_.size(),
        view.size(), built->size(), input, maxTokens);
  return ContextResult{.Messages = std::move(*built), .MaxTokens = maxTokens};
}

Result<ContextResult> Store::HandleOverflow(const Context& ctx, const ContextRequest& req,
                                            const provider::ContextOverflowError& overflow) {
  int64_t c = RawCompletion();
  int64_t system = tokens_.Count(req.System);
  int64_t tools = tokens_.ToolDefs(req.ToolDefs);
  int64_t available = overflow.MaxContext - overflow.InputTokens;
  logger_.Warn("context overflow from API, attempting recovery",
               {{"actual_input", overflow.InputTokens}, {"max_context", overflow.MaxContext}, {"available", available}});

  if (available >= 256) {
    Debug("overflow recovery: retry with max_tokens={}", available);
    Budget budget{.Total = cfg_.ContextSize,
                  .System = system,
                  .Tools = tools,
                  .MaxCompletion = available,
                  .SafetyMargin = SafetyMargin()};
    auto built = builder_.Build(ctx, EffectiveRefs(), budget);
    if (!built) return Fail(built.error());
    lastInputTokens_.store(overflow.InputTokens, std::memory_order_relaxed);
    return ContextResult{.Messages = std::move(*built), .MaxTokens = available};
  }

  if (auto r = CondenseOld(ctx); !r) {
    Debug("overflow recovery: condensation failed: {}", r.error().Message());
  } else {
    Debug("overflow recovery: condensed old entries");
  }

  auto view = EffectiveRefs();
  std::string overview = builder_.EmergencyOverview(ctx, view, cfg_.ContextSize * 80 / 100, cfg_.OverviewMaxTokens);
  std::vector<Message> out;
  out.reserve(view.size() + 1);
  for (const Message* m : view) {
    out.push_back(*m);
    auto& copy = out.back();
    if (copy.Role == provider::kRoleTool && tokens_.Count(copy.Content) > cfg_.EmergencyCompressTo) {
      copy.Content = tok_.TruncateText(copy.Content, cfg_.EmergencyCompressTo);
    }
  }
  if (!overview.empty()) out.push_back(Message{.Role = provider::kRoleAssistant, .Content = std::move(overview)});
  Debug("overflow recovery: emergency compress (non-destructive)");

  int64_t input = system + tools + tokens_.Messages(out);
  lastInputTokens_.store(input, std::memory_order_relaxed);
  int64_t maxTokens = ReplyLimit(std::max(c, cfg_.MinCompletionTokens), input);
  if (maxTokens < cfg_.MinCompletionTokens) {
    return Fail(Overflow(
        fmt::format("context overflow after recovery: input ~{} tokens, context size {}", input, cfg_.ContextSize),
        input, cfg_.ContextSize));
  }
  Debug("overflow recovery: rebuilt context, input_tokens=~{}, max_tokens={}", input, maxTokens);
  return ContextResult{.Messages = std::move(out), .MaxTokens = maxTokens};
}

}  // namespace navri::memory::history
