#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "log/log.h"

namespace navri::testing {

// A log handler that keeps every record, with the attributes of derived
// loggers (With) merged in, for assertions on what was logged.
class LogCapture {
 public:
  struct Line {
    int level = 0;
    std::string message;
    std::vector<log::Attr> attrs;

    // The attribute's plain text (log::ValueText), or nullopt when absent.
    std::optional<std::string> Get(std::string_view key) const;
  };

  LogCapture();
  // A logger at debug level that records into this capture.
  log::Logger Logger() const;

  std::vector<Line> Lines() const;
  // The lines with this message, in order.
  std::vector<Line> Find(std::string_view message) const;
  size_t Count(std::string_view message) const { return Find(message).size(); }
  // The lines with this message as texts: "message attr=value ...".
  std::vector<std::string> Texts(std::string_view message) const;

 private:
  struct Shared {
    std::mutex mu;
    std::vector<Line> lines;
  };
  class Handler;
  std::shared_ptr<Shared> shared_;
};

}  // namespace navri::testing
