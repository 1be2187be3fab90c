/*
 * Declares the remember tool, which holds a persistent store through a shared_ptr and adds entries
 * to it.
 */
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "memory/persistent/store.h"
#include "tool/names.h"
#include "tool/tool.h"

namespace navri::tool::remember {

// "remember": saves a short fact in the project's persistent memory.
class RememberTool : public Tool {
 public:
  explicit RememberTool(std::shared_ptr<memory::persistent::Store> store) : store_(std::move(store)) {}

  std::string Description() const override;
  navri::Result<Result> Execute(const Context& ctx, std::string_view arguments) override;
  std::string FormatCall(std::string_view arguments) const override;
  // False because Execute adds an entry to the persistent store.
  bool IsReadOnly() const override { return false; }
  std::string Name() const override { return std::string(kRemember); }
  std::string Parameters() const override;

 private:
  std::shared_ptr<memory::persistent::Store> store_;
};

std::shared_ptr<RememberTool> New(std::shared_ptr<memory::persistent::Store> store);

}  // namespace navri::tool::remember
