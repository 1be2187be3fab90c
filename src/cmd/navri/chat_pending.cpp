// The interactive front end arrives with its own module; until then the
// action fails loudly instead of pretending to have run.
#include "cmd/navri/actions.h"

namespace navri::cmd {

Result<void> Chat(const Context&, const OptionValues&, const log::Logger&) {
  return Fail("interactive chat is not built yet");
}

}  // namespace navri::cmd
