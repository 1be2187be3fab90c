// The memory saving itself as it changes, and rebuilt from what it saved.

#include <algorithm>

#include "memory/history/store.h"

namespace navri::memory::history {

using provider::Message;

namespace {

// Fields of the memory's own, beside summaries, facts and the token figure.
constexpr const char* kNextCondenseID = "next_condense_id";
// Keys of the Extra document written by State and read back by Restore; a renamed key makes saved
// states fall back to their defaults.
constexpr const char* kLastExtracted = "last_extracted";
constexpr const char* kNextExchangeID = "next_exchange_id";
constexpr const char* kServerWindow = "server_window";
constexpr const char* kRatio = "ratio";

// A missing key or a value of the wrong type (get throws) yields the fallback, so a partial or
// damaged Extra document still restores.
template <class T>
T ExtraOr(const Json& extra, const char* key, T fallback) {
  auto it = extra.find(key);
  if (it == extra.end()) return fallback;
  try {
    return it->get<T>();
  } catch (const std::exception&) {
    return fallback;
  }
}

}  // namespace

// A snapshot of condensations, timeline, token figure and counters; the save paths compare its
// encoding with saved_state_ to decide whether to write.
store::MemoryState Store::State() const {
  store::MemoryState s;
  for (const auto& c : condensations_) {
    s.Summaries.push_back(store::Summary{.ID = c.ID,
                                         .Start = c.StartIndex,
                                         .End = c.EndIndex,
                                         .Text = c.Summary,
                                         .SummaryTokens = c.SummaryTokens,
                                         .OriginalTokens = c.OriginalTokens,
                                         .CreatedAt = c.CreatedAt});
  }
  for (const auto& f : timeline_.Facts()) {
    s.Timeline.push_back(
        store::Fact{.Type = f.Type, .Content = f.Content, .At = f.Timestamp, .ExchangeID = f.ExchangeID});
  }
  s.InputTokens = last_input_tokens_.load(std::memory_order_relaxed);
  s.Extra = Json{{kNextCondenseID, next_condense_id_},
                 {kLastExtracted, last_extracted_},
                 {kNextExchangeID, next_exchange_id_},
                 {kServerWindow, server_window_},
                 {kRatio, ratio_}};
  return s;
}

void Store::Restore(const store::Conversation& c) {
  // Cleared first, so nothing from the current conversation survives into the restored one.
  ResetState();
  entries_.reserve(c.Messages.size());
  for (const auto& m : c.Messages) {
    entries_.push_back(MessageEntry{.Message = m.Message,
                                    .Index = static_cast<int64_t>(entries_.size()),
                                    .Timestamp = m.At,
                                    .CondensedBy = 0});
    // -1 marks a token count not taken yet; EntryTokens fills it in lazily.
    entry_tokens_.push_back(-1);
  }
  const auto n = static_cast<int64_t>(entries_.size());
  for (const auto& sum : c.State.Summaries) {
    // A summary that no longer fits the messages would hide the wrong ones.
    if (sum.Start < 0 || sum.Start >= sum.End || sum.End > n || sum.ID <= 0) continue;
    for (int64_t i = sum.Start; i < sum.End; ++i) entries_[static_cast<size_t>(i)].CondensedBy = sum.ID;
    // Pushed in step with condensations_, so the pair at index k belongs to the condensation at
    // index k, as WalkEffective requires.
    pairs_.push_back({Message{.Role = provider::kRoleUser, .Content = std::string(kCondensedPrefix) + sum.Text},
                      Message{.Role = provider::kRoleAssistant, .Content = std::string(kCondensedReply)}});
    condensations_.push_back(Condensation{.ID = sum.ID,
                                          .StartIndex = sum.Start,
                                          .EndIndex = sum.End,
                                          .Summary = sum.Text,
                                          .SummaryTokens = sum.SummaryTokens,
                                          .OriginalTokens = sum.OriginalTokens,
                                          .CreatedAt = sum.CreatedAt});
    // Keeps the next ID above every restored one, so new condensations do not reuse an ID;
    // WalkEffective sizes its table from this value.
    next_condense_id_ = std::max(next_condense_id_, sum.ID);
  }
  std::vector<facts::Fact> fs;
  for (const auto& f : c.State.Timeline) {
    fs.push_back(facts::Fact{.Type = f.Type, .Content = f.Content, .Timestamp = f.At, .ExchangeID = f.ExchangeID});
  }
  timeline_.Add(fs);
  const Json& extra = c.State.Extra;
  // The max keeps the value from the summaries when Extra lacks the key or holds less.
  next_condense_id_ = std::max(next_condense_id_, ExtraOr<int64_t>(extra, kNextCondenseID, 0));
  // Clamped to the message count, so ExtractFacts never starts past the end.
  last_extracted_ = std::min(ExtraOr<size_t>(extra, kLastExtracted, 0), entries_.size());
  next_exchange_id_ = ExtraOr<int64_t>(extra, kNextExchangeID, 0);
  server_window_ = ExtraOr<int64_t>(extra, kServerWindow, 0);
  // A ratio below 1 is raised to 1, so scaling never shrinks counts.
  ratio_ = std::max(1.0, ExtraOr<double>(extra, kRatio, 1.0));
  // Turns are counted as user messages, as Append counts them.
  turn_ = std::count_if(entries_.begin(), entries_.end(),
                        [](const MessageEntry& e) { return e.Message.Role == provider::kRoleUser; });
  last_input_tokens_.store(c.State.InputTokens, std::memory_order_relaxed);
  // Matches the restored state, so the next save writes state only if something changed.
  saved_state_ = store::EncodeState(State());
}

void Store::SaveTo(SaveTarget target) {
  save_ = std::move(target);
  // For a conversation with no row yet, saved_state_ is emptied, so its first save always carries
  // the state.
  saved_state_ = save_->Exists ? store::EncodeState(State()) : std::string();
}

void Store::SaveFailed(const Error& err) {
  logger_.Warn("conversation not saved", {{"session_id", save_ ? save_->ID : std::string()}, {"error", err}});
  if (on_save_error_) on_save_error_(err);
}

// The conversation gets its row with the first thing saved, so a chat opened
// and closed without a word leaves nothing behind.
Result<void> Store::EnsureCreated(const Context& ctx) {
  if (save_->Exists) return {};
  auto info = save_->DB->Create(ctx, store::NewSession{.ID = save_->ID, .Model = save_->Model,
                                                       .Project = save_->Project, .Folder = save_->Folder,
                                                       .Origin = save_->Origin});
  if (!info) return Fail(info.error());
  save_->Exists = true;
  return {};
}

// Saves run to the end whatever happens to the run that caused them: a
// cancelled answer keeps what was already said.
void Store::SaveAppended() {
  const Context ctx = Context::Background();
  // Creation failures go through SaveFailed like write failures, so the callback hears of both.
  if (auto r = EnsureCreated(ctx); !r) return SaveFailed(r.error().Wrap("save conversation"));
  store::MemoryState state = State();
  std::string doc = store::EncodeState(state);
  const bool changed = doc != saved_state_;
  // Only the newest entry is appended; the state goes along only when its encoding differs from
  // the last one saved.
  auto r = save_->DB->Append(ctx, save_->ID, std::span(&entries_.back().Message, 1), changed ? &state : nullptr);
  if (!r) return SaveFailed(r.error().Wrap("save message"));
  if (changed) saved_state_ = std::move(doc);
}

void Store::SaveRewrite() {
  const Context ctx = Context::Background();
  // A conversation never created and still empty needs no row.
  if (!save_->Exists && entries_.empty()) return;
  if (auto r = EnsureCreated(ctx); !r) return SaveFailed(r.error().Wrap("save conversation"));
  store::MemoryState state = State();
  // The full original messages are written, not the effective view, so condensed ranges stay
  // recoverable.
  auto r = save_->DB->Replace(ctx, save_->ID, OriginalMessages(), state);
  if (!r) return SaveFailed(r.error().Wrap("save conversation"));
  saved_state_ = store::EncodeState(state);
}

void Store::SaveStateIfChanged() {
  // With no target, or no row yet, state waits for the first saved message.
  if (!save_ || !save_->Exists) return;
  store::MemoryState state = State();
  std::string doc = store::EncodeState(state);
  if (doc == saved_state_) return;
  auto r = save_->DB->SaveState(Context::Background(), save_->ID, state);
  if (!r) return SaveFailed(r.error().Wrap("save memory state"));
  saved_state_ = std::move(doc);
}

}  // namespace navri::memory::history
