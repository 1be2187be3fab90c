#include "memory/summarize/summarizer.h"

#include <algorithm>
#include <exception>

namespace navri::memory::summarize {

const std::string_view kCondenseInstruction =
    "You are summarizing a conversation between a user and an AI assistant so that the work can go on "
    "from the summary alone. Use exactly these eight sections, each as a level-two heading:\n"
    "\n"
    "## Goal\nWhat the user wants, in one or two sentences.\n"
    "## Key Findings\nFacts, data and values discovered. Be specific: paths, names, numbers, error messages.\n"
    "## Resources Examined\nFiles read, URLs fetched, commands run and tools used, each with a short result.\n"
    "## Decisions\nDecisions taken, approaches chosen or rejected, and why.\n"
    "## Work Done\nWhat has been completed, with the specific changes.\n"
    "## Pending\nWhat still remains to be done.\n"
    "## Current State\nWhere the work stopped: the last action and its result.\n"
    "## Next Steps\nThe immediate next action.\n"
    "\n"
    "Rules: write in the language of the conversation. Be concise, but keep every specific value "
    "(paths, names, identifiers, numbers, error text). If a section has nothing to report, write \"None\" "
    "instead of leaving it out. Use at most 400 words in total.";

const std::string_view kOverviewInstruction =
    "You summarize intermediate results gathered by an AI assistant. The context window is full and the "
    "tool results will be compressed, so write a structured overview of all data gathered so far: key "
    "findings, specific identifiers, names and values, and the status of each item. Be concise but keep "
    "the important details. Write in the language of the data. At most 300 words.";

const std::string_view kExchangeInstruction =
    "Summarize this exchange concisely. Include: what the user asked, tools used and what they found, key "
    "decisions, file names. Write in the same language as the conversation. Maximum 100 words.";

const std::string_view kHistoryInstruction =
    "Summarize this conversation concisely. Include: topics discussed, decisions made, files changed, current "
    "task status. Write in the same language as the conversation. Maximum 200 words.";

namespace {

// Framing tokens of a one-message request besides the two texts.
constexpr int64_t kRequestFraming = 16;
constexpr std::string_view kLeftOut = "\n[...]\n";

// n bytes moved back (or, with forward, on) to the start of a character.
size_t CharBoundary(std::string_view s, size_t n, bool forward) {
  auto continuation = [&](size_t i) { return i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80; };
  while (continuation(n)) forward ? ++n : --n;
  return n;
}

}  // namespace

std::string KeepEnds(const tokenizer::Tokenizer& tok, std::string_view text, int64_t max_tokens) {
  if (tok.CountTokens(text) <= max_tokens) return std::string(text);
  auto ids = tok.Encode(text);
  int64_t keep = std::max<int64_t>(max_tokens - tok.CountTokens(kLeftOut), 2);
  auto head_n = static_cast<size_t>(keep / 3);
  auto tail_n = static_cast<size_t>(keep) - head_n;
  size_t head_bytes = tok.Decode(std::span(ids).first(head_n)).size();
  size_t tail_bytes = tok.Decode(std::span(ids).last(tail_n)).size();
  head_bytes = CharBoundary(text, head_bytes, false);
  size_t tail_start = CharBoundary(text, text.size() - tail_bytes, true);
  return std::string(text.substr(0, head_bytes)) + std::string(kLeftOut) + std::string(text.substr(tail_start));
}

LLMSummarizer::LLMSummarizer(std::shared_ptr<provider::Provider> provider, std::string model,
                             std::optional<tokenizer::Tokenizer> tok)
    : provider_(std::move(provider)), model_(std::move(model)), tok_(tok) {}

Result<std::string> LLMSummarizer::Ask(const Context& ctx, std::string_view instruction, std::string_view text,
                                       int64_t max_in, int64_t max_tokens) {
  if (text.empty()) return std::string();
  if (!provider_) return Fail("no model provider");
  provider::ChatParams p;
  p.Model = model_;
  p.System = std::string(instruction);
  std::string input(text);
  if (tok_ && max_in > 0) {
    int64_t room = max_in - tok_->CountTokens(instruction) - kRequestFraming;
    input = KeepEnds(*tok_, text, std::max<int64_t>(room, 1));
  }
  p.Messages.push_back(provider::Message{.Role = provider::kRoleUser, .Content = std::move(input)});
  p.MaxTokens = max_tokens;
  p.Temperature = 0.0;
  p.EnableThinking = false;
  // A provider is not supposed to throw; if one does, the caller still gets an error value.
  try {
    auto resp = provider_->Chat(ctx, p);
    if (!resp) return Fail(resp.error());
    return std::move(resp->Content);
  } catch (const std::exception& e) {
    return Fail(Errorf("summarize: {}", e.what()));
  } catch (...) {
    return Fail("summarize: unknown failure");
  }
}

Result<std::string> LLMSummarizer::CondenseHistory(const Context& ctx, std::string_view text, int64_t max_in,
                                                   int64_t max_out) {
  return Ask(ctx, kCondenseInstruction, text, max_in, max_out > 0 ? max_out : 768);
}

Result<std::string> LLMSummarizer::EmergencyOverview(const Context& ctx, std::string_view text, int64_t max_in,
                                                     int64_t max_out) {
  return Ask(ctx, kOverviewInstruction, text, max_in, max_out > 0 ? max_out : 768);
}

Result<std::string> LLMSummarizer::SummarizeExchange(const Context& ctx, std::string_view text) {
  return Ask(ctx, kExchangeInstruction, text, 0, 256);
}

Result<std::string> LLMSummarizer::SummarizeHistory(const Context& ctx, std::string_view text, int64_t max_in,
                                                    int64_t max_out) {
  return Ask(ctx, kHistoryInstruction, text, max_in, max_out > 0 ? max_out : 512);
}

}  // namespace navri::memory::summarize
