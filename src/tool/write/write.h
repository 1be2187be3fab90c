#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "tool/names.h"
#include "tool/tool.h"

namespace navri::tool::write {

// Files larger than this are not compared for a preview.
inline constexpr size_t kMaxPreviewBytes = size_t{4} << 20;

// "write": creates a file or replaces one as a whole; refuses to overwrite unless asked.
class WriteTool : public Tool {
 public:
  std::string Description() const override;
  navri::Result<Result> Execute(const Context& ctx, std::string_view arguments) override;
  std::string FormatCall(std::string_view arguments) const override;
  bool IsReadOnly() const override { return false; }
  std::string Name() const override { return std::string(kWrite); }
  std::string Parameters() const override;
  bool NeedsConfirm(std::string_view arguments) const override;
  std::string Preview(std::string_view arguments) const override;
};

std::shared_ptr<WriteTool> New();

}  // namespace navri::tool::write
