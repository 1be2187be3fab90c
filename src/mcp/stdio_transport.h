#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/channel.h"
#include "base/subprocess.h"
#include "log/log.h"
#include "mcp/transport.h"

namespace navri::mcp {

struct StdioOptions {
  std::string command;  // looked up on the search path when it has no "/"
  std::vector<std::string> args;
  std::optional<std::vector<std::string>> env;  // "KEY=value"; nullopt: inherit ours
  // How long closing waits after closing the server's input, and again after SIGTERM.
  Duration stop_grace = std::chrono::seconds(2);
  log::Logger logger;  // the server's standard error goes here, at debug level
};

// A server run as a child process: one JSON message per line on its standard
// input and output. A reader task takes its output; another drains its
// standard error into the debug log so a chatty server never blocks.
class StdioTransport : public Transport {
 public:
  explicit StdioTransport(StdioOptions opts);
  ~StdioTransport() override;

  Result<void> Start(const Context& ctx, TransportHandlers handlers) override;
  Result<void> Send(const Context& ctx, const std::string& message, std::optional<int64_t> answer_id) override;
  bool AnswersWithinSend() const override { return false; }
  void Abandon() override;
  Result<void> Close() override;

 private:
  void ReadOutput();
  void DrainStderr();
  void Lost(const Error& err);

  StdioOptions opts_;
  TransportHandlers handlers_;
  std::unique_ptr<process::Child> child_;
  std::mutex child_mu_;                      // the child object: waits and signals
  Channel<bool> write_token_{1};             // one message at a time on the child's input; waits honour the Context
  Context writers_ = Context::Background();  // ends first when closing, to free blocked writers
  CancelFunc end_writers_;
  Context life_ = Context::Background();  // ends when the transport closes
  CancelFunc end_life_;
  std::once_flag lost_once_;
  std::thread reader_;
  std::thread stderr_reader_;
  std::atomic<bool> closed_{false};
};

}  // namespace navri::mcp
