#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "log/log.h"

// Log lines for machines, and the choice between them and the text lines.
namespace navri::log {

// One JSON object a line, for log shippers: the keys of TextHandler ("time",
// "level", "msg", then the attributes with their group path, "a.b"),
// numbers and booleans as such, every other value as its text.
class JSONHandler : public Handler {
 public:
  JSONHandler(Writer out, Options opts);
  bool Enabled(int level) const override;
  Result<void> Handle(const Record& r) override;
  std::shared_ptr<Handler> WithAttrs(std::vector<Attr> attrs) const override;
  std::shared_ptr<Handler> WithGroup(std::string name) const override;

 private:
  void AppendAttr(std::string& out, const std::string& prefix, const Attr& a,
                  const std::vector<std::string>& groups) const;
  Options opts_;
  Writer out_;
  std::shared_ptr<std::mutex> mu_ = std::make_shared<std::mutex>();
  std::string preset_json_;  // preset attributes, already written, each with a leading comma
  std::vector<std::string> groups_;
};

enum class Format {
  kText,  // pretty lines on a terminal, plain key=value lines otherwise
  kJSON,  // JSONHandler's lines
};
// "text" or "json"; anything else is an error naming them.
Result<Format> ParseFormat(std::string_view name);

Logger New(int fd, Options opts, Format format);

}  // namespace navri::log
