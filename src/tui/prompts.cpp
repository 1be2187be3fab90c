#include "tui/prompts.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/json.h"
#include "base/text.h"
#include "locale/locale.h"
#include "term/controls.h"
#include "tool/names.h"
#include "term/width.h"
#include "tui/styles.h"
#include "tui/texts.h"

namespace navri::tui {

namespace {

std::string Buttons(const std::vector<std::string_view>& labels, int selected) {
  std::vector<std::string> out;
  for (size_t i = 0; i < labels.size(); ++i) {
    if (static_cast<int>(i) == selected) {
      out.push_back(styles::highlight.Render(" " + std::string(labels[i]) + " "));
    } else {
      out.push_back(styles::dim.Render(labels[i]));
    }
  }
  return "  " + text::Join(out, "  ");
}

bool Blank(std::string_view s) { return text::TrimSpace(s).empty(); }

}  // namespace

std::pair<std::string, bool> ExtractJSONString(std::optional<std::string_view> raw) {
  if (!raw) return {"", false};
  auto j = ParseJSON(*raw);
  if (!j || !j->is_string()) return {"", false};
  std::string s = j->get<std::string>();
  bool found = !s.empty();
  return {std::move(s), found};
}

void confirmView::set(ConfirmRequest req, BoolQueue resp) {
  req_ = std::move(req);
  resp_ = std::move(resp);
  selected_ = 0;
}

namespace {

std::string_view TrimNewlines(std::string_view s) {
  while (!s.empty() && s.back() == '\n') s.remove_suffix(1);
  return s;
}

// A diff line in the colour of what it does; other previews plain.
const term::Style& PreviewStyle(std::string_view line) {
  if (line.starts_with("+++") || line.starts_with("---")) return styles::brightBold;
  if (line.starts_with("@@")) return styles::accent;
  if (line.starts_with("+")) return styles::green;
  if (line.starts_with("-")) return styles::errorText;
  return styles::bright;
}

}  // namespace

// The preview wrapped to the terminal, each piece in its line's colour. A
// command is never cut: what is approved unseen is not approved.
std::string confirmView::PreviewRows(int width) const {
  const bool whole = tool::TraitsOf(req_.name).runs_commands;
  const int w = std::max(20, (width > 0 ? width : 80) - 6);
  std::vector<std::string> rows;
  size_t lines = 0;
  size_t shown_lines = 0;
  for (std::string_view line : text::Split(TrimNewlines(req_.preview), "\n")) {
    ++lines;
    if (!whole && rows.size() >= kMaxPreviewRows) continue;
    ++shown_lines;
    const term::Style& style = PreviewStyle(line);
    for (std::string& piece : term::WrapLines(term::StripControls(line), w)) {
      rows.push_back("    " + style.Render(piece));
    }
  }
  std::string out;
  for (const std::string& r : rows) out += r + "\n";
  if (lines > shown_lines) {
    out += "    " + styles::dim.Render(fmt::format("… {} more lines", lines - shown_lines)) + "\n";
  }
  return out;
}

std::string confirmView::View(int width) const {
  if (!active()) return "";
  const locale::Messages& l = locale::Current();
  const bool command = tool::TraitsOf(req_.name).runs_commands;
  const term::Style& name_style = command ? styles::errorBold : styles::warnBold;
  // Names and arguments are the model's words: no control sequences reach the terminal.
  std::string label = term::StripControls(req_.label.empty() ? req_.name : req_.label);
  std::string rest = label.starts_with(req_.name) ? label.substr(req_.name.size()) : " " + label;
  // A command's label is cut; the whole command follows as the preview.
  if (command && !req_.preview.empty()) rest.clear();
  const int w = std::max(20, (width > 0 ? width : 80) - 4);
  std::string out = "  " + name_style.Render(term::StripControls(req_.name)) + styles::dim.Render(rest) + "\n";
  if (term::StringWidth(term::StripControls(req_.name) + rest) > w) {
    out.clear();
    for (const std::string& row : term::WrapLines(term::StripControls(req_.name) + rest, w)) {
      out += "  " + name_style.Render(row) + "\n";
    }
  }
  if (!req_.reason.empty()) {
    std::string why = locale::Format(texts::Current().ConfirmWhy, {term::StripControls(req_.reason)});
    for (const std::string& row : term::WrapLines(why, w)) out += "  " + styles::warnText.Render(row) + "\n";
  }
  if (!req_.preview.empty()) out += PreviewRows(width);
  return out + Buttons({l.ConfirmYes, l.ConfirmNo, l.ConfirmAllowAll}, selected_);
}

void confirmView::respond(bool answer) {
  if (resp_) resp_->TrySend(answer);
  clear();
}

void confirmView::clear() {
  req_ = {};
  resp_.reset();
  selected_ = 0;
}

void iterLimitView::set(int iterations, BoolQueue resp) {
  iterations_ = iterations;
  resp_ = std::move(resp);
  selected_ = 0;
}

std::string iterLimitView::View() const {
  if (!active()) return "";
  const locale::Messages& l = locale::Current();
  return "  " + styles::warnText.Render(locale::Format(l.IterLimit, {iterations_})) + "\n" +
         Buttons({l.IterYes, l.IterNo}, selected_);
}

void iterLimitView::respond(bool answer) {
  if (resp_) resp_->TrySend(answer);
  clear();
}

void iterLimitView::clear() {
  iterations_ = 0;
  resp_.reset();
  selected_ = 0;
}

void questionView::set(std::vector<tool::ask::Question> questions, ResponseQueue resp) {
  questions_ = std::move(questions);
  resp_ = std::move(resp);
  answers_.clear();
  current_ = 0;
  NextQuestion();
}

const tool::ask::Question* questionView::CurrentQuestion() const {
  if (current_ < 0 || current_ >= static_cast<int>(questions_.size())) return nullptr;
  return &questions_[static_cast<size_t>(current_)];
}

void questionView::MoveUp() { cursor_ = std::max(0, cursor_ - 1); }

void questionView::MoveDown() {
  const auto* q = CurrentQuestion();
  int last = q == nullptr ? 0 : static_cast<int>(q->Options.size());
  cursor_ = std::min(cursor_ + 1, last);
}

void questionView::Toggle() {
  const auto* q = CurrentQuestion();
  if (q == nullptr || !q->Multiple) return;
  if (cursor_ == static_cast<int>(q->Options.size())) {
    custom_active_ = !custom_active_;
    if (!custom_active_) text_buf_.clear();
    return;
  }
  checked_[cursor_] = !checked_[cursor_];
}

void questionView::Backspace() {
  if (text_buf_.empty()) return;
  text::Rune r = text::DecodeLastRune(text_buf_);
  text_buf_.resize(text_buf_.size() - std::max<size_t>(1, r.size));
}

bool questionView::CanSubmit() const {
  const auto* q = CurrentQuestion();
  if (q == nullptr) return false;
  if (q->Optional) return true;
  if (q->Options.empty()) return !Blank(text_buf_);
  if (q->Multiple) {
    for (const auto& [i, on] : checked_) {
      if (on) return true;
    }
    return custom_active_ && !Blank(text_buf_);
  }
  if (custom_active_) return !Blank(text_buf_);
  return cursor_ < static_cast<int>(q->Options.size());
}

bool questionView::submit() {
  const auto* q = CurrentQuestion();
  if (q == nullptr) return false;
  tool::ask::Answer a;
  if (q->Multiple) {
    for (size_t i = 0; i < q->Options.size(); ++i) {
      auto it = checked_.find(static_cast<int>(i));
      if (it != checked_.end() && it->second) a.Selected.push_back(q->Options[i]);
    }
  } else if (!q->Options.empty() && !custom_active_ && cursor_ < static_cast<int>(q->Options.size())) {
    a.Selected.push_back(q->Options[static_cast<size_t>(cursor_)]);
  }
  if (custom_active_) a.Text = std::string(text::TrimSpace(text_buf_));
  a.Skipped = q->Optional && a.Selected.empty() && a.Text.empty();
  answers_.push_back(std::move(a));
  ++current_;
  if (current_ < static_cast<int>(questions_.size())) {
    NextQuestion();
    return false;
  }
  if (resp_) resp_->TrySend(tool::ask::Response{answers_, false});
  clear();
  return true;
}

// The question starts from its default answer: the text in the editor, the
// cursor on the single choice, the boxes of the multiple one checked.
void questionView::NextQuestion() {
  cursor_ = 0;
  checked_.clear();
  custom_active_ = false;
  text_buf_.clear();
  const auto* q = CurrentQuestion();
  if (q == nullptr) return;
  if (q->Options.empty()) {
    custom_active_ = true;
    if (!q->Defaults.empty()) text_buf_ = q->Defaults.front();
    return;
  }
  for (const std::string& d : q->Defaults) {
    auto it = std::find(q->Options.begin(), q->Options.end(), d);
    if (it == q->Options.end()) continue;
    int i = static_cast<int>(it - q->Options.begin());
    if (!q->Multiple) {
      cursor_ = i;
      break;
    }
    checked_[i] = true;
  }
}

void questionView::SkipAll() {
  if (resp_) resp_->TrySend(tool::ask::Response{{}, true});
  clear();
}

void questionView::clear() {
  questions_.clear();
  answers_.clear();
  resp_.reset();
  current_ = 0;
  cursor_ = 0;
  checked_.clear();
  custom_active_ = false;
  text_buf_.clear();
}

std::string questionView::View() const {
  const auto* q = CurrentQuestion();
  if (!active() || q == nullptr) return "";
  const locale::Messages& l = locale::Current();
  std::string out = "  " + styles::warnBold.Render("?") + " " + styles::brightBold.Render(term::StripControls(q->Text));
  if (questions_.size() > 1) out += styles::dim.Render(fmt::format(" ({}/{})", current_ + 1, questions_.size()));
  out += "\n\n";
  if (!q->Options.empty()) {
    int rows = static_cast<int>(q->Options.size()) + 1;
    for (int i = 0; i < rows; ++i) {
      bool custom = i == static_cast<int>(q->Options.size());
      std::string label = custom ? std::string(l.AskCustom) : term::StripControls(q->Options[static_cast<size_t>(i)]);
      bool highlighted = i == cursor_ && !custom_active_;
      if (q->Multiple) {
        bool on = custom ? custom_active_ : (checked_.count(i) != 0 && checked_.at(i));
        std::string box = on ? "[x]" : "[ ]";
        if (highlighted) {
          out += "  " + styles::green.Render(box) + " " + styles::accentBold.Render(label);
        } else if (on) {
          out += "  " + styles::green.Render(box) + " " + label;
        } else {
          out += "  " + styles::dim.Render(box) + " " + styles::dim.Render(label);
        }
      } else if (highlighted) {
        out += "  " + styles::accentBold.Render("> " + label);
      } else {
        out += "  " + styles::dim.Render("  " + label);
      }
      out += "\n";
    }
    out += "\n";
  }
  if (custom_active_) {
    out += "  " + styles::accentBold.Render("> ") + term::StripControls(text_buf_) + styles::dim.Render("_") + "\n\n";
  }
  std::string_view hint;
  if (custom_active_ && q->Options.empty()) {
    hint = l.AskHintText;
  } else if (q->Multiple) {
    hint = l.AskHintMulti;
  } else if (custom_active_) {
    hint = l.AskHintText;
  } else {
    hint = l.AskHintSingle;
  }
  out += "  " + styles::dim.Render(hint);
  return out;
}

}  // namespace navri::tui
