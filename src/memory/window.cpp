#include <fmt/format.h>

#include "memory/memory.h"

namespace navri::memory {

namespace {

// A window size worth suggesting: the next power of two that holds needed.
int64_t Suggested(int64_t needed) {
  int64_t n = 8192;
  while (n < needed) n *= 2;
  return n;
}

std::string Message(int64_t window, int64_t fixed, int64_t needed, const std::string& server_message) {
  std::string said = server_message.empty() ? "" : fmt::format("; the server said: {}", server_message);
  const int64_t suggest = Suggested(needed);
  return fmt::format(
      "the model's window of {} tokens cannot hold a request: navri's instructions and tool definitions take ~{}, "
      "with a short exchange ~{}{}; raise the window to {} or more (llama.cpp: -c {}; Ollama: num_ctx; "
      "LM Studio: the model's context length) and --context-size with it",
      window, fixed, needed, said, suggest, suggest);
}

}  // namespace

WindowTooSmallError::WindowTooSmallError(int64_t window, int64_t fixed, int64_t needed, std::string server_message)
    : Window(window), Fixed(fixed), Needed(needed), ServerMessage(std::move(server_message)) {
  message = Message(window, fixed, needed, ServerMessage);
}

Error NewWindowTooSmallError(int64_t window, int64_t fixed, int64_t needed, std::string server_message) {
  return Error::Make<WindowTooSmallError>(window, fixed, needed, std::move(server_message));
}

}  // namespace navri::memory
