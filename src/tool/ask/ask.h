#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tool/names.h"
#include "tool/tool.h"

namespace navri::tool::ask {

struct Question {
  std::string Text;
  std::vector<std::string> Options;  // empty: a free-text question
  bool Multiple = false;
  // The answer given at first: the text of a free-text question, or the
  // options selected (a single choice takes the first).
  std::vector<std::string> Defaults;
  // An empty answer is accepted and counts as skipped.
  bool Optional = false;
};

struct Answer {
  std::string Text;
  std::vector<std::string> Selected;
  bool Skipped = false;
};

struct Response {
  std::vector<Answer> Answers;
  bool Skipped = false;
};

// Shows the questions to the user and returns once they answered or skipped;
// nullopt counts as skipped. The context ends when the run is cancelled.
using Handler = std::function<std::optional<Response>(const Context& ctx, const std::vector<Question>& questions)>;

// "ask": questions to the user, answered through the interface's handler.
class AskTool : public Tool {
 public:
  // Sets the handler, or removes it when given none.
  void SetHandler(Handler fn);

  std::string Description() const override;
  navri::Result<Result> Execute(const Context& ctx, std::string_view arguments) override;
  std::string FormatCall(std::string_view arguments) const override;
  bool IsReadOnly() const override { return true; }
  std::string Name() const override { return std::string(kAsk); }
  std::string Parameters() const override;

 private:
  std::mutex mu_;  // guards fn_
  Handler fn_;
};

std::shared_ptr<AskTool> New();

// The answers as the model reads them: one answer alone, else "Q1: ..." lines.
std::string FormatResponse(const Response& r);

}  // namespace navri::tool::ask
