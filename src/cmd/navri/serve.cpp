#include <signal.h>

#include "base/curl_api.h"
#include "base/signals.h"
#include "cmd/navri/actions.h"
#include "service/service.h"

namespace navri::cmd {

Result<void> Run(const Context& ctx, const config::Config& settings, const log::Logger& console) {
  curlapi::Preload preload(settings.LLM.BaseURL);  // https or a proxy: the first chat finds libcurl loaded
  // Interrupt and termination end the service gracefully instead of the process.
  auto signals = SignalBinding::Bind(ctx, {SIGINT, SIGTERM});
  auto svc = service::New(settings, console);
  return svc->Run(signals->context());
}

}  // namespace navri::cmd
