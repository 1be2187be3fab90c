#pragma once

#include <memory>
#include <string>

#include "base/context.h"
#include "base/error.h"

namespace navri::mcp::oauth {

// The loopback address the browser comes back to after sign-in.
class CallbackListener {
 public:
  static Result<std::unique_ptr<CallbackListener>> Open();
  ~CallbackListener();
  CallbackListener(const CallbackListener&) = delete;
  CallbackListener& operator=(const CallbackListener&) = delete;

  // http://127.0.0.1:<port>/callback
  std::string RedirectUri() const;
  // The authorization code of the first callback that carries state; an
  // error callback, the limit or the context ends the wait.
  Result<std::string> Wait(const Context& ctx, const std::string& state, Duration limit);

 private:
  explicit CallbackListener(int fd, int port) : fd_(fd), port_(port) {}
  int fd_;
  int port_;
};

// Shows the sign-in page: $BROWSER when set (the URL as its argument),
// otherwise the URL is printed for the user to open.
void OpenBrowser(const std::string& url);

}  // namespace navri::mcp::oauth
