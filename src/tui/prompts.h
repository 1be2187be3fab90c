#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/channel.h"
#include "tool/ask/ask.h"

// The prompts that hold a run until the user answers. Each carries the
// run's reply queue (capacity 1) and sends exactly one value on it.
namespace navri::tui {

using BoolQueue = std::shared_ptr<Channel<bool>>;
using ResponseQueue = std::shared_ptr<Channel<tool::ask::Response>>;

// The text of a JSON string value; found is false for an absent or
// undecodable value and for an empty text.
std::pair<std::string, bool> ExtractJSONString(std::optional<std::string_view> raw);

// What a confirmation shows: the call's label, what it would change, and
// why it asks when it asks whatever was allowed.
struct ConfirmRequest {
  std::string name;
  std::string label;
  std::string preview;
  std::string reason;
};

// May this tool run? yes / no / allow all for the rest of the run.
class confirmView {
 public:
  // Diff lines shown at most; a command is shown whole, however long.
  static constexpr size_t kMaxPreviewRows = 20;

  void set(ConfirmRequest req, BoolQueue resp);
  std::string View(int width) const;
  void MoveLeft() { selected_ = (selected_ + 2) % 3; }
  void MoveRight() { selected_ = (selected_ + 1) % 3; }
  void respond(bool answer);
  void clear();
  bool active() const { return resp_ != nullptr; }
  int selected() const { return selected_; }
  const std::string& name() const { return req_.name; }

 private:
  std::string PreviewRows(int width) const;

  ConfirmRequest req_;
  BoolQueue resp_;
  int selected_ = 0;
};

// The agent used up its iterations: go on or stop?
class iterLimitView {
 public:
  void set(int iterations, BoolQueue resp);
  std::string View() const;
  void MoveLeft() { selected_ = (selected_ + 1) % 2; }
  void MoveRight() { selected_ = (selected_ + 1) % 2; }
  void respond(bool answer);
  void clear();
  bool active() const { return resp_ != nullptr; }
  int selected() const { return selected_; }

 private:
  int iterations_ = 0;
  BoolQueue resp_;
  int selected_ = 0;
};

// The ask tool's questions, one after another: free text, single or
// multiple choice, each with a custom-answer row.
class questionView {
 public:
  void set(std::vector<tool::ask::Question> questions, ResponseQueue resp);
  std::string View() const;
  void MoveUp();
  void MoveDown();
  void Toggle();
  void ActivateCustom() { custom_active_ = true; }
  void DeactivateCustom() {
    custom_active_ = false;
    text_buf_.clear();
  }
  void TypeRune(std::string_view chars) { text_buf_ += chars; }
  void Backspace();
  bool CanSubmit() const;
  // Records the answer to the current question; true when that was the
  // last one and the response went out.
  bool submit();
  void SkipAll();
  void clear();

  bool active() const { return resp_ != nullptr; }
  const tool::ask::Question* CurrentQuestion() const;
  bool CustomActive() const { return custom_active_; }
  int cursor() const { return cursor_; }
  int current() const { return current_; }
  const std::vector<tool::ask::Answer>& answers() const { return answers_; }
  const std::string& TextBuf() const { return text_buf_; }

 private:
  void NextQuestion();

  std::vector<tool::ask::Question> questions_;
  std::vector<tool::ask::Answer> answers_;
  int current_ = 0;
  int cursor_ = 0;
  std::map<int, bool> checked_;
  bool custom_active_ = false;
  std::string text_buf_;
  ResponseQueue resp_;
};

}  // namespace navri::tui
