#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "tool/names.h"
#include "tool/tool.h"

namespace navri::tool::edit {

// edit reads a file whole; larger files are refused rather than loaded.
inline constexpr size_t kMaxFileBytes = size_t{16} << 20;

// "edit": replaces one unique piece of text, or a range of lines, in an existing file.
class EditTool : public Tool {
 public:
  std::string Description() const override;
  navri::Result<Result> Execute(const Context& ctx, std::string_view arguments) override;
  std::string FormatCall(std::string_view arguments) const override;
  bool IsReadOnly() const override { return false; }
  std::string Name() const override { return std::string(kEdit); }
  std::string Parameters() const override;
  bool NeedsConfirm(std::string_view arguments) const override;
  std::string Preview(std::string_view arguments) const override;
};

std::shared_ptr<EditTool> New();

// Lines first-5 .. first+count-1+5 of content (0-based, clamped), numbered from 1.
std::string ContextExcerpt(std::string_view content, int64_t first, int64_t count);

}  // namespace navri::tool::edit
