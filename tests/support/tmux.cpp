#include "support/tmux.h"

#include <unistd.h>

#include <atomic>
#include <cstdio>

#include "base/text.h"

namespace navri::testing {

namespace {

// A server of each instance: "kill-server" returns before the old server has
// gone, and a session started at once on the same socket could reach it.
std::string SocketName(const std::string& name) {
  static std::atomic<int> instances{0};
  return "navri-" + name + "-" + std::to_string(getpid()) + "-" + std::to_string(++instances);
}

}  // namespace

Tmux::Tmux(const std::string& name) : socket_(SocketName(name)) {}

Tmux::~Tmux() { Run("kill-server"); }

std::string Tmux::Run(const std::string& args) {
  std::string cmd = "tmux -L " + socket_ + " -f /dev/null " + args + " 2>/dev/null";
  std::string out;
  FILE* f = popen(cmd.c_str(), "r");
  if (f == nullptr) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  pclose(f);
  return out;
}

std::string Tmux::Capture(bool history) {
  return Run(std::string("capture-pane -p -J -t t") + (history ? " -S -" : ""));
}

// Built by appending: GCC 12 at -O3 warns falsely (-Wrestrict) on "'" + s + "'".
std::string ShellQuote(const std::string& s) {
  std::string out = "'";
  out += text::ReplaceAll(s, "'", "'\\''");
  out += '\'';
  return out;
}

}  // namespace navri::testing
