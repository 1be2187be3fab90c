/*
 * Keeps the full message log, the condensations that each cover a range of entries with a summary
 * pair, and a fact timeline, and builds each request's messages from the effective view, where
 * every condensation stands in for its range. Build checks that the fixed parts fit, extracts
 * facts from closed exchanges, may condense when the view nears the window, then BuildFor turns
 * the window into a Budget in the store's own token units (divided by ratio_) and hands the view
 * to the Builder. After the server refuses a request, HandleOverflow learns a smaller window or a
 * larger ratio_, then retries with a smaller reply or with an emergency rebuild. Summaries are
 * saved at once, and other state goes with the next saved message.
 */
#include "memory/history/store.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <limits>

#include "base/random.h"
#include "memory/search/hybrid.h"
#include "memory/search/keyword.h"

namespace navri::memory::history {

using provider::Message;

namespace {

// Token cap for the fact timeline; ResetState restores it whenever the timeline's cap has been set
// to zero or below.
constexpr int64_t kTimelineTokens = 1500;

// The overflow error with the store's own wording.
Error Overflow(std::string message, int64_t input, int64_t window) {
  return provider::NewContextOverflowError(input, window).WrapAs(std::move(message));
}

// What the server said when it refused: the cause the client keeps beside
// the sizes, or the words its message quotes; "" when neither.
std::string ServerWords(const provider::ContextOverflowError& overflow) {
  if (overflow.cause) return overflow.cause->message;
  constexpr std::string_view kQuoted = "context overflow: ";
  std::string_view m = overflow.message;
  // A message that matches the default wording built from the sizes holds no words of the server's
  // own, so it yields "".
  if (overflow.InputTokens > 0 && m == provider::ContextOverflowError(overflow.InputTokens, overflow.MaxContext).message) {
    return "";
  }
  return m.starts_with(kQuoted) ? std::string(m.substr(kQuoted.size())) : std::string(m);
}

int64_t LastUserPosition(std::span<const Message* const> view) {
  // Scans from the end, so the position of the newest user message is returned; -1 when the view
  // has none.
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
  // With no provider there is no summarizer, so CondenseOld fails and Build never condenses on its
  // own.
  if (provider) sum = std::make_shared<summarize::LLMSummarizer>(std::move(provider), std::move(model), tok);
  std::shared_ptr<search::Retriever> retriever;
  if (embedder) {
    // With an embedder, hybrid retrieval; without one, keyword matching only.
    retriever = search::NewHybrid(std::move(embedder), 0.7f, 0.3f);
  } else {
    retriever = std::make_shared<search::KeywordRetriever>();
  }
  // Unset or non-positive settings fall back to these defaults.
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
      builder_(std::move(summarizer), std::move(retriever), &tokens_, &timeline_, bcfg),
      extractor_(facts::TextsFor(cfg.Language)) {
  builder_.SetTexts(facts::TextsFor(cfg.Language));
}

template <class... Args>
void Store::Debug(fmt::format_string<Args...> f, Args&&... args) const {
  if (debug_fn_) debug_fn_(fmt::format(f, std::forward<Args>(args)...));
}

// An entry's index is its position in entries_; its token count is left at -1 until EntryTokens
// first needs it.
void Store::Append(Message message) {
  entries_.push_back(MessageEntry{.Message = std::move(message),
                                  .Index = static_cast<int64_t>(entries_.size()),
                                  .Timestamp = std::chrono::system_clock::now(),
                                  .CondensedBy = 0});
  entry_tokens_.push_back(-1);
  // Each user message starts a new turn; condensation back-off and the once-per-turn rule count
  // these turns.
  if (entries_.back().Message.Role == provider::kRoleUser) ++turn_;
  if (save_) SaveAppended();
}

void Store::SetMessages(std::vector<Message> messages) {
  // Saving is detached while the entries are appended, so that each message is not saved on its
  // own; the whole list is written once by SaveRewrite.
  auto saving = std::exchange(save_, std::nullopt);
  ResetState();
  entries_.reserve(messages.size());
  for (auto& m : messages) Append(std::move(m));
  save_ = std::move(saving);
  if (!save_) return;
  // Clearing starts a new conversation; the old one stays saved.
  if (entries_.empty()) return SaveTo(SaveTarget{.DB = save_->DB, .ID = random::NewUUID(), .Model = save_->Model,
                                                 .Project = save_->Project, .Folder = save_->Folder, .Origin = save_->Origin});
  SaveRewrite();
}

void Store::ResetState() {
  entries_.clear();
  entry_tokens_.clear();
  condensations_.clear();
  pairs_.clear();
  next_condense_id_ = 0;
  last_extracted_ = 0;
  next_exchange_id_ = 0;
  turn_ = 0;
  // -1 rather than 0, so that turn 0 is not taken as already tried.
  condense_tried_turn_ = -1;
  condense_failures_ = 0;
  condense_resume_turn_ = 0;
  timeline_.Clear();
  if (timeline_.MaxTokens() <= 0) timeline_.SetMaxTokens(kTimelineTokens);
}

void Store::SetDebug(DebugFunc fn) {
  debug_fn_ = fn;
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

// The effective view: an entry no condensation covers stands as itself, and
// each condensation stands once, as its summary pair, where its first entry
// was. visit(i, pair) gets the entry's index and the pair (nullptr for an
// entry standing as itself) and returns true to stop the walk.
template <class Visit>
void Store::WalkEffective(Visit&& visit) const {
  // met is indexed by condensation ID and sized from next_condense_id_, so each condensation is
  // sent once, at its first covered entry. For example, entries 0–2 covered by ID 1 and an
  // uncovered entry 3 give visit(0, pair) and then visit(3, nullptr).
  std::vector<bool> met(static_cast<size_t>(next_condense_id_) + 1, false);
  for (size_t i = 0; i < entries_.size(); ++i) {
    const auto& e = entries_[i];
    const std::array<Message, 2>* pair = nullptr;
    if (e.CondensedBy != 0) {
      auto id = static_cast<size_t>(e.CondensedBy);
      // The later entries of a range already met are skipped, as are IDs beyond the largest one
      // handed out.
      if (id >= met.size() || met[id]) continue;
      met[id] = true;
      const Condensation* c = FindCondensation(e.CondensedBy);
      if (c == nullptr) continue;
      // pairs_ and condensations_ are pushed together, so a condensation's position in one is its
      // pair's position in the other.
      pair = &pairs_[static_cast<size_t>(c - condensations_.data())];
    }
    if (visit(i, pair)) return;
  }
}

std::vector<const Message*> Store::EffectiveRefs() const {
  std::vector<const Message*> refs;
  refs.reserve(entries_.size() + 2 * condensations_.size());
  WalkEffective([&](size_t i, const std::array<Message, 2>* pair) {
    if (pair == nullptr) {
      refs.push_back(&entries_[i].Message);
    } else {
      refs.push_back(&(*pair)[0]);
      refs.push_back(&(*pair)[1]);
    }
    return false;
  });
  return refs;
}

std::vector<Message> Store::EffectiveMessages() const {
  std::vector<Message> out;
  for (const Message* m : EffectiveRefs()) out.push_back(*m);
  return out;
}

int64_t Store::EntryTokens(size_t i) {
  // Counted once and then cached; -1 means not counted yet.
  if (entry_tokens_[i] < 0) entry_tokens_[i] = tokens_.Message(entries_[i].Message);
  return entry_tokens_[i];
}

// CountMessagesTokens of the effective view, from counts kept per entry.
int64_t Store::EffectiveTokens() {
  int64_t total = 0;
  WalkEffective([&](size_t i, const std::array<Message, 2>* pair) {
    // Summary pairs are counted again on each call; only plain entries are cached.
    total += pair == nullptr ? EntryTokens(i) : tokens_.Message((*pair)[0]) + tokens_.Message((*pair)[1]);
    return false;
  });
  return total;
}

// The entry where the count of effective messages reaches pos.
int64_t Store::EntryIndexOf(int64_t pos) const {
  const auto n = static_cast<int64_t>(entries_.size());
  // With no condensations, effective positions and entry indices are the same.
  if (condensations_.empty()) return std::min(pos, n);
  int64_t count = 0;
  int64_t found = n;
  WalkEffective([&](size_t i, const std::array<Message, 2>* pair) {
    count += pair == nullptr ? 1 : 2;
    // The result is the end of the entries behind the first pos effective messages. For example, a
    // pair for entries 0–3 followed by entries 4 and 5, with pos 3: the pair brings count to 2,
    // entry 4 brings it to 3, so the result is 5.
    if (count < pos) return false;
    found = static_cast<int64_t>(i) + 1;
    return true;
  });
  return found;
}

bool Store::HasUncondensedOld() const {
  auto view = EffectiveRefs();
  int64_t p = LastUserPosition(view);
  // With two or fewer messages before the newest request, there is nothing older worth condensing.
  if (p <= 2) return false;
  int64_t end = EntryIndexOf(p);
  for (const auto& e : entries_) {
    if (e.CondensedBy == 0 && e.Index < end) return true;
  }
  return false;
}

void Store::Condense(std::string summary, int64_t start, int64_t end) {
  // An empty, reversed or out-of-range span is dropped without a trace.
  if (start >= end || start < 0 || end > static_cast<int64_t>(entries_.size())) return;
  Condensation c{.ID = ++next_condense_id_,
                 .StartIndex = start,
                 .EndIndex = end,
                 .Summary = std::move(summary),
                 .SummaryTokens = 0,
                 .OriginalTokens = 0,
                 .CreatedAt = std::chrono::system_clock::now()};
  c.SummaryTokens = tokens_.Count(c.Summary);
  for (int64_t i = start; i < end; ++i) {
    auto& e = entries_[static_cast<size_t>(i)];
    // Each covered message counts its content plus 4 tokens.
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
    // Tool results in the transcript are cut to kTranscriptResultBytes.
    summarize::AppendTranscript(text, before, ex, kTranscriptResultBytes);
    text += "\n\n";
  }
  if (!sum_) return Fail("condense: empty summary");
  const int64_t window = Window();
  // The summary reply gets at most a quarter of the window.
  const int64_t out = std::min(cfg_.SummarizeMaxTokens, window / 4);
  int64_t max_in = SummaryInput(window, out);
  // When the window leaves no input room after the reply and margin, a fixed input cap is used
  // instead.
  if (max_in < 1) max_in = 8192;
  std::optional<CancelFunc> cancel;
  Context call_ctx = WithSummaryDeadline(ctx, cancel);
  Result<std::string> summary = Fail("summarizer failed");
  // An exception thrown by the summarizer becomes a failed Result, so condensation never throws.
  try {
    summary = sum_->CondenseHistory(call_ctx, text, max_in, out);
  } catch (const std::exception& e) {
    summary = Fail(Errorf("summarizer failed: {}", e.what()));
  }
  if (!summary) return Fail(summary.error().Wrap("condense"));
  if (summary->empty()) return Fail("condense: empty summary");
  int64_t end = EntryIndexOf(p);
  if (end <= 0) return {};
  int64_t start = 0;
  // The new range starts at the first entry not yet covered and runs up to the newest request, so
  // earlier condensations stay as they are.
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

// Asked for: always tried; a success ends any back-off.
Result<void> Store::Summarize(const Context& ctx) {
  auto r = CondenseOld(ctx);
  // Runs whether or not condensation worked; it writes only when the state's encoding changed.
  SaveStateIfChanged();
  // Only a success is noted, so a failed request does not lengthen the automatic back-off.
  if (r) NoteCondensation(r);
  return r;
}

std::optional<Result<void>> Store::CondenseAutomatically(const Context& ctx, bool emergency) {
  // At most one automatic attempt per turn; nullopt tells the caller that nothing was tried.
  if (condense_tried_turn_ == turn_) return std::nullopt;
  // An emergency skips the back-off wait but still keeps to one attempt per turn.
  if (!emergency && turn_ < condense_resume_turn_) return std::nullopt;
  condense_tried_turn_ = turn_;
  auto r = CondenseOld(ctx);
  NoteCondensation(r);
  return r;
}

void Store::NoteCondensation(const Result<void>& r) {
  if (r) {
    condense_failures_ = 0;
    condense_resume_turn_ = 0;
    return;
  }
  // Back-off doubles with each failure in a row: a third failure at turn 10 lets the next try come
  // at turn 18. The exponent is capped at kCondenseMaxBackoff.
  condense_failures_ = std::min(condense_failures_ + 1, kCondenseMaxBackoff);
  condense_resume_turn_ = turn_ + (int64_t{1} << condense_failures_);
}

Context Store::WithSummaryDeadline(const Context& ctx, std::optional<CancelFunc>& cancel) const {
  // A configured timeout of zero or below falls back to kSummarizeTimeout; cancel keeps the
  // returned cancel function for the caller.
  auto [c, f] = WithTimeout(ctx, cfg_.SummarizeTimeout > Duration::zero() ? cfg_.SummarizeTimeout : kSummarizeTimeout);
  cancel.emplace(std::move(f));
  return c;
}

int64_t Store::SummaryInput(int64_t window, int64_t out) const {
  // Input is the smaller of 80% of the window and what the reply and margin leave, then turned
  // into the store's units. With window 32768, out 2048, margin 200 and ratio_ 1.25: min(26214,
  // 30520) / 1.25 gives 20971.
  int64_t in = std::min(window * 80 / 100, window - out - MarginFor(window));
  return static_cast<int64_t>(static_cast<double>(in) / ratio_);
}

// Facts come from whole exchanges: an exchange is complete once a later user
// message has started the next one, so its tool calls and results are all
// there, and the timeline does not change while a run goes on.
void Store::ExtractFacts() {
  size_t end = entries_.size();
  while (end > last_extracted_ && entries_[end - 1].Message.Role != provider::kRoleUser) --end;
  // When no exchange has closed since the last extraction, there is nothing to extract.
  if (end == 0 || end - 1 <= last_extracted_) return;
  end -= 1;  // the open exchange starts here
  std::vector<const Message*> part;
  part.reserve(end - last_extracted_);
  for (size_t i = last_extracted_; i < end; ++i) part.push_back(&entries_[i].Message);
  // Moved forward before extraction, so each message feeds the timeline only once.
  last_extracted_ = end;
  for (const auto& ref : summarize::GroupExchanges(part)) {
    auto facts = extractor_.Extract(summarize::ToExchange(part, ref), next_exchange_id_);
    timeline_.Add(facts);
    // Each closed exchange takes the next exchange ID, which is saved with the state.
    ++next_exchange_id_;
  }
  if (timeline_.Len() > 0) Debug("timeline: {} facts, ~{} tokens", timeline_.Len(), timeline_.TotalTokens());
}

int64_t Store::RawCompletion(int64_t window) const {
  // A share of the window, capped at 4096, and at a sixth of the window for windows up to 32768.
  // With window 8192 and ratio 0.25: 2048, then 1365.
  auto c = static_cast<int64_t>(static_cast<double>(window) * cfg_.MaxCompletionRatio);
  c = std::min<int64_t>(c, 4096);
  if (window <= 32768) c = std::min(c, window / 6);
  return c;
}

int64_t Store::MaxCompletion() const { return std::max(RawCompletion(cfg_.ContextSize), cfg_.MinCompletionTokens); }

int64_t Store::MarginFor(int64_t window) const {
  // A percentage of the window, with a floor of 200 tokens.
  return std::max<int64_t>(window * cfg_.SafetyMarginPct / 100, 200);
}

int64_t Store::SafetyMargin() const { return MarginFor(cfg_.ContextSize); }

int64_t Store::Window() const {
  // The smallest of the configured size, the window learned from the server and any reported
  // window.
  int64_t w = server_window_ > 0 ? std::min(server_window_, cfg_.ContextSize) : cfg_.ContextSize;
  if (cfg_.ReportedWindow) {
    const int64_t reported = cfg_.ReportedWindow->load(std::memory_order_relaxed);
    if (reported > 0) w = std::min(w, reported);
  }
  return w;
}

int64_t Store::Scaled(int64_t ours) const {
  // Turns a count in the store's tokens into the server's count, rounding up.
  return static_cast<int64_t>(std::ceil(static_cast<double>(ours) * ratio_));
}

Budget Store::BudgetFor(const ContextRequest& req, int64_t window, int64_t reply) {
  // Every figure is turned into the store's own token units by dividing by ratio_, rounding up,
  // except Total, which is cut down.
  auto down = [&](int64_t n) { return static_cast<int64_t>(std::ceil(static_cast<double>(n) / ratio_)); };
  int64_t system = tokens_.Count(req.System);
  // The tail counts toward System, plus 4 tokens.
  if (!req.Tail.empty()) system += tokens_.Count(req.Tail) + 4;
  return Budget{.Total = static_cast<int64_t>(static_cast<double>(window) / ratio_),
                .System = system,
                .Tools = tokens_.ToolDefs(req.ToolDefs),
                .MaxCompletion = down(reply),
                .SafetyMargin = down(MarginFor(window)),
                .MinCompletion = down(cfg_.MinCompletionTokens)};
}

// The reply limit left by a measured input: at most cap, with the margin taken once.
int64_t Store::ReplyLimit(int64_t window, int64_t cap, int64_t input) const {
  // The margin is taken from the window once and the input is scaled to the server's count; the
  // result may be negative.
  return std::min(cap, window - Scaled(input) - MarginFor(window));
}

bool Store::Learn(const provider::ContextOverflowError& overflow) {
  bool learned = false;
  // The window is only ever made smaller.
  if (overflow.MaxContext > 0 && overflow.MaxContext < Window()) {
    server_window_ = overflow.MaxContext;
    learned = true;
  }
  const int64_t refused = last_input_tokens_.load(std::memory_order_relaxed);
  // The ratio is the server's count over the store's last count, clamped to [1, 4] and only ever
  // raised: 12000 against 10000 gives 1.2.
  if (refused > 0 && overflow.InputTokens > refused) {
    double r = std::clamp(static_cast<double>(overflow.InputTokens) / static_cast<double>(refused), 1.0, 4.0);
    if (r > ratio_) {
      ratio_ = r;
      learned = true;
    }
  }
  return learned;
}

// The state goes with the next saved message; only a new summary, which
// cannot be made again for free, is saved at once.
Result<ContextResult> Store::BuildContext(const Context& ctx, const ContextRequest& req) {
  // Only a change in the number of summaries triggers an immediate save.
  const size_t summaries = condensations_.size();
  auto r = Build(ctx, req);
  if (condensations_.size() != summaries) SaveStateIfChanged();
  return r;
}

Result<ContextResult> Store::HandleOverflow(const Context& ctx, const ContextRequest& req,
                                            const provider::ContextOverflowError& overflow) {
  const size_t summaries = condensations_.size();
  auto r = Recover(ctx, req, overflow);
  if (condensations_.size() != summaries) SaveStateIfChanged();
  return r;
}

std::optional<Error> Store::CheckFits(const ContextRequest& req, int64_t window, const std::string& server_message) {
  int64_t fixed = tokens_.Count(req.System) + tokens_.ToolDefs(req.ToolDefs);
  if (!req.Tail.empty()) fixed += tokens_.Count(req.Tail) + 4;
  fixed = Scaled(fixed);
  // The fixed parts, a short request, the smallest reply and the margin must all fit; if not, the
  // error carries the server's last words.
  const int64_t needed = fixed + Scaled(kShortRequestTokens) + cfg_.MinCompletionTokens + MarginFor(window);
  if (needed <= window) return std::nullopt;
  return NewWindowTooSmallError(window, fixed, needed, server_message);
}

Result<ContextResult> Store::Build(const Context& ctx, const ContextRequest& req) {
  const int64_t window = Window();
  if (auto e = CheckFits(req, window, refusal_)) return Fail(*e);
  ExtractFacts();

  // Proactive condensation needs a summarizer and more than five entries.
  if (sum_ && entries_.size() > 5) {
    int64_t tokens = EffectiveTokens();
    // The threshold is in the store's units: window 32768, ratio_ 1 and 75% give 24576.
    int64_t threshold = static_cast<int64_t>(static_cast<double>(window) / ratio_) * cfg_.CondenseThresholdPct / 100;
    if (tokens >= threshold && HasUncondensedOld()) {
      Debug("proactive condensation: tokens={} >= threshold={}", tokens, threshold);
      auto r = CondenseAutomatically(ctx, false);
      if (!r) {
        Debug("proactive condensation: skipped (tried this turn, or {} failures in a row until turn {})",
              condense_failures_, condense_resume_turn_);
      } else if (!*r) {
        Debug("proactive condensation failed: {}", r->error().Message());
      }
    }
  }

  auto built = BuildFor(ctx, req, window);
  if (!built) return Fail(built.error());
  // A reply smaller than MinCompletionTokens is refused as an overflow.
  if (built->MaxTokens < cfg_.MinCompletionTokens) {
    const int64_t input = last_input_tokens_.load(std::memory_order_relaxed);
    return Fail(Overflow(fmt::format("context overflow: input ~{} tokens, context size {}, no room for completion",
                                     input, cfg_.ContextSize),
                         input, cfg_.ContextSize));
  }
  if (debug_fn_) {
    Debug("build context: entries={}, effective={}, trimmed={}, input_tokens=~{}, max_tokens={}", entries_.size(),
          EffectiveRefs().size(), built->Messages.size(), last_input_tokens_.load(std::memory_order_relaxed),
          built->MaxTokens);
  }
  return built;
}

// The effective view fitted to window, with the reply limit it leaves; the
// reply limit may come out below MinCompletionTokens, which callers refuse.
Result<ContextResult> Store::BuildFor(const Context& ctx, const ContextRequest& req, int64_t window,
                                      int64_t reply_cap) {
  // The reply is the raw share raised to MinCompletionTokens, then capped by reply_cap.
  const int64_t reply = std::min(std::max(RawCompletion(window), cfg_.MinCompletionTokens), reply_cap);
  Budget budget = BudgetFor(req, window, reply);
  auto built = builder_.Build(ctx, EffectiveRefs(), budget, condensations_.size());
  if (!built) return Fail(built.error());
  // The measured input is kept so that Learn can compare it with the server's count on the next
  // overflow.
  int64_t input = budget.System + budget.Tools + tokens_.Messages(*built);
  last_input_tokens_.store(input, std::memory_order_relaxed);
  return ContextResult{.Messages = std::move(*built), .MaxTokens = ReplyLimit(window, reply, input)};
}

Result<ContextResult> Store::Recover(const Context& ctx, const ContextRequest& req,
                                     const provider::ContextOverflowError& overflow) {
  // May be zero or negative when the input alone went over.
  int64_t available = overflow.MaxContext - overflow.InputTokens;
  logger_.Warn("context overflow from API, attempting recovery",
               {{"actual_input", overflow.InputTokens}, {"max_context", overflow.MaxContext}, {"available", available}});
  // From now on every request is built for what the server reported.
  const bool learned = Learn(overflow);
  // Kept for the errors CheckFits gives on later builds.
  refusal_ = ServerWords(overflow);
  if (auto e = CheckFits(req, Window(), refusal_)) return Fail(*e);
  // Under 256 tokens left means the input itself has to shrink, not just the reply.
  if (available < 256) return EmergencyRebuild(ctx, req, overflow);

  // The input fitted; the reply did not. The retry is built for the window
  // the server reported, as every later request will be, so it comes out
  // smaller than the refused one; when the overflow taught nothing new, the
  // reply asks for no more than the server said was left.
  auto built = BuildFor(ctx, req, Window(), learned ? std::numeric_limits<int64_t>::max() : available);
  if (!built) return Fail(built.error());
  const int64_t input = last_input_tokens_.load(std::memory_order_relaxed);
  if (built->MaxTokens < cfg_.MinCompletionTokens) {
    return Fail(Overflow(
        fmt::format("context overflow after recovery: input ~{} tokens, context size {}", input, cfg_.ContextSize),
        input, cfg_.ContextSize));
  }
  Debug("overflow recovery: retry with max_tokens={}", built->MaxTokens);
  return built;
}

// The model's overview of the tool data in view, as a pair of messages; none
// when there is no overview. Input and reply are bounded by window.
std::vector<Message> Store::OverviewPair(const Context& ctx, std::span<const Message* const> view, int64_t window) {
  // The overview reply gets at most a quarter of the window; its input is bounded by SummaryInput.
  const int64_t out = std::min(cfg_.OverviewMaxTokens, window / 4);
  std::optional<CancelFunc> cancel;
  std::string overview = builder_.EmergencyOverview(WithSummaryDeadline(ctx, cancel), view, SummaryInput(window, out), out);
  // An empty overview adds no messages.
  if (overview.empty()) return {};
  return {Message{.Role = provider::kRoleUser, .Content = std::string(builder_.texts().OverviewPrefix) + overview},
          Message{.Role = provider::kRoleAssistant, .Content = std::string(builder_.texts().Acknowledged)}};
}

// The input itself did not fit: condense, have the model write an overview of
// the tool data gathered, and send the conversation with every tool result
// cut short, built for the server's window.
Result<ContextResult> Store::EmergencyRebuild(const Context& ctx, const ContextRequest& req,
                                              const provider::ContextOverflowError& overflow) {
  if (auto r = CondenseAutomatically(ctx, true); !r) {
    Debug("overflow recovery: condensation already tried this turn");
  } else if (!*r) {
    Debug("overflow recovery: condensation failed: {}", r->error().Message());
  } else {
    Debug("overflow recovery: condensed old entries");
  }

  const int64_t window = Window();
  auto view = EffectiveRefs();
  std::vector<Message> pair = OverviewPair(ctx, view, window);
  std::vector<Message> copy;
  copy.reserve(view.size());
  for (const Message* m : view) {
    copy.push_back(*m);
    auto& c = copy.back();
    // Only the copy is cut; the stored entries keep their full tool results.
    if (c.Role == provider::kRoleTool && tokens_.Count(c.Content) > cfg_.EmergencyCompressTo) {
      c.Content = CutToolResult(tok_, c.Content, cfg_.EmergencyCompressTo);
    }
  }
  Debug("overflow recovery: emergency compress (non-destructive)");

  const int64_t reply = std::max(RawCompletion(window), cfg_.MinCompletionTokens);
  Budget budget = BudgetFor(req, window, reply);
  // The pair's tokens are charged to System, so the Builder leaves room for the overview.
  budget.System += tokens_.Messages(pair);
  std::vector<Message> built;
  // A rebuild must come out smaller than what the server refused.
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto b = builder_.Build(ctx, std::span<const Message>(copy), budget, condensations_.size());
    if (!b) return Fail(b.error());
    built = std::move(*b);
    int64_t projected = Scaled(budget.System + budget.Tools + tokens_.Messages(built));
    if (projected < overflow.InputTokens) break;
    // Total shrinks by the overshoot in the store's units, plus one: projected 9000 against a
    // refused 8500 at ratio 1 takes 502 off. After the second attempt, the result is used as it
    // is.
    budget.Total -= static_cast<int64_t>(static_cast<double>(projected - overflow.InputTokens + 1) / ratio_) + 1;
  }
  // The overview goes just before the newest request, so that the list
  // still ends where the conversation does.
  auto last_user = std::find_if(built.rbegin(), built.rend(), [](const Message& m) {
    return m.Role == provider::kRoleUser;
  });
  // prev(base()) is the newest user message itself, so the pair lands just before it; with no user
  // message, it is appended at the end.
  built.insert(last_user == built.rend() ? built.end() : std::prev(last_user.base()), pair.begin(), pair.end());

  // The pair is now counted in built, so it comes off System to avoid being counted twice.
  int64_t input = budget.System - tokens_.Messages(pair) + budget.Tools + tokens_.Messages(built);
  last_input_tokens_.store(input, std::memory_order_relaxed);
  int64_t max_tokens = ReplyLimit(window, reply, input);
  if (max_tokens < cfg_.MinCompletionTokens) {
    return Fail(Overflow(
        fmt::format("context overflow after recovery: input ~{} tokens, context size {}", input, cfg_.ContextSize),
        input, cfg_.ContextSize));
  }
  Debug("overflow recovery: rebuilt context, input_tokens=~{}, max_tokens={}", input, max_tokens);
  return ContextResult{.Messages = std::move(built), .MaxTokens = max_tokens};
}

}  // namespace navri::memory::history
