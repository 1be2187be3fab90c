#include "tui/widgets.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/text.h"
#include "locale/locale.h"
#include "model/model.h"
#include "term/controls.h"
#include "tui/styles.h"

namespace navri::tui {

namespace {

// Pads to a width in characters, as "%-18s" does.
std::string PadRight(std::string s, size_t width) {
  size_t n = text::RuneCount(s);
  if (n < width) s.append(width - n, ' ');
  return s;
}

}  // namespace

std::string FormatTokens(int64_t n) {
  if (n >= 1'000'000) return fmt::format("{:.1f}M", static_cast<double>(n) / 1e6);
  if (n >= 10'000) return fmt::format("{}k", n / 1000);
  if (n >= 1000) return fmt::format("{:.1f}k", static_cast<double>(n) / 1000.0);
  return std::to_string(n);
}

int statusBar::ContextPct() const {
  if (context_size_ <= 0 || mem_ == nullptr) return 0;
  int64_t pct = mem_->InputTokens() * 100 / context_size_;
  return static_cast<int>(std::clamp<int64_t>(pct, 0, 100));
}

term::Style statusBar::CtxStyle(int percent) {
  if (percent > 79) return term::Style().Fg(131);
  if (percent < 50) return styles::dim;
  return term::Style().Fg(179);
}

std::string statusBar::View() const {
  const locale::Messages& l = locale::Current();
  std::vector<std::string> parts;
  // Names come from the server and the configuration: shown, never obeyed.
  std::string name = term::StripControls(model::DisplayName(model()));
  parts.push_back(styles::label.Render(l.StatusModel) + " " + styles::dim.Render(name));
  int pct = ContextPct();
  parts.push_back(styles::label.Render("ctx:") + " " + CtxStyle(pct).Render(fmt::format("{}%", pct)));
  if (total_usage_ != nullptr && total_usage_->TotalTokens > 0) {
    parts.push_back(styles::label.Render(l.StatusTokens) + " " +
                    styles::dim.Render(FormatTokens(total_usage_->TotalTokens)));
  }
  if (mcp_mgr_ != nullptr) {
    if (std::vector<std::string> names = mcp_mgr_->ConnectedNames(); !names.empty()) {
      std::string shown = term::StripControls(text::Join(names, ", "));
      parts.push_back(styles::label.Render("mcp:") + " " + styles::dim.Render(shown));
    }
  }
  parts.push_back(styles::dim.Render("/help"));
  return "  " + text::Join(parts, styles::dim.Render("  ·  "));
}

spinnerModel::spinnerModel()
    : spinner_({"⣾ ", "⣽ ", "⣻ ", "⢿ ", "⡿ ", "⣟ ", "⣯ ", "⣷ "}, std::chrono::milliseconds(100)) {}

term::Cmd spinnerModel::Start(std::string message) {
  SetMessage(std::move(message));
  start_ = Clock::now();
  active_ = true;
  return spinner_.Tick();
}

void spinnerModel::SetMessage(std::string message) {
  // A tool's label carries the model's arguments.
  message_ = message.empty() ? std::string(locale::Current().Thinking) : term::StripControls(message);
}

term::Cmd spinnerModel::Update(const term::Msg& msg) {
  if (!active_) return nullptr;
  return spinner_.Update(msg);
}

std::string spinnerModel::ViewAt(Clock::time_point now) const {
  if (!active_) return "";
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(now - start_);
  if (secs.count() < 0) secs = std::chrono::seconds(0);
  return "  " + styles::dim.Render(spinner_.View()) + " " + styles::bright.Render(message_) + " " +
         styles::dim.Render(text::FormatDuration(secs));
}

void palette::Show(std::string_view prefix) {
  items_ = registry_ != nullptr ? registry_->Match(prefix) : std::vector<command::CommandPtr>{};
  hints_.clear();
  cursor_ = 0;
  arg_mode_ = false;
  visible_ = !items_.empty();
}

void palette::ShowHints(std::vector<std::string> list) {
  hints_ = std::move(list);
  items_.clear();
  cursor_ = 0;
  arg_mode_ = true;
  visible_ = !hints_.empty();
}

void palette::Hide() {
  visible_ = false;
  cursor_ = 0;
  items_.clear();
  hints_.clear();
  arg_mode_ = false;
}

void palette::MoveUp() { cursor_ = std::max(0, cursor_ - 1); }

void palette::MoveDown() {
  int rows = static_cast<int>(arg_mode_ ? hints_.size() : items_.size());
  cursor_ = std::max(0, std::min(cursor_ + 1, rows - 1));
}

command::CommandPtr palette::Selected() const {
  if (arg_mode_ || cursor_ < 0 || cursor_ >= static_cast<int>(items_.size())) return nullptr;
  return items_[static_cast<size_t>(cursor_)];
}

std::string palette::SelectedHint() const {
  if (!arg_mode_ || cursor_ < 0 || cursor_ >= static_cast<int>(hints_.size())) return "";
  return hints_[static_cast<size_t>(cursor_)];
}

std::string palette::View() const {
  if (!visible_) return "";
  std::string out;
  if (arg_mode_) {
    for (size_t i = 0; i < hints_.size(); ++i) {
      std::string shown = term::StripControls(model::DisplayName(hints_[i]));
      if (static_cast<int>(i) == cursor_) {
        out += styles::brightBold.Render("  > " + shown);
      } else {
        out += "    " + styles::accent.Render(shown);
      }
      out += "\n";
    }
    return out;
  }
  for (size_t i = 0; i < items_.size(); ++i) {
    std::string name = PadRight("/" + items_[i]->Name(), 18);
    if (static_cast<int>(i) == cursor_) {
      out += styles::brightBold.Render("  > " + name + " " + items_[i]->Description());
    } else {
      out += "    " + styles::accent.Render(name) + " " + styles::dim.Render(items_[i]->Description());
    }
    out += "\n";
  }
  return out;
}

}  // namespace navri::tui
