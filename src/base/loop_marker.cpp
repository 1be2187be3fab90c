#include "base/loop_marker.h"

#include <unistd.h>

#include "base/random.h"

namespace navri {

const std::string& LoopMarker() {
  // Without random bytes the process id still tells this process from the others here.
  static const std::string marker = random::Hex(8).value_or("pid" + std::to_string(::getpid()));
  return marker;
}

}  // namespace navri
