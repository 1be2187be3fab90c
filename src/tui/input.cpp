#include "tui/input.h"

#include <algorithm>

#include "base/text.h"
#include "term/width.h"
#include "tui/styles.h"

namespace navri::tui {

int WrapLineCount(std::string_view line, int width) { return term::WrapLineCount(line, width); }

inputModel::inputModel() {
  input_.SetPromptFunc(4, [](int row) { return row == 0 ? std::string("  > ") : std::string("    "); });
  input_.EndOfBufferCharacter = U' ';
  input_.CharLimit = 0;
  input_.MaxHeight = 10;
  input_.SetHeight(1);
  input_.KeyMap.InsertNewline = {"alt+enter"};
  input_.FocusedStyle = term::TextAreaStyle{};
  input_.FocusedStyle.Prompt = styles::greenBold;
  input_.FocusedStyle.Placeholder = styles::dim;
  input_.BlurredStyle = term::TextAreaStyle{};
  input_.BlurredStyle.Prompt = styles::dim;
  input_.BlurredStyle.Text = styles::dim;
  input_.BlurredStyle.Placeholder = styles::dim;
  (void)input_.Focus();
}

std::string inputModel::Value() const { return std::string(text::TrimSpace(input_.Value())); }

void inputModel::SetValue(std::string_view text) {
  input_.SetValue(text);
  AutoGrow();
}

void inputModel::Reset() {
  input_.Reset();
  input_.SetHeight(1);
  hist_idx_ = -1;
  draft_.clear();
}

void inputModel::AddHistory(std::string_view text) {
  std::string t(text::TrimSpace(text));
  if (t.empty() || (!history_.empty() && history_.back() == t)) return;
  history_.push_back(std::move(t));
}

void inputModel::SetWidth(int columns) {
  input_.SetWidth(columns);
  AutoGrow();
}

term::Cmd inputModel::Focus() { return input_.Focus(); }

void inputModel::Blur() { input_.Blur(); }

inputModel::UpdateResult inputModel::Update(const term::Msg& msg) {
  if (const auto* k = msg.As<term::KeyMsg>()) {
    if (k->Type == term::KeyType::Down && IsSingleLine()) {
      HistoryDown();
      return {};
    }
    if (k->Type == term::KeyType::Up && IsSingleLine()) {
      HistoryUp();
      return {};
    }
    if (k->Type == term::KeyType::Enter && !k->Alt) return {true, nullptr};
  }
  std::string before = input_.Value();
  term::Cmd cmd = input_.Update(msg);
  AutoGrow();
  if (hist_idx_ != -1 && input_.Value() != before) {
    hist_idx_ = -1;
    draft_.clear();
  }
  return {false, cmd};
}

bool inputModel::IsSingleLine() const {
  std::string v = input_.Value();
  if (v.find('\n') != std::string::npos) return false;
  int w = input_.Width();
  return w <= 0 || WrapLineCount(v, w) < 2;
}

void inputModel::AutoGrow() {
  int w = input_.Width();
  if (w <= 0) w = 80;
  int rows = 0;
  std::string v = input_.Value();
  for (std::string_view line : text::Split(v, "\n")) {
    rows += WrapLineCount(line, w);
    if (rows >= 10) break;
  }
  input_.SetHeight(std::clamp(rows, 1, 10));
}

void inputModel::HistoryUp() {
  if (history_.empty()) return;
  if (hist_idx_ == -1) {
    draft_ = input_.Value();
    hist_idx_ = static_cast<int>(history_.size()) - 1;
  } else if (hist_idx_ > 0) {
    --hist_idx_;
  }
  input_.SetValue(history_[static_cast<size_t>(hist_idx_)]);
  AutoGrow();
}

void inputModel::HistoryDown() {
  if (hist_idx_ == -1) return;
  if (hist_idx_ < static_cast<int>(history_.size()) - 1) {
    ++hist_idx_;
    input_.SetValue(history_[static_cast<size_t>(hist_idx_)]);
  } else {
    hist_idx_ = -1;
    input_.SetValue(draft_);
    draft_.clear();
  }
  AutoGrow();
}

}  // namespace navri::tui
