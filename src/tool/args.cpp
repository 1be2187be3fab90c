/*
 * Decodes a tool's JSON arguments into typed values member by member. Parse checks the shape once
 * and rejects NUL characters outside the named data members. The typed getters then read through
 * Get, which treats null like absence, and they record only the first type mismatch in err_. A
 * caller can therefore read every member and check Err() once at the end.
 */
#include "tool/args.h"

#include <algorithm>
#include <cmath>

#include "base/text.h"

namespace navri::tool {

namespace {

// Any text in the value, at any depth, that holds a NUL character. Walked
// without recursion: the nesting is the model's choice.
bool HoldsNul(const Json& value) {
  // Walks with an explicit stack of pointers into the value; the order of the walk does not
  // matter, since any hit ends it.
  std::vector<const Json*> stack{&value};
  while (!stack.empty()) {
    const Json* v = stack.back();
    stack.pop_back();
    if (v->is_string()) {
      if (v->get_ref<const std::string&>().find('\0') != std::string::npos) return true;
    } else if (v->is_structured()) {
      for (const auto& child : *v) stack.push_back(&child);
    }
  }
  return false;
}

}  // namespace

navri::Result<Args> Args::Parse(std::string_view raw, std::initializer_list<std::string_view> data) {
  Args a;
  // Empty or whitespace-only text and a JSON null both yield an empty object, so a tool called
  // with no arguments reads zero values.
  if (text::TrimSpace(raw).empty()) return a;
  auto j = ParseJSON(raw);
  if (!j) return Fail(j.error());
  if (j->is_null()) return a;
  if (!j->is_object()) return Fail(Errorf("arguments must be a JSON object, got {}", JsonTypeName(*j)));
  for (const auto& [key, value] : j->items()) {
    // Only top-level keys are exempt, and an exempt member is skipped whole, including anything
    // nested in it.
    if (std::find(data.begin(), data.end(), key) != data.end()) continue;
    if (HoldsNul(value)) return Fail(Errorf("{}: contains a NUL character", text::Quote(key)));
  }
  a.j_ = std::move(*j);
  return a;
}

Args Args::FromObject(Json object) {
  Args a;
  // Anything but an object is dropped without an error, leaving an empty object whose getters
  // return zero values.
  if (object.is_object()) a.j_ = std::move(object);
  return a;
}

const Json* Args::Get(std::string_view key) const {
  auto it = j_.find(key);
  if (it == j_.end() || it->is_null()) return nullptr;
  return &*it;
}

void Args::Mismatch(std::string_view key, std::string_view want, const Json& got) {
  // Keeps the first mismatch only, so Err() names the earliest bad member that was read.
  if (err_) return;
  err_ = Errorf("{}: expected {}, got {}", text::Quote(key), want, JsonTypeName(got));
}

std::string Args::String(std::string_view key) {
  const Json* v = Get(key);
  if (v == nullptr) return "";
  if (!v->is_string()) {
    Mismatch(key, "string", *v);
    return "";
  }
  return v->get<std::string>();
}

std::optional<int64_t> Args::OptInt(std::string_view key) {
  const Json* v = Get(key);
  if (v == nullptr) return std::nullopt;
  if (v->is_number_integer()) {
    // An unsigned value above INT64_MAX would not fit in get<int64_t>, so it counts as a mismatch.
    if (v->is_number_unsigned() && v->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) {
      Mismatch(key, "integer in range", *v);
      return std::nullopt;
    }
    return v->get<int64_t>();
  }
  if (v->is_number_float()) {
    // 5.0 is an integer written as a float; 2.5 and 1e300 are not integers we can use.
    double d = v->get<double>();
    // The bound 9.0e18 is below INT64_MAX (about 9.22e18), so the cast cannot overflow; e.g. 5.0
    // gives 5, while 2.5 records `expected integer, got 2.5`.
    if (std::isfinite(d) && d == std::trunc(d) && std::fabs(d) < 9.0e18) return static_cast<int64_t>(d);
    if (!err_) err_ = Errorf("{}: expected integer, got {}", text::Quote(key), v->dump());
    return std::nullopt;
  }
  Mismatch(key, "integer", *v);
  return std::nullopt;
}

// Missing, null and mistyped members all give 0; only Err() tells them apart.
int64_t Args::Int(std::string_view key) { return OptInt(key).value_or(0); }

std::optional<bool> Args::OptBool(std::string_view key) {
  const Json* v = Get(key);
  if (v == nullptr) return std::nullopt;
  if (!v->is_boolean()) {
    Mismatch(key, "boolean", *v);
    return std::nullopt;
  }
  return v->get<bool>();
}

bool Args::Bool(std::string_view key) { return OptBool(key).value_or(false); }

std::vector<std::string> Args::Strings(std::string_view key) {
  std::vector<std::string> out;
  const Json* v = Get(key);
  if (v == nullptr) return out;
  if (!v->is_array()) {
    Mismatch(key, "array of strings", *v);
    return out;
  }
  for (const auto& e : *v) {
    if (!e.is_string()) {
      // One bad element discards the whole list, and the mismatch names that element's type, not
      // the array's.
      Mismatch(key, "array of strings", e);
      return {};
    }
    out.push_back(e.get<std::string>());
  }
  return out;
}

Result InvalidParams(const Error& err) { return ErrorResult("invalid parameters: " + err.Message()); }

std::string_view JsonTypeName(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return "boolean";
    case Json::value_t::string: return "string";
    case Json::value_t::array: return "array";
    case Json::value_t::object: return "object";
    // Integer, unsigned and float values all report as "number".
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float: return "number";
    default: return "value";
  }
}

}  // namespace navri::tool
