#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "base/context.h"
#include "log/log.h"
#include "provider/httpapi/server_window.h"

namespace navri::bootstrap {

// Each endpoint of the model server is given this long to say its window.
inline constexpr Duration kWindowProbeTimeout = std::chrono::seconds(2);

// The model server's own window, asked once in the background at start so
// that nothing waits for it. Until the server has said (and for good when it
// says nothing) the window is 0 and requests are built for --context-size;
// after, for the smaller of the two.
class ServerWindowProbe {
 public:
  ServerWindowProbe(const Context& ctx, provider::httpapi::Settings server, int64_t context_size, log::Logger logger);
  // Cancels a probe still running and waits for it.
  ~ServerWindowProbe();
  ServerWindowProbe(const ServerWindowProbe&) = delete;
  ServerWindowProbe& operator=(const ServerWindowProbe&) = delete;

  // What the memories read: the server's window in tokens, 0 while unknown.
  std::shared_ptr<const std::atomic<int64_t>> Window() const { return window_; }
  // True once the probe has ended (either way) within limit.
  bool WaitProbed(Duration limit) const;
  // One line saying what the server reported and the window requests are
  // built for; "" until probed, or when the server said nothing.
  std::string Note() const;

 private:
  int64_t context_size_;
  std::shared_ptr<std::atomic<int64_t>> window_ = std::make_shared<std::atomic<int64_t>>(0);
  std::atomic<bool> done_{false};
  std::string source_;  // written before done_ is set
  std::optional<CancelFunc> cancel_;
  std::jthread probe_;
};

// The note for a server window and the configured size; "" for no window.
std::string WindowNote(int64_t server_window, const std::string& source, int64_t context_size);

}  // namespace navri::bootstrap
