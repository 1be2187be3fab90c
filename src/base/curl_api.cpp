#include "base/curl_api.h"

#include <atomic>
#include <mutex>
#include <string>

#include "base/dynlib.h"
#include "base/http_client.h"

namespace navri::curlapi {

namespace {

using dynlib::Symbol;

Result<const Api*> Open() {
  static Api api;
  auto opened = dynlib::Open("libcurl.so.4", "libcurl");
  if (!opened) return Fail(opened.error());
  void* lib = *opened;
  std::string missing;
  CURLcode (*global_init)(long) = nullptr;
  bool ok = Symbol(lib, "curl_global_init", global_init, missing) && Symbol(lib, "curl_easy_init", api.easy_init, missing) &&
            Symbol(lib, "curl_easy_cleanup", api.easy_cleanup, missing) &&
            Symbol(lib, "curl_easy_setopt", api.easy_setopt, missing) &&
            Symbol(lib, "curl_easy_getinfo", api.easy_getinfo, missing) &&
            Symbol(lib, "curl_easy_strerror", api.easy_strerror, missing) &&
            Symbol(lib, "curl_multi_init", api.multi_init, missing) &&
            Symbol(lib, "curl_multi_cleanup", api.multi_cleanup, missing) &&
            Symbol(lib, "curl_multi_add_handle", api.multi_add_handle, missing) &&
            Symbol(lib, "curl_multi_remove_handle", api.multi_remove_handle, missing) &&
            Symbol(lib, "curl_multi_perform", api.multi_perform, missing) &&
            Symbol(lib, "curl_multi_poll", api.multi_poll, missing) &&
            Symbol(lib, "curl_multi_wakeup", api.multi_wakeup, missing) &&
            Symbol(lib, "curl_multi_info_read", api.multi_info_read, missing) &&
            Symbol(lib, "curl_multi_strerror", api.multi_strerror, missing) &&
            Symbol(lib, "curl_slist_append", api.slist_append, missing) &&
            Symbol(lib, "curl_slist_free_all", api.slist_free_all, missing) && Symbol(lib, "curl_url", api.url, missing) &&
            Symbol(lib, "curl_url_cleanup", api.url_cleanup, missing) && Symbol(lib, "curl_url_set", api.url_set, missing) &&
            Symbol(lib, "curl_url_get", api.url_get, missing) &&
            Symbol(lib, "curl_url_strerror", api.url_strerror, missing) && Symbol(lib, "curl_free", api.free, missing);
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

Preload::Preload(std::string_view url) {
  if (!loaded.load(std::memory_order_acquire) && http::NeedsCurl(url)) thread_ = std::thread([] { (void)Get(); });
}

Preload::~Preload() {
  if (thread_.joinable()) thread_.join();
}

}  // namespace navri::curlapi
