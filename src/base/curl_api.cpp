#include "base/curl_api.h"

#include <dlfcn.h>

#include <atomic>
#include <mutex>
#include <string>

namespace navri::curlapi {

namespace {

template <class F>
bool Load(void* lib, const char* name, F& out, std::string& missing) {
  out = reinterpret_cast<F>(::dlsym(lib, name));
  if (out == nullptr) missing = name;
  return out != nullptr;
}

Result<const Api*> Open() {
  static Api api;
  void* lib = ::dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
  if (lib == nullptr) {
    const char* why = ::dlerror();
    return Fail(Error(std::string("load libcurl: ") + (why ? why : "not found")));
  }
  std::string missing;
  CURLcode (*global_init)(long) = nullptr;
  bool ok = Load(lib, "curl_global_init", global_init, missing) && Load(lib, "curl_easy_init", api.easy_init, missing) &&
            Load(lib, "curl_easy_cleanup", api.easy_cleanup, missing) &&
            Load(lib, "curl_easy_setopt", api.easy_setopt, missing) &&
            Load(lib, "curl_easy_getinfo", api.easy_getinfo, missing) &&
            Load(lib, "curl_easy_strerror", api.easy_strerror, missing) &&
            Load(lib, "curl_multi_init", api.multi_init, missing) &&
            Load(lib, "curl_multi_cleanup", api.multi_cleanup, missing) &&
            Load(lib, "curl_multi_add_handle", api.multi_add_handle, missing) &&
            Load(lib, "curl_multi_remove_handle", api.multi_remove_handle, missing) &&
            Load(lib, "curl_multi_perform", api.multi_perform, missing) &&
            Load(lib, "curl_multi_poll", api.multi_poll, missing) &&
            Load(lib, "curl_multi_wakeup", api.multi_wakeup, missing) &&
            Load(lib, "curl_multi_info_read", api.multi_info_read, missing) &&
            Load(lib, "curl_multi_strerror", api.multi_strerror, missing) &&
            Load(lib, "curl_slist_append", api.slist_append, missing) &&
            Load(lib, "curl_slist_free_all", api.slist_free_all, missing) && Load(lib, "curl_url", api.url, missing) &&
            Load(lib, "curl_url_cleanup", api.url_cleanup, missing) && Load(lib, "curl_url_set", api.url_set, missing) &&
            Load(lib, "curl_url_get", api.url_get, missing) &&
            Load(lib, "curl_url_strerror", api.url_strerror, missing) && Load(lib, "curl_free", api.free, missing);
  if (!ok) return Fail(Error("load libcurl: missing " + missing));
  if (CURLcode rc = global_init(CURL_GLOBAL_ALL); rc != CURLE_OK) {
    return Fail(Error("load libcurl: global init failed with code " + std::to_string(rc)));
  }
  return &api;  // the library stays loaded for the life of the process
}

std::atomic<bool> loaded{false};

}  // namespace

Result<const Api*> Get() {
  static const Result<const Api*> api = [] {
    auto opened = Open();
    loaded.store(true, std::memory_order_release);
    return opened;
  }();
  return api;
}

Preload::Preload() {
  if (!loaded.load(std::memory_order_acquire)) thread_ = std::thread([] { (void)Get(); });
}

Preload::~Preload() {
  if (thread_.joinable()) thread_.join();
}

}  // namespace navri::curlapi
