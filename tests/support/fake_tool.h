#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tool/tool.h"

namespace navri::testing {

// What a FakeTool says about itself.
struct FakeToolTraits {
  bool read_only = true;
  bool confirm = false;
  std::string description;  // the name when empty
  // FormatCall: "<name> <this member of the arguments>"; the bare name when empty.
  std::string label_key;
  // NeedsConfirm and Preview of a call, when set (else confirm, and no preview).
  std::function<bool(std::string_view)> needs_confirm;
  std::function<std::string(std::string_view)> preview;
};

// A tool whose name, traits and behaviour a test sets; it records the
// arguments of every call.
class FakeTool : public tool::Tool {
 public:
  using RunFn = std::function<navri::Result<tool::Result>(const Context&, std::string_view arguments)>;
  using Traits = FakeToolTraits;

  // run answers each call; without it the answer is "done <calls so far>".
  explicit FakeTool(std::string name, Traits traits = {}, RunFn run = {})
      : name_(std::move(name)), traits_(std::move(traits)), run_(std::move(run)) {}

  std::string Description() const override { return traits_.description.empty() ? name_ : traits_.description; }
  navri::Result<tool::Result> Execute(const Context& ctx, std::string_view args) override {
    size_t calls = 0;
    {
      std::lock_guard lock(mu_);
      calls_.emplace_back(args);
      calls = calls_.size();
    }
    if (run_) return run_(ctx, args);
    return tool::Ok("done " + std::to_string(calls));
  }
  std::string FormatCall(std::string_view args) const override {
    if (traits_.label_key.empty()) return name_;
    return tool::FormatCallLabel(name_, args, traits_.label_key, 60);
  }
  bool IsReadOnly() const override { return traits_.read_only; }
  std::string Name() const override { return name_; }
  std::string Parameters() const override { return R"({"type":"object","properties":{}})"; }
  bool NeedsConfirm(std::string_view args) const override {
    return traits_.needs_confirm ? traits_.needs_confirm(args) : traits_.confirm;
  }
  std::string Preview(std::string_view args) const override { return traits_.preview ? traits_.preview(args) : ""; }

  std::vector<std::string> Calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  std::string name_;
  Traits traits_;
  RunFn run_;
  mutable std::mutex mu_;
  std::vector<std::string> calls_;
};

}  // namespace navri::testing
