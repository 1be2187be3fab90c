#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "tool/names.h"
#include "tool/tool.h"

namespace navri::tool::list {

inline constexpr int kDefaultDepth = 3;

// "list": a directory's entries, or an indented tree of them.
class ListTool : public Tool {
 public:
  std::string Description() const override;
  navri::Result<Result> Execute(const Context& ctx, std::string_view arguments) override;
  std::string FormatCall(std::string_view arguments) const override;
  bool IsReadOnly() const override { return true; }
  std::string Name() const override { return std::string(kList); }
  std::string Parameters() const override;
};

std::shared_ptr<ListTool> New();

}  // namespace navri::tool::list
