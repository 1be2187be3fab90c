// The one shape of every command's errors.

#include <unistd.h>

#include <cerrno>

#include "base/escape.h"
#include "base/text.h"
#include "base/url.h"
#include "cmd/navri/actions.h"
#include "locale/locale.h"

namespace navri::cmd {

Error Usage(const Error& err, std::string command) {
  auto node = std::make_shared<UsageError>();
  node->message = err.Message();
  node->command = std::move(command);
  return Error(std::shared_ptr<const ErrorNode>(std::move(node)));
}

void PrintError(std::string_view message, const std::vector<std::string>& hints) {
  // A server's or a file's words may carry control bytes or a password.
  std::string text = "navri: " + text::EscapeControls(url::MaskSecrets(message)) + "\n";
  for (const std::string& h : hints) text += "  " + h + "\n";
  std::string_view rest = text;
  while (!rest.empty()) {
    ssize_t n = ::write(STDERR_FILENO, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // nowhere left to report it
    rest.remove_prefix(static_cast<size_t>(n));
  }
}

std::vector<std::string> NoServerHint(std::string_view base_url) {
  const locale::Messages& m = locale::Current();
  return {locale::Format(m.NoServer, {base_url}), std::string(m.NoServerHow), std::string(m.NoServerPorts)};
}

Error ExitWith(int status, const std::string& message) {
  auto node = std::make_shared<ExitStatus>();
  node->status = status;
  node->message = message;
  return Error(std::shared_ptr<const ErrorNode>(std::move(node)));
}

}  // namespace navri::cmd
