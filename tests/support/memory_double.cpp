#include "memory_double.h"

#include <algorithm>

namespace navri::testing {

void MemoryDouble::Append(provider::Message message) {
  all_.push_back(message);
  view_.push_back(std::move(message));
}

Result<memory::ContextResult> MemoryDouble::BuildContext(const Context& ctx, const memory::ContextRequest& req) {
  build_requests.push_back(req);
  if (build_error) return Fail(build_error);
  if (ctx.Done()) return Fail(ctx.Err());
  int64_t size = static_cast<int64_t>(req.System.size() + req.Tail.size());
  for (const auto& m : view_) size += static_cast<int64_t>(m.Content.size());
  input_tokens_.store(size);
  return memory::ContextResult{view_, max_tokens};
}

Result<memory::ContextResult> MemoryDouble::HandleOverflow(const Context&, const memory::ContextRequest& req,
                                                           const provider::ContextOverflowError& overflow) {
  overflow_requests.push_back(req);
  overflow_inputs.push_back(overflow.InputTokens);
  if (overflow_error) return Fail(overflow_error);
  std::vector<provider::Message> last;
  if (!view_.empty()) last.push_back(view_.back());
  return memory::ContextResult{std::move(last), max_tokens / 2};
}

void MemoryDouble::SetMessages(std::vector<provider::Message> messages) {
  all_ = messages;
  view_ = std::move(messages);
  input_tokens_.store(0);
}

Result<void> MemoryDouble::Summarize(const Context&) {
  ++summarize_calls;
  if (summarize_error) return Fail(summarize_error);
  if (view_.size() <= 2) return {};
  size_t folded = view_.size() - 2;
  provider::Message summary{provider::kRoleUser, "[summary of " + std::to_string(folded) + " messages]"};
  std::vector<provider::Message> view{summary};
  view.insert(view.end(), view_.end() - 2, view_.end());
  view_ = std::move(view);
  return {};
}

void MemoryDouble::EmitDebug(std::string_view line) const {
  if (debug_) debug_(line);
}

}  // namespace navri::testing
