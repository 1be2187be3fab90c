#pragma once

#include <dlfcn.h>

#include <string>
#include <string_view>

#include "base/error.h"

// Shared libraries opened on first use, so what a run never needs (TLS, a
// database client, a crypto library) costs nothing at start.
namespace navri::dynlib {

// The library, or "load <what>: <reason>". It stays loaded for the life of
// the process.
inline Result<void*> Open(const char* file, std::string_view what) {
  void* lib = ::dlopen(file, RTLD_NOW | RTLD_LOCAL);
  if (lib == nullptr) {
    const char* why = ::dlerror();
    return Fail(Error("load " + std::string(what) + ": " + (why != nullptr ? why : "not found")));
  }
  return lib;
}

// Resolves name into out; when it is absent, out is null and missing names it.
template <class F>
bool Symbol(void* lib, const char* name, F& out, std::string& missing) {
  out = reinterpret_cast<F>(::dlsym(lib, name));
  if (out == nullptr) missing = name;
  return out != nullptr;
}

}  // namespace navri::dynlib
