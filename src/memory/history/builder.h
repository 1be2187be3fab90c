#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/context.h"
#include "base/error.h"
#include "memory/facts/texts.h"
#include "memory/facts/timeline.h"
#include "memory/history/token_cache.h"
#include "memory/memory.h"
#include "memory/search/retriever.h"
#include "memory/summarize/exchange.h"
#include "memory/summarize/summarizer.h"

namespace navri::memory::history {

struct BuilderConfig {
  int64_t RecencyK = 0;             // newest exchanges treated as recent
  int64_t RelevanceTopN = 0;        // ranked older exchanges asked for
  double RelevanceMin = 0;          // lowest score worth inserting
  int64_t CompressThreshold = 0;    // tool results above this (tokens) become a note
  int64_t EmergencyCompressTo = 0;  // tool-result cap when the newest exchange must shrink
};

// Token room for the messages of one request.
struct Budget {
  int64_t Total = 0;
  int64_t System = 0;  // the system text and whatever else the caller sends besides the messages
  int64_t Tools = 0;
  int64_t MaxCompletion = 0;
  int64_t SafetyMargin = 0;
  // The smallest reply worth a request (0: MaxCompletion). The newest user
  // message is kept whole as long as it leaves a reply of this size.
  int64_t MinCompletion = 0;
};

// Fills the budget from the conversation in a fixed order of priority: the
// newest user message (never cut), the summaries of condensed ranges, the rest
// of the newest exchange, the fact timeline, older exchanges relevant to the
// newest request, then the other recent exchanges.
class Builder {
 public:
  // Summarizer, retriever and timeline may be absent; tokens outlives the builder.
  Builder(std::shared_ptr<summarize::Summarizer> summarizer, std::shared_ptr<search::Retriever> retriever,
          TokenCache* tokens, facts::Timeline* timeline, BuilderConfig cfg);

  // The first pinned exchanges of messages are condensation summaries: they
  // are sent whenever they fit, ahead of everything but the newest exchange.
  // Fails with a ContextOverflowError when even the newest user message
  // alone does not fit.
  Result<std::vector<provider::Message>> Build(const Context& ctx, std::span<const provider::Message* const> messages,
                                               const Budget& budget, size_t pinned = 0);
  Result<std::vector<provider::Message>> Build(const Context& ctx, std::span<const provider::Message> messages,
                                               const Budget& budget, size_t pinned = 0);

  // A model-written overview of all tool data in the messages; "" when there
  // is none or it cannot be had.
  std::string EmergencyOverview(const Context& ctx, std::span<const provider::Message* const> messages,
                                int64_t max_in, int64_t max_out);

  void SetDebug(DebugFunc fn) { debug_ = std::move(fn); }
  // The language of the markers and replies it inserts (Russian until set).
  void SetTexts(const facts::Texts& texts) { texts_ = &texts; }
  const facts::Texts& texts() const { return *texts_; }
  const BuilderConfig& config() const { return cfg_; }

 private:
  using Messages = std::vector<provider::Message>;
  struct Assembly;
  // The steps of Build, in order of priority.
  std::vector<Messages> ReservePins(Assembly& a);
  Result<void> PlaceNewest(Assembly& a, const Budget& budget);
  void PlaceTimeline(Assembly& a);
  void PlaceRelevant(const Context& ctx, Assembly& a, const std::string& query);
  void PlaceRecent(Assembly& a);
  template <class... Args>
  void Debug(fmt::format_string<Args...> f, Args&&... args) const;

  Messages Rebuild(std::span<const provider::Message* const> msgs, const summarize::ExchangeRef& ex) const;
  // Replaces long tool results (other than protected calls) by a one-line note; returns how many.
  int ToolNotes(Messages& msgs, int64_t threshold, const std::vector<std::string>& protect);
  // Cuts the tool results of msgs (other than protected calls) to one common
  // size, no lower than emergencyCompressTo, so that the messages fit room;
  // small results stay whole. False when they still do not fit.
  bool FitResults(Messages& msgs, int64_t room, const std::vector<std::string>& protect);
  // The newest exchange within room, in up to four levels; the user message
  // alone may use up to userRoom. Fails when even that does not fit.
  Result<Messages> Squeeze(std::span<const provider::Message* const> msgs, const summarize::ExchangeRef& ex,
                           int64_t room, int64_t user_room, const Budget& budget);
  // The older exchanges worth bringing back for query, in rank order.
  std::vector<std::string> RelevancePicks(const Context& ctx, std::span<const provider::Message* const> msgs,
                                          std::span<const summarize::ExchangeRef> older, const std::string& query);

  std::shared_ptr<summarize::Summarizer> summarizer_;
  std::shared_ptr<search::Retriever> retriever_;
  TokenCache* tokens_;
  facts::Timeline* timeline_;
  BuilderConfig cfg_;
  DebugFunc debug_;
  const facts::Texts* texts_ = &facts::kRussianTexts;
};

// A tool message with the tool's text cut to about maxTokens tokens; a
// result record stays a valid record.
std::string CutToolResult(const tokenizer::Tokenizer& tok, std::string_view message, int64_t max_tokens);

}  // namespace navri::memory::history
