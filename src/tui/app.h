#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "render/filters.h"

namespace navri::agent {
class Agent;
}
namespace navri::bootstrap {
class ActiveModel;
}
namespace navri::mcp {
class Manager;
}
namespace navri::memory {
class Memory;
}
namespace navri::memory::persistent {
class Store;
}
namespace navri::provider {
class Provider;
}
namespace navri::store {
class Store;
}
namespace navri::tokenizer {
class Tokenizer;
}
namespace navri::tool {
class Registry;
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

// Runs the interactive application on the terminal until the user quits or
// ctx ends (SIGINT, SIGTERM), which ends it like a quit.
Result<void> Run(const Context& ctx, const tokenizer::Tokenizer& tok, bool debug, std::shared_ptr<agent::Agent> agent,
                 std::shared_ptr<memory::Memory> mem, mcp::Manager* mcp_manager, std::vector<render::Filter> filters,
                 std::shared_ptr<tool::Registry> tool_registry, std::shared_ptr<bootstrap::ActiveModel> model,
                 int64_t context_size, std::shared_ptr<memory::persistent::Store> persist_store,
                 std::vector<std::string> instruction_files = {}, Sessions sessions = {});

}  // namespace navri::tui
