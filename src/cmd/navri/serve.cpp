#include <signal.h>
#include <unistd.h>

#include "base/curl_api.h"
#include "base/signals.h"
#include "cmd/navri/actions.h"
#include "log/json.h"
#include "service/service.h"

namespace navri::cmd {

Result<void> Run(const Context& ctx, const config::Config& settings, const log::Logger& console) {
  curlapi::Preload preload(settings.LLM.BaseURL);  // https or a proxy: the first chat finds libcurl loaded
  // Interrupt and termination end the service gracefully instead of the process.
  auto signals = SignalBinding::Bind(ctx, {SIGINT, SIGTERM});
  auto format = log::ParseFormat(settings.LogFormat);
  if (!format) return Fail(format.error().Wrap("--log-format"));
  log::Logger logger = *format == log::Format::kJSON
                           ? log::New(STDOUT_FILENO, log::Options{.level = log::kInfo}, log::Format::kJSON)
                           : console;
  auto svc = service::New(settings, logger);
  return svc->Run(signals->context());
}

}  // namespace navri::cmd
