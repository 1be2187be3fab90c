#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "embedding/embedding.h"
#include "log/log.h"
#include "memory/facts/fact.h"
#include "memory/facts/timeline.h"
#include "memory/history/builder.h"
#include "memory/history/token_cache.h"
#include "memory/memory.h"
#include "memory/summarize/summarizer.h"
#include "provider/provider.h"
#include "store/store.h"
#include "tokenizer/tokenizer.h"

namespace navri::memory::history {

// Sizes in tokens unless the name says otherwise.
struct StoreConfig {
  int64_t ContextSize = 0;
  double MaxCompletionRatio = 0;       // share of the window a reply may take
  int64_t SafetyMarginPct = 0;         // percent kept free for estimation error
  int64_t MinCompletionTokens = 0;     // smallest reply worth a request
  int64_t EmergencyCompressTo = 0;     // tool-result cap in emergency recovery
  int64_t SummarizeMaxTokens = 0;      // reply limit of a condensation summary
  int64_t OverviewMaxTokens = 0;       // reply limit of an emergency overview
  int64_t CondenseThresholdPct = 0;    // share of the window that triggers condensation
  Duration SummarizeTimeout{0};        // limit of one summarizer call; 0: kSummarizeTimeout
  // "en": the texts the memory writes for the model are English; else Russian.
  std::string Language;
  // The window the model server reported at start; 0 (or none) while unknown.
  std::shared_ptr<const std::atomic<int64_t>> ReportedWindow;
};

// A summarizer call (condensation or overview) is given up after this long.
inline constexpr Duration kSummarizeTimeout = std::chrono::seconds(60);
// Automatic condensation is tried at most once per user turn; after N
// failures in a row the next 2^N - 1 turns go without (N counts up to this).
inline constexpr int kCondenseMaxBackoff = 10;
// The smallest user message a request must leave room for, besides the reply.
inline constexpr int64_t kShortRequestTokens = 64;
// Bytes of each tool result that a condensation transcript carries.
inline constexpr size_t kTranscriptResultBytes = 1200;

using TimePoint = std::chrono::system_clock::time_point;

struct MessageEntry {
  provider::Message Message;
  int64_t Index = 0;
  TimePoint Timestamp;
  int64_t CondensedBy = 0;  // the condensation covering it, 0 when none
};

// A summary standing for the entries [StartIndex, EndIndex).
struct Condensation {
  int64_t ID = 0;
  int64_t StartIndex = 0;
  int64_t EndIndex = 0;
  std::string Summary;
  int64_t SummaryTokens = 0;
  int64_t OriginalTokens = 0;
  TimePoint CreatedAt;
};

// Where a conversation saves itself as it changes.
struct SaveTarget {
  std::shared_ptr<store::Store> DB;
  std::string ID;
  std::string Model;    // recorded when the conversation is first saved
  std::string Project;
  std::string Folder;   // where it started, when not the project folder itself
  std::string Origin = std::string(store::kOriginChat);  // recorded with Model
  bool Exists = false;  // already in the database (resumed)
};

// Told about a save that failed; the conversation goes on in memory.
using SaveErrorFunc = std::function<void(const Error&)>;

inline constexpr std::string_view kCondensedPrefix = "[Condensed context]\n";
inline constexpr std::string_view kCondensedReply =
    "I have reviewed the condensed context. Continuing from where we left off.";

// Keeps one conversation whole and decides before every request what of it is
// sent. Old ranges are replaced by summaries only in the effective view; the
// original messages are never lost. Used by one task at a time, except
// InputTokens, which any task may read.
class Store : public Memory {
 public:
  void Append(provider::Message message) override;
  Result<ContextResult> BuildContext(const Context& ctx, const ContextRequest& req) override;
  Result<ContextResult> HandleOverflow(const Context& ctx, const ContextRequest& req,
                                       const provider::ContextOverflowError& overflow) override;
  int64_t InputTokens() const override { return last_input_tokens_.load(std::memory_order_relaxed); }
  std::vector<provider::Message> Messages() const override { return EffectiveMessages(); }
  std::vector<provider::Message> OriginalMessages() const override;
  void SetDebug(DebugFunc fn) override;
  void SetMessages(std::vector<provider::Message> messages) override;
  Result<void> Summarize(const Context& ctx) override;

  std::vector<provider::Message> EffectiveMessages() const;
  // Records a summary for the entries [start, end); ignored for an empty or
  // out-of-range span.
  void Condense(std::string summary, int64_t start, int64_t end);

  // The reply budget and margin that the window alone allows.
  int64_t MaxCompletion() const;
  int64_t SafetyMargin() const;
  // The window requests are built for: the smallest of the configured one,
  // the one the server reported at start and the limit it gave in an overflow.
  int64_t Window() const;

  const std::vector<MessageEntry>& Entries() const { return entries_; }
  const std::vector<Condensation>& Condensations() const { return condensations_; }
  const facts::Timeline& Timeline() const { return timeline_; }
  const StoreConfig& Config() const { return cfg_; }

  // From now on every change is saved to target: each appended message in
  // one transaction with the state beside it, a rewrite as a whole.
  void SaveTo(SaveTarget target);
  void StopSaving() { save_.reset(); }
  // The conversation saved to; "" when not saving.
  std::string SessionID() const { return save_ ? save_->ID : std::string(); }
  void OnSaveError(SaveErrorFunc fn) { on_save_error_ = std::move(fn); }
  // Rebuilds the memory a saved conversation describes: the same effective
  // view and token figures as the memory that saved it. Saves nothing.
  void Restore(const store::Conversation& c);
  // What is saved beside the messages.
  store::MemoryState State() const;

  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

