#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "memory/memory.h"
#include "provider/provider.h"

namespace navri::testing {

// A simple conversation memory for tests of its callers. BuildContext hands
// back every stored message (effective view) with a fixed reply limit;
// HandleOverflow keeps only the last message and halves the limit; Summarize
// folds all but the last two messages of the view into one summary message.
// Every request is recorded. InputTokens counts the bytes of what was built.
class MemoryDouble : public memory::Memory {
 public:
  void Append(provider::Message message) override;
  Result<memory::ContextResult> BuildContext(const Context& ctx, const memory::ContextRequest& req) override;
  Result<memory::ContextResult> HandleOverflow(const Context& ctx, const memory::ContextRequest& req,
                                               const provider::ContextOverflowError& overflow) override;
  int64_t InputTokens() const override { return input_tokens_.load(); }
  std::vector<provider::Message> Messages() const override { return view_; }
  std::vector<provider::Message> OriginalMessages() const override { return all_; }
  void SetDebug(memory::DebugFunc fn) override { debug_ = std::move(fn); }
  void SetMessages(std::vector<provider::Message> messages) override;
  Result<void> Summarize(const Context& ctx) override;

  // Sends a line through the debug callback, when one is set.
  void EmitDebug(std::string_view line) const;
  bool HasDebug() const { return static_cast<bool>(debug_); }

  // Settings and failures to inject.
  int64_t max_tokens = 2048;
  Error build_error;      // BuildContext fails with it when set
  Error overflow_error;   // HandleOverflow fails with it when set
  Error summarize_error;  // Summarize fails with it when set

  // What callers asked.
  std::vector<memory::ContextRequest> build_requests;
  std::vector<memory::ContextRequest> overflow_requests;
  std::vector<int64_t> overflow_inputs;  // InputTokens of each overflow error
  int summarize_calls = 0;

 private:
  std::vector<provider::Message> all_;
  std::vector<provider::Message> view_;
  memory::DebugFunc debug_;
  std::atomic<int64_t> input_tokens_{0};
};

}  // namespace navri::testing
