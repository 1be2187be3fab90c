#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "term/cmd.h"
#include "term/textarea.h"

namespace navri::tui {

// The rows one line takes in the editor's word wrap at a text width; a line
// exactly as wide as the row counts two (the cursor needs a cell after it).
int WrapLineCount(std::string_view line, int width);

// The request editor: a text area that grows with its text up to ten rows,
// with a history of submitted requests recalled by Up and Down while the
// text is a single row.
class inputModel {
 public:
  inputModel();

  // The text without surrounding white space.
  std::string Value() const;
  void SetValue(std::string_view text);
  void Reset();
  void AddHistory(std::string_view text);
  void SetWidth(int columns);
  term::Cmd Focus();
  void Blur();
  bool Focused() const { return input_.Focused(); }
  bool IsNavigatingHistory() const { return hist_idx_ != -1; }

  struct UpdateResult {
    bool submitted = false;
    term::Cmd cmd;
  };
  UpdateResult Update(const term::Msg& msg);
  std::string View() const { return input_.View(); }

  // For tests and the key handling.
  const std::vector<std::string>& history() const { return history_; }
  int HistIdx() const { return hist_idx_; }
  int Height() const { return input_.Height(); }
  std::string Raw() const { return input_.Value(); }
  const term::TextArea& area() const { return input_; }

 private:
  bool IsSingleLine() const;
  void AutoGrow();
  void HistoryUp();
  void HistoryDown();

  term::TextArea input_;
  std::vector<std::string> history_;
  int hist_idx_ = -1;
  std::string draft_;
};

}  // namespace navri::tui
