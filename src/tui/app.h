#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "render/filters.h"

namespace navri::bootstrap {
struct Wiring;
}
namespace navri::store {
class Store;
}

// The interactive chat: the conversation scrolls up the terminal as printed
// lines, and a small live area at the bottom holds the spinner, the prompts,
// the editor and the status bar.
namespace navri::tui {

// Where the chat's conversations are saved (DB null: nowhere), for the
// session commands; Pick opens the pick list of this folder's conversations
// at start.
struct Sessions {
  std::shared_ptr<store::Store> DB;
  std::string Project;
  bool Pick = false;
  std::string Resumed;  // the title (or id) of the saved conversation the chat starts in; "" for a new one
};

// What the chat takes besides the wiring.
struct Options {
  bool Debug = false;
  // Applied to every answer before it is printed.
  std::vector<render::Filter> Filters;
  // The project folder: where conversations are listed and writes stay without asking twice.
  std::string Project;
  // Open the pick list of this folder's conversations at start.
  bool Pick = false;
  // The title (or id) of the saved conversation the chat starts in; "" for a new one.
  std::string Resumed;
};

// Runs the interactive application on the terminal until the user quits or
// ctx ends (SIGINT, SIGTERM), which ends it like a quit. The wiring's
// conversation is attached before (bootstrap::AttachSession).
Result<void> Run(const Context& ctx, const bootstrap::Wiring& wiring, Options options);

}  // namespace navri::tui