 private:
  friend std::unique_ptr<Store> NewStore(StoreConfig, tokenizer::Tokenizer, log::Logger,
                                         std::shared_ptr<provider::Provider>, std::string,
                                         std::shared_ptr<embedding::Provider>, BuilderConfig);
  Store(StoreConfig cfg, tokenizer::Tokenizer tok, log::Logger logger,
        std::shared_ptr<summarize::Summarizer> summarizer, std::shared_ptr<search::Retriever> retriever,
        BuilderConfig bcfg);

  template <class... Args>
  void Debug(fmt::format_string<Args...> f, Args&&... args) const;

  template <class Visit>
  void WalkEffective(Visit&& visit) const;
  // The effective view as pointers into the entries and the summary pairs.
  std::vector<const provider::Message*> EffectiveRefs() const;
  int64_t EffectiveTokens();
  int64_t EntryTokens(size_t i);
  const Condensation* FindCondensation(int64_t id) const;
  // The entry that an effective position falls on (see the walk in the .cpp).
  int64_t EntryIndexOf(int64_t pos) const;
  bool HasUncondensedOld() const;
  Result<void> CondenseOld(const Context& ctx);
  // CondenseOld for a caller that did not ask for it: once per user turn, and
  // not in the turns a run of failures skips (see kCondenseMaxBackoff) unless
  // the request cannot be sent otherwise (emergency); nullopt when it did not run.
  std::optional<Result<void>> CondenseAutomatically(const Context& ctx, bool emergency);
  void NoteCondensation(const Result<void>& r);
  void ExtractFacts();
  // c before the floor of MinCompletionTokens, for a window.
  int64_t RawCompletion(int64_t window) const;
  int64_t MarginFor(int64_t window) const;
  // The builder's budget for a request, in our own count: the server's window
  // and reply are scaled down by ratio_ (the server's tokens per one of ours).
  Budget BudgetFor(const ContextRequest& req, int64_t window, int64_t reply);
  // Our count as the server would count it.
  int64_t Scaled(int64_t ours) const;
  // The reply limit a built input leaves in window, with the margin taken once.
  int64_t ReplyLimit(int64_t window, int64_t cap, int64_t input) const;
  // Remembers the smaller window and the larger token ratio an overflow
  // shows; false when it shows neither.
  bool Learn(const provider::ContextOverflowError& overflow);
  // The effective view fitted to window with a reply of at most replyCap;
  // the reply limit may come out below MinCompletionTokens, which callers refuse.
  Result<ContextResult> BuildFor(const Context& ctx, const ContextRequest& req, int64_t window,
                                 int64_t reply_cap = std::numeric_limits<int64_t>::max());
  Result<ContextResult> EmergencyRebuild(const Context& ctx, const ContextRequest& req,
                                         const provider::ContextOverflowError& overflow);
  std::vector<provider::Message> OverviewPair(const Context& ctx, std::span<const provider::Message* const> view,
                                              int64_t window);
  // The summarizer's input limit (instruction and text) for a reply of out tokens.
  int64_t SummaryInput(int64_t window, int64_t out) const;
  Context WithSummaryDeadline(const Context& ctx, std::optional<CancelFunc>& cancel) const;
  Result<ContextResult> Build(const Context& ctx, const ContextRequest& req);
  // A WindowTooSmallError when window cannot hold req's fixed part with a
  // short exchange; server_message is the refusal that showed it, if any.
  std::optional<Error> CheckFits(const ContextRequest& req, int64_t window, const std::string& server_message);
  Result<ContextResult> Recover(const Context& ctx, const ContextRequest& req,
                                const provider::ContextOverflowError& overflow);
  void ResetState();
  // Saving: failures go to on_save_error_ and the log, never to the caller.
  Result<void> EnsureCreated(const Context& ctx);
  void SaveAppended();
  void SaveRewrite();
  void SaveStateIfChanged();
  void SaveFailed(const Error& err);

  StoreConfig cfg_;
  tokenizer::Tokenizer tok_;
  TokenCache tokens_;
  log::Logger logger_;
  std::shared_ptr<summarize::Summarizer> sum_;
  facts::Timeline timeline_;
  Builder builder_;
  facts::RuleExtractor extractor_;

  std::vector<MessageEntry> entries_;
  std::vector<int64_t> entry_tokens_;  // per entry, -1 until measured
  std::vector<Condensation> condensations_;
  // The two messages each condensation shows in the effective view.
  std::vector<std::array<provider::Message, 2>> pairs_;
  int64_t next_condense_id_ = 0;
  size_t last_extracted_ = 0;
  int64_t next_exchange_id_ = 0;
  DebugFunc debug_fn_;
  std::atomic<int64_t> last_input_tokens_{0};

  int64_t server_window_ = 0;  // 0 until a server reports a smaller one
  double ratio_ = 1.0;        // server tokens per token of ours, at least 1
  std::string refusal_;       // the server's words when it last refused a request as too long

  // User messages appended so far: the turns the back-off counts.
  int64_t turn_ = 0;
  int64_t condense_tried_turn_ = -1;  // the turn of the last automatic attempt
  int condense_failures_ = 0;         // in a row
  int64_t condense_resume_turn_ = 0;  // the first turn after the skipped ones

  std::optional<SaveTarget> save_;
  std::string saved_state_;  // the state document last saved
  SaveErrorFunc on_save_error_;
};

// Summaries come from provider when one is given (with model); relevance
// ranking blends in embeddings when embedder is given.
std::unique_ptr<Store> NewStore(StoreConfig cfg, tokenizer::Tokenizer tok, log::Logger logger,
                                std::shared_ptr<provider::Provider> provider, std::string model,
                                std::shared_ptr<embedding::Provider> embedder, BuilderConfig bcfg);

}  // namespace navri::memory::history
