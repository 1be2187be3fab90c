#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "bootstrap/active_model.h"
#include "mcp/manager.h"
#include "memory/memory.h"
#include "provider/provider.h"
#include "term/cmd.h"
#include "term/spinner.h"
#include "term/style.h"
#include "tui/command/command.h"

namespace navri::tui {

// "999", "1.0k", "10k", "1.3M".
std::string FormatTokens(int64_t n);

// The line under the editor: model, context use, tokens spent, MCP servers.
class statusBar {
 public:
  statusBar(std::shared_ptr<const bootstrap::ActiveModel> model, mcp::Manager* mcp_mgr, int64_t context_size,
            memory::Memory* mem, const provider::Usage* total_usage)
      : model_(std::move(model)), mcp_mgr_(mcp_mgr), context_size_(context_size), mem_(mem), total_usage_(total_usage) {}

  std::string View() const;
  std::string model() const { return model_ ? model_->Name() : ""; }
  int ContextPct() const;
  static term::Style CtxStyle(int percent);

 private:
  std::shared_ptr<const bootstrap::ActiveModel> model_;  // read as drawn: a switch shows at once
  mcp::Manager* mcp_mgr_;
  int64_t context_size_;
  memory::Memory* mem_;
  const provider::Usage* total_usage_;
};

// The progress line: a Braille spinner, what is going on, and for how long.
class spinnerModel {
 public:
  spinnerModel();

  // Starts afresh: the time counts from now.
  term::Cmd Start(std::string message);
  // Changes what is going on; the time goes on counting.
  void SetMessage(std::string message);
  void Stop() { active_ = false; }
  bool IsActive() const { return active_; }
  term::Cmd Update(const term::Msg& msg);
  std::string View() const { return ViewAt(Clock::now()); }
  std::string ViewAt(Clock::time_point now) const;
  const std::string& message() const { return message_; }
  // For tests: when the spinner started.
  void SetStart(Clock::time_point t) { start_ = t; }

 private:
  term::Spinner spinner_;
  std::string message_;
  Clock::time_point start_{};
  bool active_ = false;
};

// Matching slash commands above the editor (command mode), or a pick list of
// argument hints or model names (hint mode).
class palette {
 public:
  explicit palette(const command::Registry* registry) : registry_(registry) {}

  void Show(std::string_view prefix);
  void ShowHints(std::vector<std::string> list);
  void Hide();
  bool IsVisible() const { return visible_; }
  bool IsArgMode() const { return arg_mode_; }
  void MoveUp();
  void MoveDown();
  command::CommandPtr Selected() const;
  std::string SelectedHint() const;
  std::string View() const;

  int cursor() const { return cursor_; }
  const std::vector<command::CommandPtr>& items() const { return items_; }
  const std::vector<std::string>& hints() const { return hints_; }

 private:
  const command::Registry* registry_;
  std::vector<command::CommandPtr> items_;
  std::vector<std::string> hints_;
  int cursor_ = 0;
  bool visible_ = false;
  bool arg_mode_ = false;
};

}  // namespace navri::tui
