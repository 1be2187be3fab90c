#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "tool/tool.h"

namespace navri::tool {

// Reads a tool's arguments member by member, the way a typed record would be
// decoded: a missing or null member gives the zero value, a member of the
// wrong type is remembered and reported by Err(). Unknown members are ignored.
class Args {
 public:
  // The raw arguments must be a JSON object; null and an empty text count as {}.
  // A text anywhere in them holding a NUL character is refused: the system
  // would cut a path or a command there. Only the members named in data (file
  // content, never a name) may hold one.
  static navri::Result<Args> Parse(std::string_view raw, std::initializer_list<std::string_view> data = {});
  // An already decoded object (a nested record of the arguments).
  static Args FromObject(Json object);

  std::string String(std::string_view key);
  int64_t Int(std::string_view key);
  bool Bool(std::string_view key);
  // nullopt when the member is missing or null, so absent can differ from false.
  std::optional<bool> OptBool(std::string_view key);
  std::optional<int64_t> OptInt(std::string_view key);
  std::vector<std::string> Strings(std::string_view key);

  // The member, or nullptr when it is missing or null.
  const Json* Get(std::string_view key) const;
  const Json& json() const { return j_; }

  // The first type mismatch, e.g. `"limit": expected integer, got string`.
  const Error& Err() const { return err_; }
  void Mismatch(std::string_view key, std::string_view want, const Json& got);

 private:
  Json j_ = Json::object();
  Error err_;
};

// "invalid parameters: <err>" as an error result.
Result InvalidParams(const Error& err);

// The JSON type name of a value as the model would say it: "string", "number", ...
std::string_view JsonTypeName(const Json& v);

}  // namespace navri::tool
