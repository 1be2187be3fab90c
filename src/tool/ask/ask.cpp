/*
 * Implements the ask tool, which passes the model's questions to a handler set by the interface
 * and turns the answers into text for the model. Arguments go through Args::Parse and
 * DecodeQuestions both for the call label and for Execute. The handler is kept under mu_ and
 * copied out before it is called, so SetHandler may run while a question is open.
 */
#include "tool/ask/ask.h"

#include <fmt/format.h>

#include "base/text.h"
#include "tool/args.h"

namespace navri::tool::ask {

namespace {

// Longer first questions are cut to kLabelLimit - 3 bytes by text::CutBytes before being quoted in
// the call label.
constexpr size_t kLabelLimit = 60;

std::string AnswerText(const Answer& a) {
  if (a.Skipped) return "(skipped)";
  std::string options = text::Join(a.Selected, ", ");
  // Both parts join as options, then text: e.g. Selected {"a","b"} with Text "c" gives "a, b + c".
  if (!a.Selected.empty() && !a.Text.empty()) return options + " + " + a.Text;
  if (!a.Selected.empty()) return options;
  if (!a.Text.empty()) return a.Text;
  return "(no answer)";
}

// The questions as a typed record would decode them; the error names the first bad member.
navri::Result<std::vector<Question>> DecodeQuestions(Args& args) {
  std::vector<Question> out;
  const Json* qs = args.Get("questions");
  // A missing member gives no questions, which Execute turns into an error and FormatCall into the
  // bare tool name.
  if (qs == nullptr) return out;
  if (!qs->is_array()) return Fail(Errorf("\"questions\": expected array, got {}", JsonTypeName(*qs)));
  for (size_t i = 0; i < qs->size(); ++i) {
    const Json& q = (*qs)[i];
    std::string where = fmt::format("\"questions\"[{}]", i);
    // A null entry becomes an empty question rather than an error.
    if (q.is_null()) {
      out.emplace_back();
      continue;
    }
    if (!q.is_object()) return Fail(Errorf("{}: expected object, got {}", where, JsonTypeName(q)));
    Args member = Args::FromObject(q);
    Question question;
    question.Text = member.String("text");
    question.Options = member.Strings("options");
    question.Multiple = member.Bool("multiple");
    // Wrap adds the entry's place, such as "questions"[2], to the first mismatch. Defaults and
    // Optional keep their zero values, since they are never read from the arguments.
    if (member.Err()) return Fail(member.Err().Wrap(where));
    out.push_back(std::move(question));
  }
  return out;
}

}  // namespace

void AskTool::SetHandler(Handler fn) {
  std::lock_guard lock(mu_);
  fn_ = std::move(fn);
}

std::string AskTool::Description() const {
  return "Ask the user a question to clarify requirements or gather missing information. Supports free-text "
         "questions, single-choice and multiple-choice with predefined options. Use when you need clarification "
         "before proceeding. The user may skip any question.";
}

std::string AskTool::Parameters() const {
  return R"J({"type":"object","properties":{"questions":{"type":"array","description":"List of questions to ask the user sequentially",)J"
         R"J("items":{"type":"object","properties":{)J"
         R"J("text":{"type":"string","description":"The question text"},)J"
         R"J("options":{"type":"array","items":{"type":"string"},"description":"Predefined answer options (omit for free-text question)"},)J"
         R"J("multiple":{"type":"boolean","description":"Allow selecting multiple options (default: false)"}},)J"
         R"J("required":["text"]}}},"required":["questions"]})J";
}

std::string AskTool::FormatCall(std::string_view arguments) const {
  auto args = Args::Parse(arguments);
  if (!args) return std::string(kAsk);
  auto qs = DecodeQuestions(*args);
  if (!qs || qs->empty()) return std::string(kAsk);
  std::string first = (*qs)[0].Text;
  if (first.size() > kLabelLimit) first = text::CutBytes(first, kLabelLimit - 3);
  std::string label = "ask " + text::Quote(first);
  // Further questions show as a count, e.g. three questions add " (+2)".
  if (qs->size() > 1) label += fmt::format(" (+{})", qs->size() - 1);
  return label;
}

navri::Result<Result> AskTool::Execute(const Context& ctx, std::string_view arguments) {
  auto args = Args::Parse(arguments);
  if (!args) return InvalidParams(args.error());
  auto questions = DecodeQuestions(*args);
  if (!questions) return InvalidParams(questions.error());
  if (questions->empty()) return ErrorResult("at least one question is required");

  Handler fn;
  {
    std::lock_guard lock(mu_);
    fn = fn_;
  }
  if (!fn) return ErrorResult("ask tool is not available (no UI handler)");
  // Called outside the lock: the user may take minutes, and the interface may
  // replace the handler meanwhile.
  std::optional<Response> r = fn(ctx, *questions);
  // A nullopt from the handler and a skipped response both return the same JSON object.
  if (!r || r->Skipped) return Ok("{\"skipped\": true}");
  return Ok(FormatResponse(*r));
}

std::string FormatResponse(const Response& r) {
  // With no answers the loop does not run and the result is empty; two answers give "Q1: ..." and
  // "Q2: ..." on separate lines.
  if (r.Answers.size() == 1) return AnswerText(r.Answers[0]);
  std::string out;
  for (size_t i = 0; i < r.Answers.size(); ++i) {
    if (i > 0) out += '\n';
    out += fmt::format("Q{}: {}", i + 1, AnswerText(r.Answers[i]));
  }
  return out;
}

std::shared_ptr<AskTool> New() { return std::make_shared<AskTool>(); }

}  // namespace navri::tool::ask
