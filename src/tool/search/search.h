#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tool/names.h"
#include "tool/tool.h"

namespace navri::tool::search {

inline constexpr int kDefaultMaxResults = 50;

// "search": file contents by pattern through ripgrep, or grep when rg is not installed.
class SearchTool : public Tool {
 public:
  std::string Description() const override;
  navri::Result<Result> Execute(const Context& ctx, std::string_view arguments) override;
  std::string FormatCall(std::string_view arguments) const override;
  bool IsReadOnly() const override { return true; }
  std::string Name() const override { return std::string(kSearch); }
  std::string Parameters() const override;
};

std::shared_ptr<SearchTool> New();

struct Query {
  std::string pattern;
  std::string path = ".";
  std::string include;
  bool fixed_strings = false;
  int64_t context_lines = 0;
};

// The program and its arguments: rg (at rg_path) when given, else grep.
std::vector<std::string> BuildCommand(const Query& q, const std::string& rg_path);

// The summary line and at most max counted lines of the programs' output,
// which ends each file name with a NUL (none when one file is searched).
std::string FormatOutput(std::string_view output, int64_t max);

}  // namespace navri::tool::search
