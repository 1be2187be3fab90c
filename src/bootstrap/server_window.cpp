#include "bootstrap/server_window.h"

#include <fmt/format.h>

namespace navri::bootstrap {

ServerWindowProbe::ServerWindowProbe(const Context& ctx, provider::httpapi::Settings server, int64_t context_size,
                                     log::Logger logger)
    : context_size_(context_size) {
  auto [probe_ctx, cancel] = WithCancel(ctx);
  cancel_.emplace(std::move(cancel));
  probe_ = std::jthread([this, probe_ctx, server = std::move(server), logger = std::move(logger)] {
    auto found = provider::httpapi::ProbeServerWindow(probe_ctx, server, kWindowProbeTimeout);
    source_ = found.Source;
    window_->store(found.Tokens);
    done_.store(true);
    if (found.Tokens > 0) {
      logger.Info("model server window", {{"window", found.Tokens},
                                          {"source", found.Source},
                                          {"context_size", context_size_},
                                          {"using", std::min(found.Tokens, context_size_)}});
    } else {
      logger.Debug("model server window: not reported", {{"context_size", context_size_}});
    }
  });
}

ServerWindowProbe::~ServerWindowProbe() {
  (*cancel_)();
  probe_.join();
}

bool ServerWindowProbe::WaitProbed(Duration limit) const {
  const auto deadline = Clock::now() + limit;
  while (!done_.load()) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

std::string ServerWindowProbe::Note() const {
  if (!done_.load()) return "";
  return WindowNote(window_->load(), source_, context_size_);
}

std::string WindowNote(int64_t server_window, const std::string& source, int64_t context_size) {
  if (server_window <= 0) return "";
  if (server_window >= context_size) {
    return fmt::format("the model server's window is {} tokens ({}); requests use --context-size {}", server_window,
                       source, context_size);
  }
  return fmt::format("the model server's window is {} tokens ({}), smaller than --context-size {}: requests are "
                     "built for {}",
                     server_window, source, context_size, server_window);
}

}  // namespace navri::bootstrap
