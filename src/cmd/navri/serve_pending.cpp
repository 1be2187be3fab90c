// The HTTP service arrives with its own module; until then the action fails
// loudly instead of pretending to have run.
#include "cmd/navri/actions.h"

namespace navri::cmd {

Result<void> Run(const Context&, const OptionValues&, const log::Logger&) {
  return Fail("http api server is not built yet");
}

}  // namespace navri::cmd
