#pragma once

#include <string_view>

namespace navri::memory::facts {

// The texts the memory layer writes for the model (facts of the timeline,
// markers of what it inserted, its replies to them), in one language. The
// entries with "{}" are fmt formats.
struct Texts {
  std::string_view Read;      // file, lines
  std::string_view Changed;   // file
  std::string_view Written;   // file
  std::string_view Ran;       // command
  std::string_view LookedIn;  // tool, folder
  std::string_view Project;   // the folder "." as a place
  std::string_view Fixed;     // file
  std::string_view Declined;  // what (EditOf, WriteOf, CommandOf)
  std::string_view Failed;    // what
  std::string_view EditOf;    // file
  std::string_view WriteOf;   // file
  std::string_view CommandOf; // command
  std::string_view Acknowledged;
  std::string_view PreviousContext;  // ends with a newline
  std::string_view OverviewPrefix;   // ends with a newline
  std::string_view ToolNote;         // tool, lines
};

extern const Texts kRussianTexts;
extern const Texts kEnglishTexts;

// "en" selects English; anything else Russian, as the interface's language does.
const Texts& TextsFor(std::string_view lang);

}  // namespace navri::memory::facts
