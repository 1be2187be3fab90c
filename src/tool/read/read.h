#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "tool/names.h"
#include "tool/tool.h"

namespace navri::tool::read {

// At most this many lines, and this many bytes of them, are shown per call.
// A window may start anywhere in a file; a pipe or a device is read only up
// to kMaxBytes, since it may never end.
inline constexpr int kMaxLines = 250;
inline constexpr size_t kMaxBytes = 262144;

// "read": a file with line numbers, a window at a time, or a directory's entries.
class ReadTool : public Tool {
 public:
  std::string Description() const override;
  navri::Result<Result> Execute(const Context& ctx, std::string_view arguments) override;
  std::string FormatCall(std::string_view arguments) const override;
  bool IsReadOnly() const override { return true; }
  std::string Name() const override { return std::string(kRead); }
  std::string Parameters() const override;
};

std::shared_ptr<ReadTool> New();

// The numbered window of the file starting at the 1-based offset, as read
// shows it, with the continuation note. Errors name the path.
navri::Result<std::string> ReadWindow(const Context& ctx, const std::string& path, int64_t offset, int64_t limit);

}  // namespace navri::tool::read
