/*
 * Implements the remember tool. Execute parses the content and category arguments, refuses empty
 * content and any category other than the four constants in memory::persistent, and then adds one
 * entry to the shared store. It reports either the store's error message or the saved text.
 * FormatCall labels a call with the tool name and at most 60 bytes of the content.
 */
#include "tool/remember/remember.h"

#include <fmt/format.h>

#include "base/text.h"
#include "tool/args.h"

namespace navri::tool::remember {

namespace persistent = memory::persistent;

std::string RememberTool::Description() const {
  return "Save a fact to persistent memory for use in future sessions. Use for: user preferences, project "
         "conventions, key decisions, important findings. Do NOT use for temporary or task-specific information. "
         "Keep each memory to 1-2 sentences.";
}

std::string RememberTool::Parameters() const {
  return R"J({"type":"object","properties":{)J"
         R"J("content":{"type":"string","description":"The fact to remember (1-2 sentences)"},)J"
         R"J("category":{"type":"string","enum":["preference","convention","fact","decision"],)J"
         R"J("description":"Category: preference (user likes/dislikes), convention (project rules), fact (discovered truth), decision (chosen approach)"}},)J"
         R"J("required":["content","category"]})J";
}

std::string RememberTool::FormatCall(std::string_view arguments) const {
  return FormatCallLabel(kRemember, arguments, "content", 60);
}

navri::Result<Result> RememberTool::Execute(const Context&, std::string_view arguments) {
  auto args = Args::Parse(arguments);
  if (!args) return InvalidParams(args.error());
  std::string content = args->String("content");
  std::string category = args->String("category");
  // Argument errors are checked first, so a wrongly typed field is reported as invalid params
  // before the emptiness and category checks run.
  if (args->Err()) return InvalidParams(args->Err());
  if (content.empty()) return ErrorResult("content is required");
  // The comparison is exact and case-sensitive: "Preference" fails, and the error quotes the value
  // as received. The four words match the enum given in Parameters.
  if (category != persistent::kPreference && category != persistent::kConvention && category != persistent::kFact &&
      category != persistent::kDecision) {
    return ErrorResult(fmt::format("invalid category {}: must be one of preference, convention, fact, decision",
                                   text::Quote(category)));
  }
  // A store failure comes back as an error result carrying the store's message, not as a Fail of
  // Execute.
  if (auto r = store_->Add({.Content = content, .Category = category}); !r) {
    return ErrorResult("failed to save: " + r.error().Message());
  }
  return Ok(fmt::format("Saved to persistent memory [{}]: {}", category, content));
}

std::shared_ptr<RememberTool> New(std::shared_ptr<memory::persistent::Store> store) {
  return std::make_shared<RememberTool>(std::move(store));
}

}  // namespace navri::tool::remember
