// The two front ends arrive with their own modules; until then each action
// fails loudly instead of pretending to have run.
#include "cmd/navri/actions.h"

namespace navri::cmd {

Result<void> Chat(const Context&, const OptionValues&, const log::Logger&) {
  return Fail("interactive chat is not built yet");
}

Result<void> Run(const Context&, const OptionValues&, const log::Logger&) {
  return Fail("http api server is not built yet");
}

}  // namespace navri::cmd
