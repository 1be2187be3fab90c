#pragma once

#include <curl/curl.h>

#include <string_view>
#include <thread>

#include "base/error.h"

// libcurl, opened on first use instead of at start-up: its dependency tree
// is most of the shared libraries the program would otherwise load before
// main, and commands like --version never touch the network.
namespace navri::curlapi {

struct Api {
  CURL* (*easy_init)();
  void (*easy_cleanup)(CURL*);
  CURLcode (*easy_setopt)(CURL*, CURLoption, ...);
  CURLcode (*easy_getinfo)(CURL*, CURLINFO, ...);
  const char* (*easy_strerror)(CURLcode);
  CURLM* (*multi_init)();
  CURLMcode (*multi_cleanup)(CURLM*);
  CURLMcode (*multi_add_handle)(CURLM*, CURL*);
  CURLMcode (*multi_remove_handle)(CURLM*, CURL*);
  CURLMcode (*multi_perform)(CURLM*, int*);
  CURLMcode (*multi_poll)(CURLM*, struct curl_waitfd[], unsigned int, int, int*);
  CURLMcode (*multi_wakeup)(CURLM*);
  CURLMsg* (*multi_info_read)(CURLM*, int*);
  const char* (*multi_strerror)(CURLMcode);
  curl_slist* (*slist_append)(curl_slist*, const char*);
  void (*slist_free_all)(curl_slist*);
  CURLU* (*url)();
  void (*url_cleanup)(CURLU*);
  CURLUcode (*url_set)(CURLU*, CURLUPart, const char*, unsigned int);
  CURLUcode (*url_get)(const CURLU*, CURLUPart, char**, unsigned int);
  const char* (*url_strerror)(CURLUcode);
  void (*free)(void*);
};

// The loaded library with curl_global_init done; loaded once, thread-safe.
Result<const Api*> Get();

// Loads the library on a background thread from construction, for a front end
// whose first model request is certain to follow: that request then finds it
// loaded, or waits only for what is left. The destructor waits for the loading
// to end, so the program never exits in the middle of it. Does nothing when the
// library is already loaded.
class Preload {
 public:
  Preload();
  // Only when a request to url needs the library (see http::NeedsCurl).
  explicit Preload(std::string_view url);
  ~Preload();
  Preload(const Preload&) = delete;
  Preload& operator=(const Preload&) = delete;

 private:
  std::thread thread_;
};

}  // namespace navri::curlapi
